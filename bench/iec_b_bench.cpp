// Cost of splitting a DT into calendar fields for instants in 1970, 2024, 9999 and 30000.
// The split in the image is closed-form, so its cost should not depend on the year: its
// limit is its own best case, measured beside it in the same run (the epoch, one instant
// called again and again, so data and branches repeat perfectly); every year should stay
// close to it. Beside them the year-by-year walk it replaced, whose cost grows with the
// distance from 1970. Instruction counts on the controller: bench/isa_counts.py.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "iec_std_fc_time.h"

namespace {

constexpr int64_t kDay = 86400000000LL;

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

iec::tm walk_split(int64_t us) {
  int64_t days = us / kDay;
  int64_t rem = us % kDay;
  if (rem < 0) {
    rem += kDay;
    --days;
  }
  int year = 1970;
  while (days >= (leap(year) ? 366 : 365)) days -= leap(year++) ? 366 : 365;
  while (days < 0) days += leap(--year) ? 366 : 365;
  const int l = leap(year) ? 1 : 0;
  int month = 1;
  while (!(days < __mon_yday[l][month])) ++month;
  iec::tm t{};
  t.tm_year = static_cast<int16_t>(year);
  t.tm_mon = static_cast<int16_t>(month);
  t.tm_day = static_cast<int16_t>(days - __mon_yday[l][month - 1] + 1);
  t.tm_hour = static_cast<int16_t>(rem / 3600000000LL);
  return t;
}

// 16 instants spread over the year, so neither the data nor the branches repeat per call.
std::array<int64_t, 16> instants(int year) {
  std::array<int64_t, 16> v{};
  const int64_t jan1 = __date_to_timespec(1, 1, static_cast<int16_t>(year));
  for (size_t k = 0; k < v.size(); ++k) {
    v[k] = jan1 + static_cast<int64_t>(k) * 22 * kDay + static_cast<int64_t>(k) * 3719000001LL;
  }
  return v;
}

template <iec::tm (*Split)(int64_t)>
void bm_split(benchmark::State& state) {
  const std::array<int64_t, 16> v = instants(static_cast<int>(state.range(0)));
  size_t k = 0;
  for (auto _ : state) {
    iec::tm t = Split(v[k++ & 15]);
    benchmark::DoNotOptimize(t);
  }
  state.SetLabel("year " + std::to_string(state.range(0)));
}

iec::tm closed_form(int64_t us) { return convert_useconds_to_date_and_time(us); }

BENCHMARK(bm_split<closed_form>)
    ->Name("convert_useconds_to_date_and_time")
    ->Arg(1970)
    ->Arg(2024)
    ->Arg(9999)
    ->Arg(30000);
void BM_limit_best_case(benchmark::State& state) {
  int64_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(at);
    iec::tm t = convert_useconds_to_date_and_time(at);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_limit_best_case)->Name("limit_convert_useconds_to_date_and_time_best_case");

BENCHMARK(bm_split<walk_split>)
    ->Name("baseline_year_walk")
    ->Arg(1970)
    ->Arg(2024)
    ->Arg(9999)
    ->Arg(30000);

}  // namespace

BENCHMARK_MAIN();
