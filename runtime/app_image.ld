/* Layout of the application image on the controller: executed in place from flash at
 * 0x60200000, writable data in the RAM window 0x20200000..0x20230000.
 *
 * The header table plc_app is the first object of the image. The pre-initialisation,
 * initialisation and finalisation arrays follow the code and constants, directly before the
 * initial data; in the delivered image they are empty, so all six bounds equal
 * _plc_data_loadaddr. The image is loaded up to __app_end__ (end of the initial data); the
 * firmware copies the data and clears bss as the header says. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x60200000, LENGTH = 2M
  RAM   (rwx) : ORIGIN = 0x20200000, LENGTH = 0x30000
}

ENTRY(fake_start)

SECTIONS
{
  .text :
  {
    __rom_start__ = .;
    KEEP(*(.plc_app))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH

  .preinit_array : ALIGN(4)
  {
    _plc_pa_start = .;
    KEEP(*(.preinit_array*))
    _plc_pa_end = .;
  } > FLASH
  .init_array : ALIGN(4)
  {
    _plc_ia_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    _plc_ia_end = .;
  } > FLASH
  .fini_array : ALIGN(4)
  {
    _plc_fia_start = .;
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array*))
    _plc_fia_end = .;
  } > FLASH

  _plc_data_loadaddr = ALIGN(4);

  .data : AT(_plc_data_loadaddr)
  {
    __ram_start__ = .;
    _plc_data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    _plc_data_end = .;
  } > RAM

  __app_end__ = _plc_data_loadaddr + SIZEOF(.data);

  .bss (NOLOAD) : ALIGN(16)
  {
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    _plc_bss_end = .;
  } > RAM

  __ram_end__ = ORIGIN(RAM) + LENGTH(RAM);
  _plc_sstart = __ram_end__;

  ASSERT(_plc_bss_end <= _plc_sstart, "image data exceed the RAM window")

  /DISCARD/ : { *(.init) *(.fini) *(.comment) }
}
