# Flags for every configuration: identical floating-point results on host and target.
add_compile_options(-Wall -Wextra -Werror -ffp-contract=off)

# Flags of the code that goes into an image.
add_library(plc_image_flags INTERFACE)
target_compile_options(plc_image_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
if(PLC_BARE_METAL)
  target_compile_definitions(plc_image_flags INTERFACE PLC_BARE_METAL=1)
endif()
