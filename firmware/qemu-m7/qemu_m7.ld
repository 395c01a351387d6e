/* Layout of the QEMU firmware on mps2-an500: code in ZBT SSRAM1 at 0x00000000 (where the
 * core fetches its vector table), data and stack in SSRAM2/3 below 0x20200000. The image
 * owns 0x20200000..0x20230000 (its RAM window) and 0x60200000 upward (its flash, in PSRAM);
 * the firmware must touch neither except as the image's header says. */
MEMORY
{
  CODE (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
  RAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 0x200000
}

ENTRY(fw_reset)

SECTIONS
{
  .text :
  {
    KEEP(*(.vectors))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > CODE

  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > CODE

  /* Start-up runs no constructors: every global of the firmware is constant-initialised. */
  .init_array : { KEEP(*(.preinit_array*)) KEEP(*(.init_array*)) } > CODE
  ASSERT(SIZEOF(.init_array) == 0, "the firmware must not need constructors")

  .data : ALIGN(4)
  {
    __fw_data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __fw_data_end = .;
  } > RAM AT > CODE
  __fw_data_load = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(4)
  {
    __fw_bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __fw_bss_end = .;
  } > RAM

  .stack (NOLOAD) : ALIGN(8)
  {
    . += 64K;
    __fw_stack_top = .;
  } > RAM

  ASSERT(__fw_stack_top <= 0x20200000, "firmware RAM overlaps the image's RAM window")

  /DISCARD/ : { *(.init) *(.fini) *(.fini_array*) *(.comment) }
}
