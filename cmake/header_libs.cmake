# Header-only libraries from Debian packages (CLI11, nlohmann-json, Boost.Asio/Beast, toml++), as one
# interface target. The cross builds cannot put /usr/include on their path (it holds the
# build machine's C library), so the trees are linked into a directory of their own.
set(PLC_HEADER_LIBS_DIR ${CMAKE_BINARY_DIR}/header_libs)
file(MAKE_DIRECTORY ${PLC_HEADER_LIBS_DIR})
foreach(probe "CLI/CLI.hpp" "nlohmann/json.hpp" "boost/asio.hpp" "toml++/toml.h")
  get_filename_component(tree ${probe} DIRECTORY)
  find_path(PLC_${tree}_ROOT ${probe} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT PLC_${tree}_ROOT)
    message(FATAL_ERROR "${probe} not found: run scripts/install-deps.sh "
                        "(libcli11-dev, nlohmann-json3-dev, libboost-dev, libtomlplusplus-dev)")
  endif()
  if(NOT EXISTS ${PLC_HEADER_LIBS_DIR}/${tree})
    file(CREATE_LINK ${PLC_${tree}_ROOT}/${tree} ${PLC_HEADER_LIBS_DIR}/${tree} SYMBOLIC)
  endif()
endforeach()
add_library(plc_header_libs INTERFACE)
target_include_directories(plc_header_libs SYSTEM INTERFACE ${PLC_HEADER_LIBS_DIR})
