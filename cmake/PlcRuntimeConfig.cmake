# PlcRuntime: the PLC runtime installed by `cmake --install`, for projects in their own
# directory:
#
#   find_package(PlcRuntime REQUIRED)
#   enable_testing()
#   plc_add_project(my_machine project.toml)
#
# Installed layout under the prefix: share/plc_runtime/{runtime, cmake, tools, bench,
# firmware} (sources, toolchain files, inspector, footprint report, QEMU firmware),
# bin/plcc (the project compiler, a program of the build machine in every package),
# bin/plc-host (native builds), lib/cmake/PlcRuntime (this file). Each build of
# the runtime (host, armhf, cortex-m7...) installs into a prefix of its own; a project's
# cortex-m7 build takes share/plc_runtime/cmake/cortex-m7.cmake as its toolchain file.
get_filename_component(PLC_RUNTIME_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(PLC_RUNTIME_ROOT ${PLC_RUNTIME_PREFIX}/share/plc_runtime)

if(NOT CMAKE_CXX_STANDARD)
  set(CMAKE_CXX_STANDARD 20)
  set(CMAKE_CXX_STANDARD_REQUIRED ON)
  set(CMAKE_CXX_EXTENSIONS OFF)
endif()
if(NOT CMAKE_C_STANDARD)
  set(CMAKE_C_STANDARD 11)
endif()

if(NOT TARGET plc_image_flags)
  include(${PLC_RUNTIME_ROOT}/cmake/warnings.cmake)
endif()
if(NOT TARGET plc_contract)
  include(${PLC_RUNTIME_ROOT}/cmake/plc_contract.cmake)
endif()
include(${PLC_RUNTIME_ROOT}/cmake/plc_image.cmake)
set(PLC_TOOLS_DIR ${PLC_RUNTIME_ROOT}/tools)
find_program(PLC_PLCC plcc PATHS ${PLC_RUNTIME_PREFIX}/bin NO_DEFAULT_PATH REQUIRED)
set(PLC_PLCC_DEPENDS ${PLC_PLCC})
set(PLC_FOOTPRINT_TOOL ${PLC_RUNTIME_ROOT}/bench/footprint.py)
if(PLC_BARE_METAL)
  if(NOT TARGET qemu_m7_fw)
    add_subdirectory(${PLC_RUNTIME_ROOT}/firmware/qemu-m7 ${CMAKE_BINARY_DIR}/plc_qemu_m7)
  endif()
  set(PLC_FIRMWARE_TARGET qemu_m7_fw)
else()
  find_program(PLC_HOST_PROGRAM plc-host PATHS ${PLC_RUNTIME_PREFIX}/bin NO_DEFAULT_PATH)
endif()
include(${PLC_RUNTIME_ROOT}/cmake/plc_project.cmake)
set(PlcRuntime_FOUND TRUE)
