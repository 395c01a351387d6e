/*
 * Records samples of chosen variables after a task's cycles into a ring in the image's trace
 * storage, around a trigger. start() checks the request, registers the variables with the image
 * and arms; on_cycle() then takes samples, looks for the trigger and finishes once enough samples
 * follow it. One mutex guards the state, the configuration and the ring, because task threads
 * write while other callers read status() and fetch(). Samples are numbered from 0 since start,
 * and those numbers alone decide which records are kept and where they lie.
 */
#include "app/online/trace_recorder.h"

#include <algorithm>
#include <cstring>

namespace plc::host::online {

const char* TraceRecorder::state_name(State s) {
  switch (s) {
    case State::kIdle:
      return "idle";
    case State::kArmed:
      return "armed";
    case State::kTriggered:
      return "triggered";
    case State::kDone:
      return "done";
  }
  return "idle";
}

TraceRecorder::StartError TraceRecorder::start(TraceConfig config, std::function<void()> on_done) {
  if (config.refs.empty()) return {"no variables to trace"};
  if (config.refs.size() > kMaxVars) return {"at most 16 variables"};
  std::lock_guard lock(mutex_);
  // Set before anything can fail: the reset below gives up the earlier trace, so a refused start
  // leaves the recorder idle rather than showing stale records.
  state_ = State::kIdle;
  uint8_t* storage = nullptr;
  uint32_t words = 0;
  if (int32_t r = online_.trace_reset(&storage, &words); r != 0) {
    return {"the image refused the trace reset", r};
  }
  uint32_t total = 0;
  for (size_t i = 0; i < config.refs.size(); ++i) {
    const VarInfo& v = *config.refs[i].var;
    if (v.size > 8) return {config.names[i] + ": a traced variable has at most 8 bytes"};
    // A non-negative result is the size the image will copy for this variable; a negative one is
    // its error code.
    const int32_t r = online_.trace_add_var(MonitorVarMark{v.index, 0, 0});
    if (r < 0) return {config.names[i] + ": the image refused to trace it", r};
    if (static_cast<uint32_t>(r) != v.size)
      return {config.names[i] + ": traced size differs from the list's"};
    total += static_cast<uint32_t>(r);
  }
  if (total > kMaxSampleBytes) return {"more than 64 bytes a sample"};
  if (config.trigger) {
    const VarInfo& t = *config.trigger->var;
    const int32_t r = online_.trace_set_trigger(0, MonitorVarMark{t.index, 0, 0});
    if (r < 0) return {config.trigger_name + ": the image refused it as a trigger", r};
    if (config.level && !iec_type_is_numeric(config.trigger->type())) {
      return {config.trigger_name + ": a level needs a numeric variable"};
    }
  }
  // A record is 8 bytes of cycle count, 8 of time and the sample, rounded up to a multiple of 8.
  // With 13 sample bytes, 16 + 13 + 7 = 36, and 36 / 8 * 8 gives 32.
  const uint32_t record = (16 + total + 7) / 8 * 8;
  // Widened first, as words * 4 could overflow 32 bits. With 1000 words, 4000 bytes hold 125
  // records of 32 bytes.
  const uint64_t bytes = uint64_t{words} * 4;
  const uint32_t capacity = static_cast<uint32_t>(std::min<uint64_t>(bytes / record, UINT32_MAX));
  if (storage == nullptr || capacity == 0) return {"the image has no trace storage"};
  if (config.samples == 0 || config.samples > capacity) {
    return {"samples must be 1 to " + std::to_string(capacity) + " for " + std::to_string(total) +
            " bytes a sample"};
  }
  // The trigger's mark goes last, so its bytes follow the traced ones in a combined read and
  // on_cycle() can split them at sample_size_.
  marks_.clear();
  for (const VarRef& r : config.refs) marks_.push_back(MonitorVarMark{r.var->index, 0, 0});
  read_size_ = total;
  if (config.trigger) {
    marks_.push_back(MonitorVarMark{config.trigger->var->index, 0, 0});
    read_size_ += config.trigger->var->size;
  }
  storage_ = storage;
  capacity_ = capacity;
  record_size_ = record;
  sample_size_ = total;
  // The trigger sample is the first after the pre-trigger ones, so at most samples - 1.
  pre_count_ =
      std::min<uint32_t>(static_cast<uint32_t>(uint64_t{config.samples} * config.pre_percent / 100),
                         config.samples - 1);
  // Replaced only after all checks, since the error texts above still use the parameter's names.
  config_ = std::move(config);
  on_done_ = std::move(on_done);
  cycles_seen_ = 0;
  seq_ = 0;
  trigger_seq_ = 0;
  // Otherwise the first sample would be compared with the last value of an earlier trace.
  prev_trigger_.reset();
  state_ = State::kArmed;
  return {};
}

// Discards the samples without calling on_done. The configuration stays, so fetch() still lists
// the variable names, with no samples.
void TraceRecorder::stop() {
  std::lock_guard lock(mutex_);
  state_ = State::kIdle;
  seq_ = 0;
}

// The ring has as many slots as samples requested, not as many as fit: with 100 samples, number
// 250 overwrites slot 50. start() refuses 0 samples, so the modulo is defined.
uint8_t* TraceRecorder::record(uint64_t seq) const {
  return storage_ + (seq % config_.samples) * record_size_;
}

// Reaching the level counts as above it: with level 10, 9 to 10 rises, 10 to 9 falls and 10 to 11
// is no edge. Without a level only zero against nonzero matters, so 2 to 5 is no edge.
bool TraceRecorder::edge_seen(double prev, double cur) const {
  bool up, down;
  if (config_.level) {
    const double l = *config_.level;
    up = prev < l && cur >= l;
    down = prev >= l && cur < l;
  } else {
    up = prev == 0 && cur != 0;
    down = prev != 0 && cur == 0;
  }
  switch (config_.edge) {
    case TraceEdge::kRising:
      return up;
    case TraceEdge::kFalling:
      return down;
    case TraceEdge::kEither:
      return up || down;
  }
  return false;
}

void TraceRecorder::on_cycle(const CycleEvent& e) {
  // Filled under the lock but called after its release, so the callback may call status() or
  // fetch() without deadlocking on the mutex.
  std::function<void()> done;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kArmed && state_ != State::kTriggered) return;
    if (e.task_index != config_.task) return;
    // Counts only this task's cycles while a trace runs: with every = 3, samples fall on the 3rd,
    // 6th and 9th.
    if (++cycles_seen_ % config_.every != 0) return;
    // The image's own trace capture of the traced variables and its trigger signal, as the
    // program sees them; a monitoring read of the same variables only if the image's answer
    // does not have the sizes the list gives.
    std::vector<uint8_t> bytes;
    bool captured = online_.trace_capture(bytes) == static_cast<int32_t>(sample_size_);
    if (captured && config_.trigger) {
      std::vector<uint8_t> trigger;
      captured = online_.trace_read_trigger(0, trigger) == 0 &&
                 trigger.size() == config_.trigger->var->size;
      // Appending the trigger gives the same layout as the combined read below.
      bytes.insert(bytes.end(), trigger.begin(), trigger.end());
    }
    if (!captured) {
      const int32_t code = online_.read_vars(kMonitorType_Var, marks_, bytes, read_size_);
      // A failed read is stored as zeros, so the copies below have their full length and the
      // numbering keeps its pace.
      if (code != 0 || bytes.size() != read_size_) bytes.assign(read_size_, 0);
    }
    uint8_t* rec = record(seq_);
    std::memcpy(rec, &e.cycles, 8);
    std::memcpy(rec + 8, &e.end_us, 8);
    std::memcpy(rec + 16, bytes.data(), sample_size_);
    if (state_ == State::kArmed) {
      bool fire = !config_.trigger;
      if (config_.trigger) {
        const std::vector<uint8_t> whole(bytes.begin() + sample_size_, bytes.end());
        const nlohmann::json v = decode_ref(*config_.trigger, whole);
        // The trigger value becomes a number: a boolean is 0 or 1, a numeric type its value, and
        // any other type 1 if one of its bytes is nonzero.
        std::optional<double> cur;
        if (v.is_boolean()) {
          cur = v.get<bool>() ? 1 : 0;
        } else {
          cur = numeric_value(config_.trigger->type(), whole);
          if (!cur) {
            bool nonzero = false;
            for (uint8_t b : whole) nonzero = nonzero || b != 0;
            cur = nonzero ? 1 : 0;
          }
        }
        // The first sample has nothing to compare with, so a signal that is already true when the
        // trace is armed does not fire.
        if (prev_trigger_) fire = edge_seen(*prev_trigger_, *cur);
        prev_trigger_ = cur;
      }
      if (fire) {
        state_ = State::kTriggered;
        // Taken before seq_ advances, so the trigger sample is the one just stored.
        trigger_seq_ = seq_;
      }
    }
    ++seq_;
    // The trigger sample counts as the first of the rest: with 100 samples and 20 before the
    // trigger, the trace is done when 80 have been taken from the trigger on.
    if (state_ == State::kTriggered &&
        seq_ - trigger_seq_ >= uint64_t{config_.samples} - pre_count_) {
      state_ = State::kDone;
      done = on_done_;
    }
  }
  if (done) done();
}

