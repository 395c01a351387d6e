/*
 * Turns the `StEvents.` variables of an image into statistics. bind picks them from the variable
 * list and fills names_, marks_, scratch_ and values_ so that position k means the same counter in
 * each. after_cycle refreshes values_ from the image, to_json pairs them with their names, and
 * text makes one line of that JSON. mutex_ guards values_ alone, so bind has to finish before
 * cycles or to_json run on other threads.
 */
#include "app/st_events.h"

#include <cstring>

namespace plc::host {
namespace {
constexpr const char* kPrefix = "StEvents.";
}  // namespace

bool StEventCounters::bind(const online::VarTable& vars, Image& image) {
  names_.clear();
  marks_.clear();
  for (const online::VarInfo& v : vars.vars()) {
    // The compiler adds them as UDINTs; anything else of that name is not theirs.
    if (v.name.rfind(kPrefix, 0) != 0 || v.size != sizeof(uint32_t)) continue;
    names_.push_back(v.name.substr(std::strlen(kPrefix)));
    marks_.push_back(MonitorVarMark{v.index, 0, 0});
  }
  sites_ = vars.st_sites();
  // A null image_ makes after_cycle return at once when the list held no counters.
  image_ = marks_.empty() ? nullptr : &image;
  scratch_.assign(marks_.size() * sizeof(uint32_t), 0);
  std::lock_guard lock(mutex_);
  values_.assign(marks_.size(), 0);  // the image starts with every counter at 0
  return bound();
}

void StEventCounters::after_cycle(const std::string&, uint64_t) {
  if (image_ == nullptr || !image_->loaded()) return;
  uint32_t size = static_cast<uint32_t>(scratch_.size());
  // One call reads all marks into scratch_ before mutex_ is taken, so to_json does not wait for
  // the image. A failed or short read leaves the previous snapshot whole.
  const int32_t r = image_->header().monitor_read_vars(kMonitorType_Var, marks_.data(),
                                                       static_cast<uint32_t>(marks_.size()),
                                                       scratch_.data(), &size);
  if (r != 0 || size != scratch_.size()) return;
  std::lock_guard lock(mutex_);
  for (size_t k = 0; k < values_.size(); ++k)
    std::memcpy(&values_[k], scratch_.data() + k * sizeof(uint32_t), sizeof(uint32_t));
}

nlohmann::json StEventCounters::to_json() const {
  if (!bound()) return nullptr;
  nlohmann::json j = nlohmann::json::object();
  std::lock_guard lock(mutex_);
  for (size_t k = 0; k < names_.size(); ++k) j[names_[k]] = values_[k];
  // A second pass, because an event's count must already be in j whatever the order of the list.
  // `DivZeroSite` 0 with `DivZero` 2 adds DivZeroPou and DivZeroFile from sites_[0].
  for (size_t k = 0; k < names_.size(); ++k) {
    const std::string& n = names_[k];
    if (n.size() <= 4 || n.compare(n.size() - 4, 4, "Site") != 0) continue;
    const std::string event = n.substr(0, n.size() - 4);
    auto count = j.find(event);
    // With a count of 0 the site value says nothing, and its 0 would wrongly name sites_[0].
    if (count == j.end() || *count == 0 || values_[k] >= sites_.size()) continue;
    j[event + "Pou"] = sites_[values_[k]].pou;
    j[event + "File"] = sites_[values_[k]].file;
  }
  return j;
}

std::string StEventCounters::text(const nlohmann::json& events) {
  if (!events.is_object() || events.empty()) return "";
  std::string out = "StEvents:";
  bool first = true;
  for (auto it = events.begin(); it != events.end(); ++it) {
    const std::string& name = it.key();
    // The counts only: the line, site, POU and file go with their count.
    if (!it.value().is_number_unsigned() ||
        (name.size() > 4 && (name.compare(name.size() - 4, 4, "Line") == 0 ||
                             name.compare(name.size() - 4, 4, "Site") == 0)))
      continue;
    out += first ? " " : ", ";
    first = false;
    const uint64_t count = it.value().get<uint64_t>();
    out += name + " " + std::to_string(count);
    auto line = events.find(name + "Line");
    auto pou = events.find(name + "Pou");
    auto file = events.find(name + "File");
    if (count != 0 && line != events.end() && line->is_number_unsigned()) {
      if (pou != events.end() && file != events.end() && pou->is_string() && file->is_string()) {
        out += " (first at " + file->get<std::string>() + ":" +
               std::to_string(line->get<uint64_t>()) + " in " + pou->get<std::string>() + ")";
      } else {
        out += " (first at line " + std::to_string(line->get<uint64_t>()) + ")";
      }
    }
  }
  return out;
}

}  // namespace plc::host
