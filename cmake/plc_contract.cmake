# plc_contract: the headers through which the host side (host/, firmware/) meets the image.
# They are copied into one folder of the build tree, so a host or firmware source that names
# any other runtime header (the block skeleton, plc_main's internals, a library unit) fails
# to compile: the boundary is enforced by the build, not by habit.
set(PLC_CONTRACT_DIR ${CMAKE_BINARY_DIR}/contract/include)
set(PLC_CONTRACT_HEADERS
  ${CMAKE_CURRENT_LIST_DIR}/../runtime/plc_c_compat.h
  ${CMAKE_CURRENT_LIST_DIR}/../runtime/plc_abi.h
  ${CMAKE_CURRENT_LIST_DIR}/../runtime/plc_vars.h)
file(GLOB PLC_CONTRACT_SYS_HEADERS CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/../runtime/sys_lib/sys_api_*.h)
list(APPEND PLC_CONTRACT_HEADERS ${PLC_CONTRACT_SYS_HEADERS}
     ${CMAKE_CURRENT_LIST_DIR}/../runtime/sys_lib/motion_lib_def.h)
file(REMOVE_RECURSE ${PLC_CONTRACT_DIR})
foreach(h ${PLC_CONTRACT_HEADERS})
  get_filename_component(n ${h} NAME)
  configure_file(${h} ${PLC_CONTRACT_DIR}/${n} COPYONLY)
endforeach()
add_library(plc_contract INTERFACE)
target_include_directories(plc_contract INTERFACE ${PLC_CONTRACT_DIR})
