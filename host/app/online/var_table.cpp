/*
 * Builds the table of an image's variables, from a JSON list or by asking the image for one index
 * after another, and finds variables in it by name or pattern. Both ways keep a variable's index
 * equal to its position in vars_, which lets resolve turn an index straight into an element. The
 * results point into vars_, so loading or probing again makes earlier ones invalid. decode_ref
 * then turns the bytes of a resolved variable, or one bit of them, into JSON.
 */
#include "app/online/var_table.h"

#include <fnmatch.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace plc::host::online {

// "plc.so" gives "plc.vars.json"; a path without that ending just gets the suffix, and so does a
// bare ".so".
std::string default_vars_path(const std::string& image_path) {
  std::string base = image_path;
  if (base.size() > 3 && base.compare(base.size() - 3, 3, ".so") == 0) base.resize(base.size() - 3);
  return base + ".vars.json";
}

namespace {

// A count or size of the list: a JSON integer from 0 to `max`. nlohmann's get<> would wrap a
// negative number and truncate a fraction.
uint64_t count_field(const nlohmann::json& entry, const char* key, uint64_t max) {
  const nlohmann::json& v = entry.at(key);
  // nlohmann parses integers without a minus as unsigned, so this one test refuses -1, 3.0 and
  // strings alike. The exception is a standard one, which load_file catches beside those of
  // nlohmann.
  if (!v.is_number_unsigned() || v.get<uint64_t>() > max) {
    throw std::out_of_range(std::string(key) + " " + v.dump() + " is not an integer from 0 to " +
                            std::to_string(max));
  }
  return v.get<uint64_t>();
}

}  // namespace

// Reads everything into locals and moves them into the members at the end, so a list that is
// refused leaves the previous table in place.
std::string VarTable::load_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "variable list " + path + ": cannot be read";
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    return "variable list " + path + ": not JSON (" + e.what() + ")";
  }
  const std::string where = "variable list " + path + ": ";
  try {
    if (!doc.is_object() || doc.value("version", 0) != 1) return where + "not version 1";
    std::vector<VarInfo> vars;
    for (const auto& v : doc.at("vars")) {
      VarInfo info;
      info.index = static_cast<uint32_t>(count_field(v, "index", UINT32_MAX));
      // Gaps, duplicates and a wrong order are all refused here, because resolve uses the index as
      // a position.
      if (info.index != vars.size()) {
        return where + "vars out of index order at index " + std::to_string(info.index);
      }
      info.name = v.at("name").get<std::string>();
      info.type_name = v.at("type").get<std::string>();
      info.type = iec_type_from_name(info.type_name);
      info.size = static_cast<uint32_t>(count_field(v, "size", kMaxVarSize));
      if (info.size == 0) return where + info.name + ": size 0";
      // A type the codec does not know keeps the size given in the list, and its values show as
      // hex.
      if (info.type != IecType::kUnknown && iec_type_size(info.type) != info.size) {
        return where + info.name + ": size " + std::to_string(info.size) + " is not the size of " +
               info.type_name;
      }
      info.forceable = v.at("forceable").get<bool>();
      if (!v.at("location").is_null()) info.location = v.at("location").get<std::string>();
      info.retain = v.at("retain").get<bool>();
      info.system = v.at("system").get<bool>();
      if (!v.at("tag").is_null()) info.tag = v.at("tag").get<std::string>();
      vars.push_back(std::move(info));
    }
    std::vector<TaskInfo> tasks;
    for (const auto& t : doc.at("tasks")) {
      TaskInfo task{t.at("name").get<std::string>(),
                    static_cast<uint32_t>(count_field(t, "priority", UINT32_MAX)),
                    count_field(t, "interval_us", INT64_MAX), std::nullopt};
      if (t.contains("watchdog_us")) task.watchdog_us = count_field(t, "watchdog_us", INT64_MAX);
      tasks.push_back(std::move(task));
    }
    std::vector<Site> sites;
    if (doc.contains("st_sites")) {
      for (const auto& s : doc.at("st_sites"))
        sites.push_back({s.at("pou").get<std::string>(), s.at("file").get<std::string>()});
    }
    // The lists have been read and checked by now; the members change only from here on.
    vars_ = std::move(vars);
    tasks_ = std::move(tasks);
    st_sites_ = std::move(sites);
    image_ = doc.contains("image") && doc["image"].is_string() ? doc["image"].get<std::string>()
                                                               : std::string();
  } catch (const nlohmann::json::exception& e) {
    return where + e.what();
  } catch (const std::out_of_range& e) {
    return where + e.what();
  }
  source_ = "file";
  return {};
}

