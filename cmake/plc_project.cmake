# plc_add_project(<name> <description> [NO_HOST_RUN] [HOST_ARGS <plc-host run options...>]
#                 [QEMU_CYCLES <n>] [QEMU_READ <names...>] [NO_QEMU [<reason>]] [UNITS <n>])
#
# Generates the project that <description> (a project.toml) declares into the build tree at
# build time (plcc build), links it with the runtime into image <name> (see
# plc_add_image) and writes <name>.vars.json beside the image. The Structured Text blocks,
# functions and programs are spread over UNITS generated units (default PLC_ST_UNITS, 0),
# st_unit_<k>.cpp, by a hash of their names: plcc rewrites only the units whose text changed,
# so an edit of one POU's body recompiles one unit (UNITS 0, the default: all in
# configuration.cpp and st_pous.h, where calls between POUs inline). Tests, labelled by build:
#   native:    <name>.plc_host   plc-host runs the image for 10 cycles in virtual time
#                                (left out with NO_HOST_RUN, for images needing host names
#                                plc-host does not offer)
#   cortex-m7: <name>.qemu   the QEMU board starts the image and runs its tasks for
#                            QEMU_CYCLES cycles (default 10), reading every variable and the
#                            QEMU_READ tags (left out with NO_QEMU, for images the board
#                            cannot run; configure prints the reason)
# besides the inspector test and the footprint report that plc_add_image adds.
#
# Needs PLC_RUNTIME_DIR and plc_add_image (plc_image.cmake), PLC_PLCC (the project compiler:
# a target or a file) and PLC_PLCC_DEPENDS (what a generation depends on), PLC_TOOLS_DIR
# (the inspector); PLC_FIRMWARE_TARGET names the QEMU firmware and PLC_HOST_PROGRAM
# plc-host, when they exist.
find_program(PLC_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(PLC_ST_UNITS 0 CACHE STRING "Generated units of a project's Structured Text POUs")

function(plc_add_project name description)
  cmake_parse_arguments(A "NO_HOST_RUN" "QEMU_CYCLES;NO_QEMU;UNITS" "QEMU_READ;HOST_ARGS" ${ARGN})
  if(NOT DEFINED A_UNITS)
    set(A_UNITS ${PLC_ST_UNITS})
  endif()
  if(NOT A_NO_QEMU AND "NO_QEMU" IN_LIST A_KEYWORDS_MISSING_VALUES)
    set(A_NO_QEMU "NO_QEMU given")
  endif()
  get_filename_component(desc ${description} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${name}_generated)
  set(stamp ${gen}/generated.stamp)
  set(files ${gen}/configuration.cpp ${gen}/configuration.h ${gen}/pous.inc
            ${gen}/plc_vars.inc ${gen}/mem_def.h ${gen}/${name}.vars.json)
  set(units)
  if(A_UNITS GREATER 0)
    math(EXPR last "${A_UNITS} - 1")
    foreach(k RANGE ${last})
      list(APPEND units ${gen}/st_unit_${k}.cpp)
    endforeach()
  endif()
  # plcc rewrites only files whose text changed, so an unchanged description
  # recompiles nothing; the stamp records that it ran.
  add_custom_command(OUTPUT ${stamp}
    BYPRODUCTS ${files} ${units} ${CMAKE_CURRENT_BINARY_DIR}/${name}.vars.json
    COMMAND ${PLC_PLCC} build ${desc} -o ${gen} --image ${name} --units ${A_UNITS}
            --depfile ${gen}/generated.d --depfile-target ${stamp}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${gen}/${name}.vars.json
            ${CMAKE_CURRENT_BINARY_DIR}/${name}.vars.json
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${desc} ${PLC_PLCC_DEPENDS}
    DEPFILE ${gen}/generated.d
    COMMENT "Generating project ${name} from ${description}"
    VERBATIM)
  plc_add_image(${name} PROJECT_DIR ${gen} SOURCES ${gen}/configuration.cpp ${units})
  target_sources(${name}_objs PRIVATE ${stamp})
  add_custom_target(${name}_generate DEPENDS ${stamp})
  add_dependencies(${name}_objs ${name}_generate)

  if(NOT A_QEMU_CYCLES)
    set(A_QEMU_CYCLES 10)
  endif()
  if(PLC_BARE_METAL)
    set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
    if(A_NO_QEMU)
      message(STATUS "plc_add_project(${name}): no QEMU test: ${A_NO_QEMU}")
    elseif(PLC_FIRMWARE_TARGET AND TARGET ${PLC_FIRMWARE_TARGET})
      find_program(PLC_QEMU_SYSTEM_ARM qemu-system-arm REQUIRED)
      set(semihosting enable=on,target=native,arg=fw,arg=run,arg=${A_QEMU_CYCLES},arg=all)
      foreach(tag ${A_QEMU_READ})
        string(APPEND semihosting ",arg=${tag}")
      endforeach()
      add_test(NAME ${name}.qemu
               COMMAND ${PLC_QEMU_SYSTEM_ARM} -M mps2-an500 -nographic -monitor none
                       -serial none -semihosting-config ${semihosting}
                       -kernel $<TARGET_FILE:${PLC_FIRMWARE_TARGET}>
                       -device loader,file=${bin},addr=0x60200000)
      set_tests_properties(${name}.qemu PROPERTIES LABELS target TIMEOUT 60
        FAIL_REGULAR_EXPRESSION "(^|\n)FAIL")
    endif()
  elseif(NOT A_NO_HOST_RUN AND PLC_HOST_PROGRAM)
    # A target name lets ctest put the cross-compiling emulator in front.
    set(host_cmd ${PLC_HOST_PROGRAM})
    if(NOT TARGET ${PLC_HOST_PROGRAM} AND CMAKE_CROSSCOMPILING_EMULATOR)
      set(host_cmd ${CMAKE_CROSSCOMPILING_EMULATOR} ${PLC_HOST_PROGRAM})
    endif()
    add_test(NAME ${name}.plc_host
             COMMAND ${host_cmd} run --image $<TARGET_FILE:${name}> --cycles 10 --virtual-time
                     ${A_HOST_ARGS})
    set_tests_properties(${name}.plc_host PROPERTIES LABELS host TIMEOUT 60)
  endif()
endfunction()
