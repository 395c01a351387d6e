# plc_add_image(<name> PROJECT_DIR <dir> SOURCES <generated sources...>)
#
# Links a generated project with the runtime library into an image. The runtime is compiled
# for the project (plc_main takes the area sizes from the project's mem_def.h).
#   cortex-m7: <name>.elf, .bin, .hex, .map and <name>.size.txt, linked by runtime/app_image.ld
#   native:    <name> (a shared object exporting only plc_app, loaded by plc-host) and
#              <name>_static (the same objects as a static library, for unit tests)
set(PLC_RUNTIME_DIR ${CMAKE_CURRENT_LIST_DIR}/../runtime)
file(GLOB PLC_RUNTIME_SOURCES CONFIGURE_DEPENDS
  ${PLC_RUNTIME_DIR}/*.cpp ${PLC_RUNTIME_DIR}/iec/*.cpp ${PLC_RUNTIME_DIR}/sys_lib/*.cpp)
set(PLC_RUNTIME_INCLUDES ${PLC_RUNTIME_DIR} ${PLC_RUNTIME_DIR}/iec ${PLC_RUNTIME_DIR}/sys_lib)

function(plc_add_image name)
  cmake_parse_arguments(A "" "PROJECT_DIR" "SOURCES" ${ARGN})
  add_library(${name}_objs OBJECT ${PLC_RUNTIME_SOURCES} ${A_SOURCES})
  target_include_directories(${name}_objs PUBLIC ${A_PROJECT_DIR} ${PLC_RUNTIME_INCLUDES})
  target_link_libraries(${name}_objs PUBLIC plc_image_flags)

  if(PLC_BARE_METAL)
    # Strict C++20 hides newlib's POSIX 2008 string functions (strnlen); glibc builds see
    # them through the compiler's implicit _GNU_SOURCE.
    target_compile_definitions(${name}_objs PRIVATE _POSIX_C_SOURCE=200809L)
    set(elf ${name}.elf)
    add_executable(${elf} $<TARGET_OBJECTS:${name}_objs>)
    set_target_properties(${elf} PROPERTIES LINK_DEPENDS ${PLC_RUNTIME_DIR}/app_image.ld)
    target_link_options(${elf} PRIVATE
      -nostartfiles -T${PLC_RUNTIME_DIR}/app_image.ld -Wl,-e,fake_start
      -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${name}.map -Wl,--cref)
    add_custom_command(TARGET ${elf} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${elf}> ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin
      COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${elf}> ${CMAKE_CURRENT_BINARY_DIR}/${name}.hex
      COMMAND ${CMAKE_SIZE} -A -x $<TARGET_FILE:${elf}> > ${CMAKE_CURRENT_BINARY_DIR}/${name}.size.txt
      BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin ${CMAKE_CURRENT_BINARY_DIR}/${name}.hex
                 ${CMAKE_CURRENT_BINARY_DIR}/${name}.map ${CMAKE_CURRENT_BINARY_DIR}/${name}.size.txt
      VERBATIM)
  else()
    set_target_properties(${name}_objs PROPERTIES POSITION_INDEPENDENT_CODE ON
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}_objs>)
    target_include_directories(${name}_static PUBLIC ${A_PROJECT_DIR} ${PLC_RUNTIME_INCLUDES})
    add_library(${name} MODULE $<TARGET_OBJECTS:${name}_objs>)
    set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
    target_link_options(${name} PRIVATE -Wl,--version-script=${PLC_RUNTIME_DIR}/native_image.map)
    # The project's variable list goes beside the image, where plc-host looks for it.
    if(EXISTS ${A_PROJECT_DIR}/${name}.vars.json)
      add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${A_PROJECT_DIR}/${name}.vars.json
                $<TARGET_FILE_DIR:${name}>/${name}.vars.json
        VERBATIM)
    endif()
    # Sanitizer runtimes live in the executable that loads the image, so the image's
    # references to them stay open until it is loaded.
    if(NOT PLC_SANITIZE)
      target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
  endif()
endfunction()
