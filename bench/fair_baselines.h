// The limits the monitoring read and the trace capture are measured against: loops that do the
// same work item by item and nothing else. They walk the same generated descriptors, make the
// same per-item choice (the live area of a located variable that is not forced, else the
// variable's own storage; a masked bit as 0 or 1) and copy each item inline, with no call per
// item. Shared by the timing bench and the instruction-count harness, on the PC and on the
// controller, so every ratio has the same denominator.
#pragma once

#include <stdint.h>

#include "plc_abi.h"
#include "plc_vars.h"

namespace plc::bench {

// An item copied with fixed-size moves for the common sizes (the example has no other; a
// longer item would be a plain copy call in any implementation).
__attribute__((always_inline)) inline void inline_copy(uint8_t* out, const uint8_t* src,
                                                       uint32_t size) {
  switch (size) {
    case 1:
      out[0] = src[0];
      return;
    case 2:
      __builtin_memcpy(out, src, 2);
      return;
    case 4:
      __builtin_memcpy(out, src, 4);
      return;
    case 8:
      __builtin_memcpy(out, src, 8);
      return;
    default:
      __builtin_memcpy(out, src, size);
  }
}

// The monitoring read of whole variables (marks with zero offset and size): the index check,
// the force flag, the located storage and the bit mask of each descriptor, then the item.
// Returns the bytes written, or UINT32_MAX for an index outside the table.
inline uint32_t monitor_read_limit(const MonitorVarMark* marks, uint32_t n, uint8_t* out) {
  uint32_t w = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (marks[i].index >= var_list_size) return UINT32_MAX;
    const MonitorVarDesc& d = var_list[marks[i].index];
    if (d.data != nullptr && d.is_force != nullptr && !*d.is_force) {
      const uint8_t* area = static_cast<const uint8_t*>(d.data);
      if (d.bit_mask != 0) {
        out[w] = (area[0] & d.bit_mask) != 0 ? 1 : 0;
      } else {
        inline_copy(out + w, area, d.size);
      }
    } else {
      inline_copy(out + w, static_cast<const uint8_t*>(d.value), d.size);
    }
    w += d.size;
  }
  return w;
}

// One traced item as the capture must choose it every time.
struct TraceItem {
  const uint8_t* storage;  // the variable's own storage
  const uint8_t* area;     // located storage, null when not located
  const bool* is_force;    // force flag of a located variable
  uint32_t size;
  uint8_t bit_mask;
};

// Binds the whole variable `index` as the capture sees it.
inline TraceItem trace_item_of(uint32_t index) {
  const MonitorVarDesc& d = var_list[index];
  const bool located = d.data != nullptr && d.is_force != nullptr;
  return TraceItem{static_cast<const uint8_t*>(d.value),
                   located ? static_cast<const uint8_t*>(d.data) : nullptr,
                   located ? d.is_force : nullptr, d.size, d.bit_mask};
}

inline uint32_t trace_capture_limit(const TraceItem* items, uint32_t n, uint8_t* out) {
  uint32_t w = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const TraceItem& t = items[i];
    if (t.area != nullptr && !*t.is_force) {
      if (t.bit_mask != 0) {
        out[w] = (t.area[0] & t.bit_mask) != 0 ? 1 : 0;
      } else {
        inline_copy(out + w, t.area, t.size);
      }
    } else {
      inline_copy(out + w, t.storage, t.size);
    }
    w += t.size;
  }
  return w;
}

}  // namespace plc::bench
