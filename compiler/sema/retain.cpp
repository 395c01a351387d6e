// The retain layout across versions of a description: retained variables are placed from
// offset 8 in variable-list order; retain.lock keeps the identifier and offsets of the
// current and the previous layout, so storage saved by either version is recovered.
#include <nettle/sha2.h>

#include <filesystem>

#include "project/description.h"
#include "sema/checks.h"

namespace plcc::sema {

using namespace plcc::project;
using K = Value::Kind;

namespace {

constexpr uint32_t kRetainStorage = 65536;

// Entries that are not tables are skipped. A field that is absent or of the wrong kind stays
// unset, so a damaged entry differs from a complete item and the layout counts as changed.
std::vector<LockItem> read_items(const Value& v) {
  std::vector<LockItem> out;
  for (const Value& e : v.items) {
    if (e.kind != K::table) continue;
    LockItem item;
    for (const Key& k : e.fields) {
      if (k.name == "name" && k.value.kind == K::string) item.name = k.value.s;
      if (k.name == "type" && k.value.kind == K::string) item.type = k.value.s;
      if (k.name == "offset" && k.value.kind == K::integer) item.offset = k.value.i;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// A retained block's record is named with its size: another size is another layout of the
// block's state, which a restart must not read as this one.
std::string lock_type(const Var& v) {
  return v.record_size != 0 ? v.type + ":" + std::to_string(v.record_size) : v.type;
}

}  // namespace

uint64_t layout_id(const std::string& image, const std::string& resource,
                   const std::vector<LockItem>& items) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  auto feed = [&](const std::string& s) {
    sha256_update(&ctx, s.size(), reinterpret_cast<const uint8_t*>(s.data()));
    sha256_update(&ctx, 1, reinterpret_cast<const uint8_t*>(""));
  };
  feed(image);
  feed(resource);
  for (const LockItem& i : items) {
    // The three fields are read without a test, so each item must have all of them. layout_retain
    // passes only items it has just built.
    feed(*i.name);
    feed(*i.type);
    feed(std::to_string(*i.offset));
  }
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  uint64_t v = 0;
  // Starts with byte 7 and shifts it up, which leaves byte 0 of the digest in the lowest place.
  for (int k = 7; k >= 0; --k) v = (v << 8) | digest[k];
  return v ? v : 1;
}

void layout_retain(Project& p, SourceManager& sources, Diagnostics& diags) {
  std::vector<LockItem> items;
  uint32_t offset = 8;
  for (const Var* v : p.retained) {
    // Variables are packed in the order of p.retained, each starting where the last one ended, so
    // sizes of 4 and 2 give offsets 8 and 12 and leave the next at 14.
    const_cast<Var*>(v)->offset = offset;
    if (offset + v->size() > kRetainStorage) {
      diags.error(v->decl->pos, "variable '" + v->name + "': retain storage beyond 65536 bytes");
    }
    items.push_back({v->name, lock_type(*v), int64_t(offset)});
    offset += v->size();
  }
  uint64_t new_id = p.retain_pin ? *p.retain_pin : layout_id(p.image, p.resource, items);
  uint64_t prev_id = 0;
  std::vector<LockItem> prev_items;
  std::error_code ec;
  // Without a lock file there is no earlier layout: the previous identifier stays 0 and so do all
  // old offsets.
  if (std::filesystem::is_regular_file(p.lock_path, ec)) {
    std::string error;
    auto file = sources.load(p.lock_path, &error);
    if (!file) {
      diags.error({}, p.lock_path + ": " + error);
      return;
    }
    Table lock;
    if (!parse_toml(sources, *file, lock, diags)) return;
    std::vector<LockItem> lock_items = read_items(lock.get("items"));
    const Value& idv = lock.get("id");
    uint64_t lock_id = idv.kind == K::integer ? uint64_t(idv.i) : 0;
    const Value& pv = lock.get("previous_id");
    bool same = lock_items == items;
    // An unchanged layout keeps the lock's identifier and carries its previous layout forward, so
    // repeated builds do not lose the way back. With a pin, the lock's identifier is taken only
    // when it equals the pin.
    if (same) {
      if (!p.retain_pin || lock_id == *p.retain_pin) new_id = lock_id;
      prev_id = pv.kind == K::integer ? uint64_t(pv.i) : 0;
      prev_items = read_items(lock.get("previous_items"));
    } else {
      if (p.retain_pin && *p.retain_pin == lock_id) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%016llX", static_cast<unsigned long long>(lock_id));
        diags.error(p.retain_pin_pos,
                    std::string("project: the retained layout changed but retain_id is pinned "
                                "to the layout's identifier ") +
                        hex + " of " + p.lock_path + "; give a new retain_id or remove it");
      }
      // The layout the lock held as current now becomes the previous one; the lock's own previous
      // layout is dropped.
      prev_id = lock_id;
      prev_items = lock_items;
      if (new_id == prev_id) {
        // Two different layouts must not share an identifier, so an equal one is altered, and 0 is
        // avoided.
        new_id ^= 0x9E3779B97F4A7C15ull;
        if (new_id == 0) new_id = 1;
      }
    }
  }
  for (const Var* v : p.retained) {
    // Zero means the variable had no place in the previous layout; real offsets start at 8. Name
    // and type must both match, so a variable whose type changed counts as new.
    uint32_t old = 0;
    for (const LockItem& i : prev_items) {
      if (i.name == v->name && i.type == lock_type(*v)) old = i.offset ? uint32_t(*i.offset) : 0;
    }
    const_cast<Var*>(v)->offset_old = old;
  }
  p.retain_id = new_id;
  p.retain_id_old = prev_id;
  p.lock_items = std::move(items);
  p.lock_previous_items = std::move(prev_items);
}

}  // namespace plcc::sema
