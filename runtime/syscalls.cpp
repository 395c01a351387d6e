// The system-call layer under the C library: no file opens, reads end at once, writes are
// discarded and the heap refuses every request, since the image has no heap. Natively the
// hooks carry a prefix so that they do not take the place of the C library of the host.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#if defined(PLC_BARE_METAL)
#define PLC_SYSCALL(name) name
#else
#define PLC_SYSCALL(name) plc_native##name
#endif

extern "C" {

int PLC_SYSCALL(_open)(const char* name, int flags, int mode) {
  (void)name;
  (void)flags;
  (void)mode;
  return -1;
}

int PLC_SYSCALL(_close)(int file) {
  (void)file;
  return -1;
}

int PLC_SYSCALL(_read)(int file, char* ptr, int len) {
  (void)file;
  (void)ptr;
  (void)len;
  return 0;
}

int PLC_SYSCALL(_write)(int file, const char* ptr, int len) {
  (void)file;
  (void)ptr;
  (void)len;
  return 0;
}

int PLC_SYSCALL(_lseek)(int file, int ptr, int dir) {
  (void)file;
  (void)ptr;
  (void)dir;
  return 0;
}

int PLC_SYSCALL(_fstat)(int file, struct stat* st) {
  (void)file;
  st->st_mode = S_IFCHR;
  return 0;
}

int PLC_SYSCALL(_isatty)(int file) {
  (void)file;
  return 1;
}

// (void*)-1 with ENOMEM is what the C library's allocator takes as "no memory".
void* PLC_SYSCALL(_sbrk)(ptrdiff_t incr) {
  (void)incr;
  errno = ENOMEM;
  return reinterpret_cast<void*>(static_cast<intptr_t>(-1));
}

}  // extern "C"
