# plc_add_image(<name> PROJECT_DIR <dir> SOURCES <generated sources...>)
#
# Links a generated project with the runtime library into an image. The runtime is compiled
# for the project (plc_main takes the area sizes from the project's mem_def.h).
#   cortex-m7: <name>.elf, .bin, .hex, .map and <name>.size.txt, linked by runtime/app_image.ld;
#              the ctest <name>.inspect_image (header table against the ELF symbols and the
#              project's mem_def.h) when PLC_TOOLS_DIR is set, and the footprint report
#              <name>.footprint.txt when PLC_FOOTPRINT_TOOL is set
#   native:    <name> (a shared object exporting only plc_app, loaded by plc-host), its
#              manifest <file>.manifest (size and SHA-256, checked by plc-host) and
#              <name>_static (the same objects as a static library, for unit tests)
set(PLC_RUNTIME_DIR ${CMAKE_CURRENT_LIST_DIR}/../runtime)
set(PLC_IMAGE_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
file(GLOB PLC_RUNTIME_SOURCES CONFIGURE_DEPENDS
  ${PLC_RUNTIME_DIR}/*.cpp ${PLC_RUNTIME_DIR}/iec/*.cpp ${PLC_RUNTIME_DIR}/sys_lib/*.cpp)
set(PLC_RUNTIME_INCLUDES ${PLC_RUNTIME_DIR} ${PLC_RUNTIME_DIR}/contract ${PLC_RUNTIME_DIR}/iec
    ${PLC_RUNTIME_DIR}/sys_lib)

function(plc_add_image name)
  cmake_parse_arguments(A "" "PROJECT_DIR" "SOURCES" ${ARGN})
  add_library(${name}_objs OBJECT ${PLC_RUNTIME_SOURCES} ${A_SOURCES})
  target_include_directories(${name}_objs PUBLIC ${A_PROJECT_DIR} ${PLC_RUNTIME_INCLUDES})
  target_link_libraries(${name}_objs PUBLIC plc_image_flags)

  if(PLC_BARE_METAL)
    # Strict C++20 hides newlib's POSIX 2008 string functions (strnlen); glibc builds see
    # them through the compiler's implicit _GNU_SOURCE.
    target_compile_definitions(${name}_objs PRIVATE _POSIX_C_SOURCE=200809L)
    # Per-function stack frames and call graphs (<object>.su, <object>.ci beside each object)
    # for bench/stack_usage.py.
    target_compile_options(${name}_objs PRIVATE -fstack-usage -fcallgraph-info=su)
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
    if(PLC_TOOLS_DIR)
      find_program(PLC_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
      get_filename_component(tool_dir ${CMAKE_OBJCOPY} DIRECTORY)
      get_filename_component(objcopy ${CMAKE_OBJCOPY} NAME)
      string(REGEX REPLACE "objcopy$" "" prefix ${objcopy})
      if(tool_dir)
        set(prefix ${tool_dir}/${prefix})
      endif()
      add_test(NAME ${name}.inspect_image
               COMMAND ${PLC_PYTHON3} ${PLC_TOOLS_DIR}/inspect_image.py
                       --elf $<TARGET_FILE:${elf}> --bin ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin
                       --mem-def ${A_PROJECT_DIR}/mem_def.h --tool-prefix ${prefix})
      set_tests_properties(${name}.inspect_image PROPERTIES LABELS target TIMEOUT 120)
    endif()
    # The footprint report; a footprint.py without --image falls back to its map and ELF
    # options, and a failing report never fails the build.
    if(PLC_FOOTPRINT_TOOL)
      find_program(PLC_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
      set(report ${CMAKE_CURRENT_BINARY_DIR}/${name}.footprint.txt)
      set(fp "${PLC_PYTHON3} ${PLC_FOOTPRINT_TOOL}")
      set(dir ${CMAKE_CURRENT_BINARY_DIR})
      add_custom_command(TARGET ${elf} POST_BUILD
        COMMAND sh -c "${fp} --build ${dir} --image ${name} > ${report} 2>/dev/null || ${fp} --build ${dir} --map ${dir}/${name}.map --elf ${dir}/${name}.elf > ${report} 2>&1 || true"
        VERBATIM)
    endif()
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
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DIMAGE=$<TARGET_FILE:${name}>
              -P ${PLC_IMAGE_CMAKE_DIR}/plc_image_manifest.cmake
      VERBATIM)
  endif()
endfunction()
