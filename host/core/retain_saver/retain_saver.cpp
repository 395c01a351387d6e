/*
 * Runs the image's retain update after each cycle, reports the first failure on stderr and
 * supplies counters; writing to disk is left to the store.
 */
#include "core/retain_saver/retain_saver.h"

#include <cstdio>

namespace plc::host {

RetainSaver::RetainSaver(ImageAccess& online, RetainStore& retain, uint64_t interval_us,
                         FileRetainStore::Clock clock)
    : online_(online), retain_(retain) {
  // With any other kind of store, the interval and clock go unused.
  if (auto* file = dynamic_cast<FileRetainStore*>(&retain_)) {
    file->set_save_interval(interval_us, std::move(clock));
  }
}

void RetainSaver::after_cycle(const std::string&, uint64_t) {
  const int32_t r = online_.retain_update_locked();
  ++updates_;
  // reported_ is never reset, so a lasting failure prints one line, not one per cycle; updates go
  // on regardless.
  if (r != 0 && !reported_) {
    const std::string why = retain_.last_error();
    // The concatenated temporary lives until fprintf returns, keeping its c_str() valid.
    std::fprintf(stderr, "plc-host: saving the retain file failed: %s\n",
                 why.empty() ? ("the image's retain update returned " + std::to_string(r)).c_str()
                             : why.c_str());
    reported_ = true;
  }
}

std::vector<std::pair<std::string, uint64_t>> RetainSaver::counters() const {
  uint64_t saves = 0;
  uint64_t longest = 0;
  // Other stores leave both figures at 0.
  if (const auto* file = dynamic_cast<const FileRetainStore*>(&retain_)) {
    saves = file->persist_count();
    longest = file->longest_save_us();
  }
  return {{"updates", updates_.load()}, {"saves", saves}, {"longest_save_us", longest}};
}

}  // namespace plc::host
