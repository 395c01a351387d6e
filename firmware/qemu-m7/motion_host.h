// The board's motion kernel: the PC host's simulated kernel (host/services/motion), built for
// the board, so that an image using the motion library finds every "Motion:" operation and
// its axes move in the board's virtual time as they do on plc-host.
#ifndef FW_MOTION_HOST_H
#define FW_MOTION_HOST_H

#include <stddef.h>
#include <stdint.h>

namespace fw {

// A fresh kernel (the simulator's default axes and groups), bound to the operations, its
// clock starting at `now_us`.
void motion_reset(uint64_t now_us);
// Runs the kernel cycles due up to `now_us`.
void motion_advance(uint64_t now_us);
// The operation registered under `name` ("Motion:get_axis"), or null.
void* motion_api(const char* name);
// What the global operator new takes from (the kernel's tables).
void* arena_take_for_new(size_t n);
// Bytes of the kernel's arena in use, and its size.
uint32_t motion_arena_used();
uint32_t motion_arena_size();

}  // namespace fw

#endif
