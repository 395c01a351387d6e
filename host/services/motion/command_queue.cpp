/*
 * Keeps the states of recent commands in a fixed array indexed by identifier modulo
 * kCommandHistory, so a new command overwrites the one issued kCommandHistory before it.
 */
#include "services/motion/command_queue.h"

namespace plc::host::motion {

uint32_t CommandLog::add() {
  const uint32_t id = next_id_++;
  if (next_id_ == 0) next_id_ = 1;  // 0 is never an identifier
  entries_[id % kCommandHistory] = Entry{id, kMcCmd_Pending};
  return id;
}

void CommandLog::set(uint32_t id, McCmdStateValue state) {
  Entry& e = entries_[id % kCommandHistory];
  // The stored id must match, or a late update would change the newer command now in that slot.
  if (id != 0 && e.id == id) e.state = state;
}

bool CommandLog::get(uint32_t id, McCmdStateValue* state) const {
  const Entry& e = entries_[id % kCommandHistory];
  if (id == 0 || e.id != id) return false;
  *state = e.state;
  return true;
}

}  // namespace plc::host::motion
