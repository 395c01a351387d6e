// Commands between their write and their end: the queue of requests behind the running
// command of an axis or group, and the log that answers state queries by identifier.
#pragma once

#include <cstdint>

#include "motion_lib_def.h"
#include "services/motion/motion_tuning.h"

namespace plc::host::motion {

struct Axis;

// States of the recent commands of one axis or group, found by identifier.
class CommandLog {
 public:
  // A new identifier (never 0) in state Pending.
  uint32_t add();
  // Sets the state of `id`; nothing when the log no longer holds it.
  void set(uint32_t id, McCmdStateValue state);
  // False when the log does not hold `id` (never issued, or older than the history).
  bool get(uint32_t id, McCmdStateValue* state) const;

 private:
  struct Entry {
    uint32_t id = 0;
    McCmdStateValue state = kMcCmd_Pending;
  };
  Entry entries_[kCommandHistory];
  uint32_t next_id_ = 1;
};

// First in, first out, at most kCommandQueueDepth deep.
template <typename T>
class Ring {
 public:
  uint32_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kCommandQueueDepth; }
  void push(const T& t) { items_[(head_ + count_++) % kCommandQueueDepth] = t; }
  T pop() {
    T t = items_[head_];
    head_ = (head_ + 1) % kCommandQueueDepth;
    --count_;
    return t;
  }

 private:
  T items_[kCommandQueueDepth];
  uint32_t head_ = 0;
  uint32_t count_ = 0;
};

enum RequestKind : uint8_t { kRequestMotion, kRequestSetPosition, kRequestObjectWrite };

// What an axis does when its turn comes: a motion command, or a queued position set or
// object write (which have no identifier and no state).
struct AxisRequest {
  uint32_t id = 0;
  RequestKind kind = kRequestMotion;
  McAxisCmd cmd{};
  // The master of a CamIn, resolved when the command was written.
  Axis* cam_master = nullptr;
  double value = 0.0;
  bool relative = false;
  McObject object{};
};

struct GroupRequest {
  uint32_t id = 0;
  McAxisGroupCmd cmd{};
};

}  // namespace plc::host::motion
