// Fuzzes the monitoring and trace entries of the example image with arbitrary selectors,
// counts, buffer capacities and force flags. Buffers are exactly as large as the capacity
// the host claims, so any access outside them is caught by ASan. Invariants checked:
//   - every result is one of the documented codes;
//   - a read never reports more bytes than the capacity;
//   - the retain identifier is never changed;
//   - a trace sample never exceeds 64 bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "configuration.h"
#include "fake_host.h"

namespace {

// The host is built on the first call and kept for the whole process, so forces, trace variables
// and triggers set by one input can still be in place for the next. Start follows a successful
// init, and each task's own init comes last; a failure of init or start aborts.
plc::test::FakeHost* boot_once() {
  static plc::test::FakeHost* host = [] {
    auto* h = new plc::test::FakeHost();
    if (h->init().code != kPlcApp_Success || h->start().code != kPlcApp_Success) abort();
    for (const auto& t : h->tasks) t.init();
    return h;
  }();
  return host;
}

void require(bool ok) {
  if (!ok) abort();
}

// Half the indices fall in 0 to 23 and the rest can be any 32-bit number, so both low and far-out
// indices occur.
MonitorVarMark consume_mark(FuzzedDataProvider& in) {
  MonitorVarMark m;
  m.index = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 23)
                             : in.ConsumeIntegral<uint32_t>();
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      m.bit_offset = 0;
      m.bit_size = 0;
      break;
    case 1:
      m.bit_offset = in.ConsumeIntegralInRange<uint32_t>(0, 8 * 5130);
      m.bit_size = in.ConsumeIntegralInRange<uint32_t>(0, 8 * 100);
      break;
    default:
      // Unbounded values let the end of the range wrap: offset 0xFFFFFFF8 plus size 16 gives 8 in
      // 32 bits.
      m.bit_offset = in.ConsumeIntegral<uint32_t>();
      m.bit_size = in.ConsumeIntegral<uint32_t>();
      break;
  }
  return m;
}

// Accepts 0 down to -5. Entries that return a count or a size fail this on a positive result, so
// they are checked against their own ranges below.
bool documented(int32_t r) { return r <= 0 && r >= -5; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plc::test::FakeHost* host = boot_once();
  const uint64_t id = retain_unique_id;
  FuzzedDataProvider in(data, size);
  // Each round takes at least the byte for the operation, so the loop ends. When bytes run out
  // midway, the provider yields the low end of each range and the round still completes.
  while (in.remaining_bytes() > 0) {
    const int op = in.ConsumeIntegralInRange<int>(0, 9);
    const MonitorType type = static_cast<MonitorType>(in.ConsumeIntegralInRange<int>(0, 5));
    std::vector<MonitorVarMark> marks(in.ConsumeIntegralInRange<size_t>(0, 6));
    for (MonitorVarMark& m : marks) m = consume_mark(in);
    const uint32_t num = static_cast<uint32_t>(marks.size());
    switch (op) {
      case 0: {
        const uint32_t capacity = in.ConsumeIntegralInRange<uint32_t>(0, 120);
        std::vector<uint8_t> buffer(capacity);
        // Carries the capacity in and the number of bytes read out.
        uint32_t got = capacity;
        const int32_t r = plc_app.monitor_read_vars(type, marks.data(), num, buffer.data(), &got);
        // Tighter than the shared check: -5 is not accepted from a read.
        require(documented(r) && r != -5);
        if (r == 0) require(got <= capacity);
        break;
      }
      case 1: {
        // Near the end of the input this can hold fewer bytes than asked for, so the call below
        // passes the vector's real size.
        std::vector<uint8_t> bytes =
            in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
        const int32_t r =
            plc_app.monitor_set_vars(type, marks.data(), num, bytes.data(),
                                     static_cast<uint32_t>(bytes.size()), in.ConsumeBool());
        require(documented(r));
        break;
      }
      case 2:
      case 3: {
        std::vector<uint32_t> idx(marks.size());
        for (size_t i = 0; i < marks.size(); ++i) idx[i] = marks[i].index;
        if (op == 2) {
          // A plain array, because std::vector<bool> packs its elements and has no bool pointer to
          // hand out.
          std::unique_ptr<bool[]> state(new bool[idx.size()]);
          require(documented(
              plc_app.monitor_check_force(idx.data(), static_cast<uint16_t>(num), state.get())));
        } else {
          require(documented(plc_app.monitor_unforce(idx.data(), static_cast<uint16_t>(num))));
        }
        break;
      }
      case 4: {
        std::vector<std::string> names(marks.size());
        std::vector<const char*> ptrs(marks.size());
        for (size_t i = 0; i < names.size(); ++i) {
          // The vector is already at full size, so the c_str pointers stay valid through the call.
          names[i] = in.ConsumeRandomLengthString(12);
          ptrs[i] = in.ConsumeBool() ? names[i].c_str() : nullptr;
        }
        std::vector<MonitorVarMark> out(marks.size());
        const int32_t r =
            plc_app.monitor_find_vars(ptrs.data(), static_cast<uint8_t>(num), out.data());
        require(r >= 0 && r <= static_cast<int32_t>(num));
        break;
      }
      case 5:
        if (!marks.empty()) require(plc_app.trace_add_var(&marks[0]) >= -1);
        break;
      case 6:
        if (!marks.empty()) {
          const uint8_t signal = in.ConsumeIntegralInRange<uint8_t>(0, 6);
          const int32_t r = plc_app.trace_set_trigger(signal, &marks[0]);
          require(r >= -1 && r <= 8);
          // Eight bytes, the same as the largest result accepted from setting the trigger.
          std::vector<uint8_t> value(8);
          require(plc_app.trace_read_trigger(signal, value.data()) >= -1);
        }
        break;
      case 7: {
        std::vector<uint8_t> sample(64);
        uint8_t* where = nullptr;
        // With or without a destination buffer, the entry must set where to a non-null address.
        const int32_t r = plc_app.trace_capture(&where, in.ConsumeBool() ? sample.data() : nullptr);
        require(r >= 0 && r <= 64 && where != nullptr);
        break;
      }
      case 8:
        if (in.ConsumeBool()) {
          plc_app.trace_reset(nullptr, nullptr);
        } else {
          plc_app.monitor_reset();
        }
        break;
      default:
        host->run_cycle();
        break;
    }
    // Checked after every operation, so a failure points to the call that has just run.
    require(retain_unique_id == id);
  }
  return 0;
}
