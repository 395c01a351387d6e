/* The instruction-count cases on mps2-an500: the firmware's start-up and the image's objects
 * in one executable, code in SSRAM1 at 0, data and stack in SSRAM2. The image's layout
 * symbols are defined here so that its lifecycle and trace entries run as in the image. */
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
    KEEP(*(.plc_app))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > CODE

  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > CODE

  .init_array : ALIGN(4)
  {
    _plc_pa_start = .;
    _plc_pa_end = .;
    _plc_ia_start = .;
    KEEP(*(.preinit_array*)) KEEP(*(.init_array*))
    _plc_ia_end = .;
  } > CODE
  ASSERT(SIZEOF(.init_array) == 0, "the cases must not need constructors")

  .data : ALIGN(4)
  {
    __fw_data_start = .;
    _plc_data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __fw_data_end = .;
    _plc_data_end = .;
  } > RAM AT > CODE
  __fw_data_load = LOADADDR(.data);
  _plc_data_loadaddr = LOADADDR(.data);
  __app_end__ = LOADADDR(.data) + SIZEOF(.data);

  .bss (NOLOAD) : ALIGN(16)
  {
    __fw_bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __fw_bss_end = .;
    _plc_bss_end = .;
  } > RAM

  .stack (NOLOAD) : ALIGN(8)
  {
    _plc_sstart = .;
    . += 64K;
    __fw_stack_top = .;
  } > RAM

  /DISCARD/ : { *(.init) *(.fini) *(.fini_array*) *(.comment) }
}
