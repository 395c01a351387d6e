/* Start-up of the QEMU firmware: vector table, reset (FPU on, own data placed), and fault
 * handlers that report through semihosting instead of hanging until the test times out.
 * Written in C so that the vector table is a plain address-constant initialiser. */
#include <stdint.h>
#include <string.h>

#include "semihosting.h"

extern uint32_t __fw_stack_top[];
extern uint32_t __fw_data_load[];
extern uint32_t __fw_data_start[];
extern uint32_t __fw_data_end[];
extern uint32_t __fw_bss_start[];
extern uint32_t __fw_bss_end[];

int fw_main(void);
void fw_reset(void);
void fw_start(void);
void fw_fault_entry(void);
void fw_fault(const uint32_t* frame);

typedef void (*FwVector)(void);

__attribute__((section(".vectors"), used)) const FwVector fw_vectors[16] = {
    (FwVector)__fw_stack_top,
    fw_reset,       /* reset */
    fw_fault_entry, /* NMI */
    fw_fault_entry, /* HardFault */
    fw_fault_entry, /* MemManage */
    fw_fault_entry, /* BusFault */
    fw_fault_entry, /* UsageFault */
    0,
    0,
    0,
    0,
    fw_fault_entry, /* SVCall */
    fw_fault_entry, /* DebugMonitor */
    0,
    fw_fault_entry, /* PendSV */
    fw_fault_entry, /* SysTick */
};

/* The FPU must be on before the first floating-point instruction, and the compiler may use
 * the VFP registers for plain copies: enable it in assembly before any C runs. CPACR gives
 * full access to CP10 and CP11. */
__attribute__((naked, noreturn)) void fw_reset(void) {
  __asm volatile(
      "ldr r0, =0xE000ED88\n"
      "ldr r1, [r0]\n"
      "orr r1, r1, #(0xF << 20)\n"
      "str r1, [r0]\n"
      "dsb\n"
      "isb\n"
      "b fw_start\n");
}

__attribute__((noreturn)) void fw_start(void) {
  memcpy(__fw_data_start, __fw_data_load,
         (size_t)((uintptr_t)__fw_data_end - (uintptr_t)__fw_data_start));
  memset(__fw_bss_start, 0, (size_t)((uintptr_t)__fw_bss_end - (uintptr_t)__fw_bss_start));
  fw_semihost_exit((uint32_t)fw_main());
}

/* Hands the exception frame (on the main stack: the firmware never uses the process stack)
 * to fw_fault. */
__attribute__((naked, noreturn)) void fw_fault_entry(void) {
  __asm volatile(
      "mrs r0, msp\n"
      "b fw_fault\n");
}

static void put_hex(char* out, uint32_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  }
}

__attribute__((noreturn)) void fw_fault(const uint32_t* frame) {
  /* "FAIL fault: ipsr=........ pc=........ cfsr=........ hfsr=........" */
  static char line[] = "FAIL fault: ipsr=00000000 pc=00000000 cfsr=00000000 hfsr=00000000\n";
  uint32_t ipsr;
  __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
  put_hex(line + 17, ipsr);
  put_hex(line + 29, frame[6]);
  put_hex(line + 43, *(volatile const uint32_t*)0xE000ED28u);
  put_hex(line + 57, *(volatile const uint32_t*)0xE000ED2Cu);
  fw_semihost_write0(line);
  fw_semihost_exit(3);
}