nlohmann::json TraceRecorder::status_locked() const {
  // An early trigger leaves fewer pre-trigger samples than asked: firing at sample 5 with 20
  // wanted keeps 5.
  const uint64_t pre_kept = state_ == State::kArmed  ? std::min<uint64_t>(seq_, pre_count_)
                            : state_ == State::kIdle ? 0
                                                     : std::min<uint64_t>(trigger_seq_, pre_count_);
  const uint64_t post =
      state_ == State::kTriggered || state_ == State::kDone ? seq_ - trigger_seq_ : 0;
  nlohmann::json j = {
      {"state", state_name(state_)}, {"samples", pre_kept + post}, {"pre_samples", pre_kept}};
  if (state_ != State::kIdle) {
    j["requested"] = config_.samples;
    j["sample_bytes"] = sample_size_;
    j["capacity"] = capacity_;
  }
  return j;
}

nlohmann::json TraceRecorder::status() const {
  std::lock_guard lock(mutex_);
  return status_locked();
}

nlohmann::json TraceRecorder::fetch() const {
  // Held while decoding, so that no cycle overwrites a record being read; a sampling task thread
  // waits meanwhile.
  std::lock_guard lock(mutex_);
  nlohmann::json j = status_locked();
  j["vars"] = config_.names;
  nlohmann::json samples = nlohmann::json::array();
  if (state_ != State::kIdle) {
    uint64_t first, end;
    if (state_ == State::kArmed) {
      first = seq_ - std::min<uint64_t>(seq_, pre_count_);
      end = seq_;
      j["trigger_index"] = nullptr;
    } else {
      // With the trigger at 150, 20 before it and 100 in all, a finished trace spans 130 to 229
      // and the trigger's index is 20. That is exactly one turn of the ring, so none of these
      // records has been overwritten.
      first = trigger_seq_ - std::min<uint64_t>(trigger_seq_, pre_count_);
      end = seq_;
      j["trigger_index"] = trigger_seq_ - first;
    }
    for (uint64_t s = first; s < end; ++s) {
      const uint8_t* rec = record(s);
      uint64_t cycle, time;
      std::memcpy(&cycle, rec, 8);
      std::memcpy(&time, rec + 8, 8);
      nlohmann::json values = nlohmann::json::array();
      // Values follow the 16-byte header without padding, in the order of refs.
      size_t off = 16;
      for (const VarRef& ref : config_.refs) {
        std::vector<uint8_t> whole(rec + off, rec + off + ref.var->size);
        values.push_back(decode_ref(ref, whole));
        off += ref.var->size;
      }
      samples.push_back({{"cycle", cycle}, {"time_us", time}, {"values", std::move(values)}});
    }
  } else {
    j["trigger_index"] = nullptr;
  }
  // Replaces the number that status_locked() stored under the same key; the number is given as
  // "count" instead.
  j["samples"] = std::move(samples);
  j["count"] = j["samples"].size();
  return j;
}

}  // namespace plc::host::online
