// The 27 counters as sequences of evaluations. Every member runs the same behaviour tables;
// a second set of tables, built from each count type's limits, shows that counts stop at
// the preset and at zero instead of wrapping, and that comparisons use the member's own
// signedness (an unsigned preset of all ones is the largest count, not -1).
#include "iec_std_fb_counters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace {

#define COUNTER_MEMBER(KIND, SUFFIX)                       \
  struct KIND##SUFFIX##_m {                                \
    using Rec = KIND##SUFFIX##_t;                          \
    static void init(Rec* d) { KIND##SUFFIX##_init__(d); } \
    static void body(Rec* d) { KIND##SUFFIX##_body__(d); } \
  };

#define COUNTER_FAMILY(KIND)   \
  COUNTER_MEMBER(KIND, )       \
  COUNTER_MEMBER(KIND, _INT)   \
  COUNTER_MEMBER(KIND, _SINT)  \
  COUNTER_MEMBER(KIND, _DINT)  \
  COUNTER_MEMBER(KIND, _LINT)  \
  COUNTER_MEMBER(KIND, _USINT) \
  COUNTER_MEMBER(KIND, _UINT)  \
  COUNTER_MEMBER(KIND, _UDINT) \
  COUNTER_MEMBER(KIND, _ULINT)

COUNTER_FAMILY(CTU)
COUNTER_FAMILY(CTD)
COUNTER_FAMILY(CTUD)

#define COUNTER_TYPES(KIND)                                                             \
  ::testing::Types<KIND##_m, KIND##_INT_m, KIND##_SINT_m, KIND##_DINT_m, KIND##_LINT_m, \
                   KIND##_USINT_m, KIND##_UINT_m, KIND##_UDINT_m, KIND##_ULINT_m>

template <typename M>
using CountT = decltype(M::Rec::CV);

// Record after init with every byte first set, so a partial clear shows.
template <typename M>
typename M::Rec fresh() {
  typename M::Rec r;
  std::memset(&r, 0xA5, sizeof(r));
  M::init(&r);
  EXPECT_TRUE(r.EN);
  EXPECT_TRUE(r.ENO);
  EXPECT_EQ(r.CV, 0);
  EXPECT_EQ(r.PV, 0);
  return r;
}

// ---- CTU ----

template <typename T>
struct UpStep {
  bool cu;
  bool r;
  T pv;
  bool q;
  T cv;
};

template <typename M>
void run_up(typename M::Rec& c, const std::vector<UpStep<CountT<M>>>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    c.CU = steps[i].cu;
    c.R = steps[i].r;
    c.PV = steps[i].pv;
    M::body(&c);
    EXPECT_EQ(c.Q, steps[i].q);
    EXPECT_EQ(c.CV, steps[i].cv);
    EXPECT_EQ(c.CU_d, steps[i].cu);
    EXPECT_TRUE(c.EN && c.ENO);
  }
}

template <typename M>
class Ctu : public ::testing::Test {};
TYPED_TEST_SUITE(Ctu, COUNTER_TYPES(CTU));

TYPED_TEST(Ctu, CountsRisingEdgesUpToThePreset) {
  using T = CountT<TypeParam>;
  auto c = fresh<TypeParam>();
  EXPECT_FALSE(c.CU_d);
  const std::vector<UpStep<T>> steps = {
      {true, false, 3, false, 1},  // CU high at the first evaluation counts
      {true, false, 3, false, 1},  // held: no edge
      {false, false, 3, false, 1}, {true, true, 3, false, 0},  // edge during reset: consumed
      {true, false, 3, false, 0},                              // still held after reset: no count
      {false, false, 3, false, 0}, {true, false, 3, false, 1},
      {false, false, 3, false, 1}, {true, false, 3, false, 2},
      {false, false, 3, false, 2}, {true, false, 3, true, 3},
      {false, false, 3, true, 3},  {true, false, 3, true, 3},  // at the preset: no further count
      {false, false, 1, true, 3},                              // preset lowered below the count
      {true, false, 1, true, 3},   {false, false, 0, true, 3},
      {false, true, 0, true, 0},  // preset 0: Q TRUE even right after reset
      {true, false, 0, true, 0},   {false, false, 5, false, 0},
  };
  run_up<TypeParam>(c, steps);
}

