// The example project as a host sees it from outside: the descriptor indexes of its
// variables in var_list, where they lie in the marker area and its task's interval. Tests,
// benchmarks and the QEMU firmware's checks use these; unit.example_indexes_test compares
// them with the generated project.
#pragma once

#include <stdint.h>

namespace plc::example {

// var_list indexes: the retain identifier first, then A1..A10 (INT), then B1..B10 (BOOL).
inline constexpr uint32_t kRetainId = 0;
inline constexpr uint32_t kA1 = 1;
inline constexpr uint32_t kA2 = 2;
inline constexpr uint32_t kA3 = 3;
inline constexpr uint32_t kA4 = 4;
inline constexpr uint32_t kA10 = 10;
inline constexpr uint32_t kB1 = 11;
inline constexpr uint32_t kB2 = 12;
inline constexpr uint32_t kB3 = 13;
inline constexpr uint32_t kB7 = 17;
inline constexpr uint32_t kB9 = 19;
inline constexpr uint32_t kB10 = 20;
inline constexpr uint32_t kVarListSize = 21;

// Locations in the marker area (bytes): B1..B8 are the bits of one byte, B9 and B10 bits 0
// and 1 of the next; A1 is a word, A2.. follow every 2 bytes.
inline constexpr uint32_t kBoolByte = 4096;
inline constexpr uint8_t kB1Bit = 0x01;
inline constexpr uint8_t kB7Bit = 0x40;
inline constexpr uint32_t kA1Byte = 4104;
inline constexpr uint32_t kMarkerSize = 5120;

// The interval of task Mast.
inline constexpr uint64_t kMastIntervalUs = 5000;

}  // namespace plc::example
