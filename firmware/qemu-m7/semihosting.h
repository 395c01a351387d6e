// Semihosting calls to the debugger (here QEMU): console output and the exit status. The
// firmware has no UART driver; semihosting is the one channel QEMU reads on every board.
#ifndef FW_SEMIHOSTING_H
#define FW_SEMIHOSTING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes a zero-terminated text to the host's console.
void fw_semihost_write0(const char* text);

// The command line the debugger was given (QEMU: the arg= items of -semihosting-config,
// joined by spaces) into `buffer`, zero-terminated; returns its length, 0 when there is none
// or it does not fit.
uint32_t fw_semihost_cmdline(char* buffer, uint32_t size);

// Ends the emulation with `status` as QEMU's exit status; does not return.
__attribute__((noreturn)) void fw_semihost_exit(uint32_t status);

#ifdef __cplusplus
}
#endif

#endif