TYPED_TEST(Ctu, StopsAtTheTypeLimitsAndComparesInItsSignedness) {
  using T = CountT<TypeParam>;
  constexpr T kMax = std::numeric_limits<T>::max();
  auto c = fresh<TypeParam>();
  // All ones is the largest unsigned preset; read as signed it would already be reached.
  run_up<TypeParam>(c, {{true, false, kMax, false, 1}, {false, false, kMax, false, 1}});
  c.CV = static_cast<T>(kMax - 1);
  run_up<TypeParam>(c, {{true, false, kMax, true, kMax},
                        {false, false, kMax, true, kMax},
                        {true, false, kMax, true, kMax}});  // no wrap past the maximum
  if constexpr (std::is_signed_v<T>) {
    constexpr T kMin = std::numeric_limits<T>::min();
    auto n = fresh<TypeParam>();
    run_up<TypeParam>(
        n,
        {{true, false, -1, true, 0}, {false, false, kMin, true, 0}, {true, false, kMin, true, 0}});
  }
}

// ---- CTD ----

template <typename T>
struct DownStep {
  bool cd;
  bool ld;
  T pv;
  bool q;
  T cv;
};

template <typename M>
void run_down(typename M::Rec& c, const std::vector<DownStep<CountT<M>>>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    c.CD = steps[i].cd;
    c.LD = steps[i].ld;
    c.PV = steps[i].pv;
    M::body(&c);
    EXPECT_EQ(c.Q, steps[i].q);
    EXPECT_EQ(c.CV, steps[i].cv);
    EXPECT_EQ(c.CD_d, steps[i].cd);
    EXPECT_TRUE(c.EN && c.ENO);
  }
}

template <typename M>
class Ctd : public ::testing::Test {};
TYPED_TEST_SUITE(Ctd, COUNTER_TYPES(CTD));

TYPED_TEST(Ctd, CountsDownFromTheLoadedPresetToZero) {
  using T = CountT<TypeParam>;
  auto c = fresh<TypeParam>();
  const std::vector<DownStep<T>> steps = {
      {true, false, 3, true, 0},  // before any load: at zero, edges do nothing
      {false, false, 3, true, 0}, {true, true, 3, false, 3},  // edge during load: consumed
      {true, false, 3, false, 3}, {false, false, 3, false, 3},
      {true, false, 3, false, 2}, {false, false, 3, false, 2},
      {true, false, 3, false, 1}, {false, false, 3, false, 1},
      {true, false, 3, true, 0},  {false, false, 3, true, 0},
      {true, false, 3, true, 0},  // no count below zero
      {false, true, 0, true, 0},  // loading 0
  };
  run_down<TypeParam>(c, steps);
}

TYPED_TEST(Ctd, StopsAtTheTypeLimitsAndComparesInItsSignedness) {
  using T = CountT<TypeParam>;
  constexpr T kMax = std::numeric_limits<T>::max();
  auto c = fresh<TypeParam>();
  // An unsigned maximum is far from zero; read as signed it would be negative, Q TRUE.
  run_down<TypeParam>(
      c, {{false, true, kMax, false, kMax}, {true, false, kMax, false, static_cast<T>(kMax - 1)}});
  if constexpr (std::is_signed_v<T>) {
    constexpr T kMin = std::numeric_limits<T>::min();
    auto n = fresh<TypeParam>();
    run_down<TypeParam>(n, {{false, true, -5, true, -5},
                            {true, false, -5, true, -5},
                            {false, true, kMin, true, kMin},
                            {true, false, kMin, true, kMin},  // no wrap past the minimum
                            {false, false, kMin, true, kMin}});
  }
}

// ---- CTUD ----

