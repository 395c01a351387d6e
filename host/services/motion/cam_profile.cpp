/*
 * Checks a cam table and evaluates it at a master position. A table has to pass valid before a
 * profile is built on it, because the evaluation repeats none of those checks. slave_at first
 * folds or clamps the position into the table's range, then finds the segment by bisection and
 * lets in_segment compute the value. The profile keeps a pointer to the caller's array, so that
 * memory must outlive it, and slave_at must not be called on an empty profile.
 */
#include "services/motion/cam_profile.h"

#include <cmath>

namespace plc::host::motion {

bool CamProfile::valid(const McCamItem* table, uint32_t size) {
  // The table lives in the program's memory; the bound keeps a wild size from walking far.
  if (table == nullptr || size < 2 || size > 65536) return false;
  for (uint32_t i = 0; i < size; ++i) {
    const McCamItem& it = table[i];
    if (!std::isfinite(it.master_pos)) return false;
    // Strict increase keeps segment widths above zero, which in_segment divides by, and makes the
    // bisection in slave_at unambiguous.
    if (i > 0 && !(it.master_pos > table[i - 1].master_pos)) return false;
    switch (it.type) {
      case kMcCamType_EndPoint:
        if (!std::isfinite(it.end.slave_pos)) return false;
        break;
      case kMcCamType_Line:
        if (!std::isfinite(it.line.a) || !std::isfinite(it.line.b)) return false;
        break;
      case kMcCamType_Poly5: {
        const double c[] = {it.poly5.a, it.poly5.b, it.poly5.c, it.poly5.d, it.poly5.e, it.poly5.f};
        for (double v : c) {
          if (!std::isfinite(v)) return false;
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

double CamProfile::start_value(uint32_t i) const {
  const McCamItem& it = table_[i];
  switch (it.type) {
    case kMcCamType_EndPoint:
      return it.end.slave_pos;
    case kMcCamType_Line:
      return it.line.a;
    default:
      return it.poly5.a;
  }
}

// An end point item reads its successor, so i must be below size_ - 1; the search in slave_at ends
// with lo at most size_ - 2.
double CamProfile::in_segment(uint32_t i, double u) const {
  const McCamItem& it = table_[i];
  const double x = u - it.master_pos;
  switch (it.type) {
    case kMcCamType_EndPoint: {
      const double width = static_cast<double>(table_[i + 1].master_pos) - it.master_pos;
      const double from = it.end.slave_pos;
      return from + (start_value(i + 1) - from) * (x / width);
    }
    case kMcCamType_Line:
      return it.line.a + static_cast<double>(it.line.b) * x;
    default: {
      const auto& c = it.poly5;
      return c.a + x * (c.b + x * (c.c + x * (c.d + x * (c.e + x * c.f))));
    }
  }
}

double CamProfile::slave_at(double u, bool* past_end) const {
  if (past_end != nullptr) *past_end = false;
  const double begin = master_begin();
  const double end = master_end();
  double base = 0.0;
  if (periodic_) {
    const double period = end - begin;
    // floor also handles positions before the table: with a range of 0 to 360, u = -90 gives k =
    // -1, so u becomes 270 and base is minus one rise.
    const double k = std::floor((u - begin) / period);
    u -= k * period;
    if (u >= end) u = begin;  // rounding at the seam
    base = k * (start_value(size_ - 1) - start_value(0));
  } else if (u <= begin) {
    // This clamp and the next establish the search invariant below for non-periodic profiles.
    return start_value(0);
  } else if (u >= end) {
    if (past_end != nullptr) *past_end = true;
    return start_value(size_ - 1);
  }
  uint32_t lo = 0, hi = size_ - 1;  // invariant: master_pos[lo] <= u < master_pos[hi]
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (table_[mid].master_pos <= u) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return base + in_segment(lo, u);
}

}  // namespace plc::host::motion