void VarTable::probe(ImageAccess& online) {
  vars_.clear();
  st_sites_.clear();
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0;; ++i) {
    const int32_t r = online.read_var(i, bytes);
    // These two results end the probing. Any other failure still adds an entry, with size 0, so
    // that later indexes keep their positions.
    if (r == -2 || r == ImageAccess::kNoImage) break;
    VarInfo info;
    info.index = i;
    info.name = "#" + std::to_string(i);
    info.type_name = "";
    info.size = r == 0 ? static_cast<uint32_t>(bytes.size()) : 0;
    vars_.push_back(std::move(info));
  }
  source_ = "probe";
}

std::string VarTable::resolve(const std::string& name, ImageAccess& online, VarRef* out) const {
  std::string base = name;
  int bit = -1;
  // "A.%X3" splits into the name A and bit 3; the last ".%X" counts.
  const size_t sel = name.rfind(".%X");
  if (sel != std::string::npos) {
    base = name.substr(0, sel);
    const std::string digits = name.substr(sel + 3);
    // At most four digits, which also keeps stoi from throwing.
    if (digits.empty() || digits.size() > 4 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return "not a bit selection (NAME.%X<bit>)";
    }
    bit = std::stoi(digits);
  }
  const VarInfo* found = nullptr;
  for (const VarInfo& v : vars_) {
    if (v.name == base) {
      found = &v;
      break;
    }
  }
  // "#12" means index 12, tried after the listed names. The length limit allows nine digits, so
  // stoull cannot overflow.
  if (found == nullptr && base.size() > 1 && base[0] == '#' &&
      base.find_first_not_of("0123456789", 1) == std::string::npos && base.size() < 11) {
    const uint64_t i = std::stoull(base.substr(1));
    if (i < vars_.size()) found = &vars_[i];
  }
  if (found == nullptr) {
    // Published tags of the image, for a whole variable.
    std::vector<MonitorVarMark> marks;
    // Accepts a single match only, and only one without a bit part whose index is in the table.
    if (online.find_vars({base}, marks) == 0 && marks.size() == 1 && marks[0].bit_offset == 0 &&
        marks[0].bit_size == 0 && marks[0].index < vars_.size()) {
      found = &vars_[marks[0].index];
    }
  }
  if (found == nullptr) return "no such variable";
  // A two-byte variable has bits 0 to 15. The size is widened first so that times 8 cannot wrap;
  // an entry of size 0 has no valid bit.
  if (bit >= 0 && static_cast<uint64_t>(bit) >= uint64_t{found->size} * 8) {
    return "bit " + std::to_string(bit) + " outside a " + std::to_string(found->size) +
           "-byte variable";
  }
  if (bit >= 0 && found->type == IecType::kBool) return "a BOOL has no bits to select";
  out->var = found;
  out->bit = bit;
  return {};
}

std::vector<const VarInfo*> VarTable::match(const std::string& glob) const {
  std::vector<const VarInfo*> out;
  for (const VarInfo& v : vars_) {
    // An empty pattern matches all. Without flags, '*' also runs across dots and slashes in a
    // name.
    if (glob.empty() || ::fnmatch(glob.c_str(), v.name.c_str(), 0) == 0) out.push_back(&v);
  }
  return out;
}

nlohmann::json decode_ref(const VarRef& ref, const std::vector<uint8_t>& whole) {
  if (ref.bit >= 0) {
    // Bits count from the lowest byte up: bit 10 is bit 2 of byte 1. If fewer bytes were read than
    // the bit needs, the result is false.
    const size_t byte = static_cast<size_t>(ref.bit / 8);
    return byte < whole.size() && (whole[byte] >> (ref.bit % 8) & 1) != 0;
  }
  return decode_value(ref.var->type, whole);
}

}  // namespace plc::host::online