template <typename T>
struct UpDownStep {
  bool cu;
  bool cd;
  bool r;
  bool ld;
  T pv;
  bool qu;
  bool qd;
  T cv;
};

template <typename M>
void run_up_down(typename M::Rec& c, const std::vector<UpDownStep<CountT<M>>>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const auto& s = steps[i];
    c.CU = s.cu;
    c.CD = s.cd;
    c.R = s.r;
    c.LD = s.ld;
    c.PV = s.pv;
    M::body(&c);
    EXPECT_EQ(c.QU, s.qu);
    EXPECT_EQ(c.QD, s.qd);
    EXPECT_EQ(c.CV, s.cv);
    EXPECT_EQ(c.CU_d, s.cu);
    EXPECT_EQ(c.CD_d, s.cd);
    EXPECT_TRUE(c.EN && c.ENO);
  }
}

template <typename M>
class Ctud : public ::testing::Test {};
TYPED_TEST_SUITE(Ctud, COUNTER_TYPES(CTUD));

TYPED_TEST(Ctud, CountsBothWaysWithinZeroAndThePreset) {
  using T = CountT<TypeParam>;
  auto c = fresh<TypeParam>();
  const std::vector<UpDownStep<T>> steps = {
      // cu     cd     r      ld     pv qu     qd     cv
      {true, false, false, false, 2, false, false, 1},
      {false, false, false, false, 2, false, false, 1},
      {true, true, false, false, 2, false, false, 1},  // both rise: no change
      {false, false, false, false, 2, false, false, 1},
      {true, false, false, false, 2, true, false, 2},
      {false, false, false, false, 2, true, false, 2},
      {true, false, false, false, 2, true, false, 2},   // at the preset
      {false, true, false, false, 2, false, false, 1},  // CU falling is no edge
      {false, false, false, false, 2, false, false, 1},
      {false, true, false, false, 2, false, true, 0},
      {false, false, false, false, 2, false, true, 0},
      {false, true, false, false, 2, false, true, 0},  // not below zero
      {false, false, false, true, 4, true, false, 4},  // load
      {true, true, true, true, 4, false, true, 0},     // reset wins, edges consumed
      {true, true, false, false, 4, false, true, 0},
      {false, false, false, true, 0, true, true, 0},  // load of 0
      {false, false, true, true, 0, true, true, 0},
      {false, false, false, true, 3, true, false, 3},
      {false, false, false, false, 1, true, false, 3},  // preset lowered below the count
      {true, false, false, false, 1, true, false, 3},
      {false, true, false, false, 1, true, false, 2},  // can still count down
      {false, false, false, false, 1, true, false, 2},
      {false, true, false, false, 1, true, false, 1},
  };
  run_up_down<TypeParam>(c, steps);
}

TYPED_TEST(Ctud, StopsAtTheTypeLimitsAndComparesInItsSignedness) {
  using T = CountT<TypeParam>;
  constexpr T kMax = std::numeric_limits<T>::max();
  const T kBelow = static_cast<T>(kMax - 1);
  auto c = fresh<TypeParam>();
  run_up_down<TypeParam>(c, {
                                {true, false, false, false, kMax, false, false, 1},
                                {false, false, false, true, kMax, true, false, kMax},
                                {true, false, false, false, kMax, true, false, kMax},
                                {false, true, false, false, kMax, false, false, kBelow},
                                {true, false, false, false, kMax, true, false, kMax},
                            });
  if constexpr (std::is_signed_v<T>) {
    constexpr T kMin = std::numeric_limits<T>::min();
    auto n = fresh<TypeParam>();
    run_up_down<TypeParam>(
        n, {
               {false, false, false, true, kMin, true, true, kMin},
               {true, false, false, false, kMin, true, true, kMin},
               {false, true, false, false, kMin, true, true, kMin},
               {false, false, false, false, -1, false, true, kMin},
               {true, false, false, false, -1, false, true, static_cast<T>(kMin + 1)},
               {false, false, true, true, -1, true, true, 0},
           });
  }
}

}  // namespace
