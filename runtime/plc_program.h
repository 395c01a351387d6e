// Accessors through which a program body written by hand reads and writes its variables.
// The generator declares one per variable at the top of the body, so user code never
// touches a wrapper's value, force flag, cache or pointer itself:
//
//   x.get()      the value the program sees: the forced value while forced, else the
//                live value (the wrapper, the area field or bit, or the host's storage)
//   x.set(v)     writes the live value unless the variable is forced
//   x.forced()   whether monitoring forces the variable
//
// Header-only and C++ only; every accessor is a pointer or two, folded away at -Os.
#ifndef PLC_PROGRAM_H
#define PLC_PROGRAM_H

#ifdef __cplusplus

#include <stdint.h>

#include "iec_std_types.h"

namespace plc {

// An unlocated variable: a program's own, or a global without location.
template <class W>
class Var {
 public:
  using Value = decltype(W::value);
  constexpr explicit Var(W* w) : w_(w) {}
  Value get() const { return w_->value; }
  void set(const Value& v) const {
    if (!w_->is_force) w_->value = v;
  }
  bool forced() const { return w_->is_force; }

 private:
  W* w_;
};

// A located variable other than a bit: its live value is its field in the area; the
// wrapper holds only the force state and the forced value.
template <class W>
class Located {
 public:
  using Value = decltype(W::value);
  constexpr Located(W* w, Value* live) : w_(w), live_(live) {}
  Value get() const { return w_->is_force ? w_->value : *live_; }
  void set(const Value& v) const {
    if (!w_->is_force) *live_ = v;
  }
  bool forced() const { return w_->is_force; }

 private:
  W* w_;
  Value* live_;
};

// A located BOOL: one bit of an area byte; writes leave the byte's other bits alone.
class LocatedBit {
 public:
  constexpr LocatedBit(__IEC_BOOL_t* w, uint8_t* byte, uint8_t mask)
      : w_(w), byte_(byte), mask_(mask) {}
  BOOL get() const { return w_->is_force ? w_->value : (*byte_ & mask_) != 0; }
  void set(BOOL v) const {
    if (w_->is_force) return;
    *byte_ = static_cast<uint8_t>(v ? (*byte_ | mask_) : (*byte_ & ~mask_));
  }
  bool forced() const { return w_->is_force; }

 private:
  __IEC_BOOL_t* w_;
  uint8_t* byte_;
  uint8_t mask_;
};

// A system variable: storage of the host bound at start (for a BOOL, one bit of a byte).
template <class O>
class SysVar {
 public:
  using Value = decltype(O::value);
  constexpr explicit SysVar(O* o) : o_(o) {}
  Value get() const {
    if (o_->is_force) return o_->value;
    if (o_->bit_mask != 0) {
      return static_cast<Value>((*reinterpret_cast<const uint8_t*>(o_->data) & o_->bit_mask) != 0);
    }
    return *o_->data;
  }
  void set(const Value& v) const {
    if (o_->is_force) return;
    if (o_->bit_mask != 0) {
      uint8_t* byte = reinterpret_cast<uint8_t*>(o_->data);
      *byte = static_cast<uint8_t>(v ? (*byte | o_->bit_mask) : (*byte & ~o_->bit_mask));
    } else {
      *o_->data = v;
    }
  }
  bool forced() const { return o_->is_force; }

 private:
  O* o_;
};

}  // namespace plc

#endif  // __cplusplus

#endif
