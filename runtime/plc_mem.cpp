// The image's memcpy and memset on the controller. The C library's are tuned for long blocks
// and take 472 bytes, a tenth of a small image, while the image copies items of a few bytes
// and strings of at most 82. Words move with single unaligned loads and stores, which the
// Cortex-M7 performs in hardware (the compiler's own inline copies rely on the same). Natively
// the C library's stay.
#include <stddef.h>
#include <stdint.h>

#if defined(PLC_BARE_METAL)

namespace {
typedef uint32_t UnalignedWord __attribute__((aligned(1), may_alias));
}

extern "C" {

// The loops must stay loops: recognised as copies, they would become calls of themselves.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memcpy(
    void* __restrict dst, const void* __restrict src, size_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  for (; n >= 4; n -= 4, d += 4, s += 4) {
    *reinterpret_cast<UnalignedWord*>(d) = *reinterpret_cast<const UnalignedWord*>(s);
  }
  for (; n != 0; --n) *d++ = *s++;
  return dst;
}

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memset(void* dst, int c,
                                                                           size_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t byte = static_cast<uint8_t>(c);
  const uint32_t word = 0x01010101u * byte;
  for (; n >= 4; n -= 4, d += 4) *reinterpret_cast<UnalignedWord*>(d) = word;
  for (; n != 0; --n) *d++ = byte;
  return dst;
}

}  // extern "C"

#endif
