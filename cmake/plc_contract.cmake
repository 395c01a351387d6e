# plc_contract: the headers through which the host side (host/, firmware/) meets the image,
# the folder runtime/contract and nothing else. A host or firmware source that names any
# other runtime header (the block skeleton, plc_main's internals, a library unit) fails to
# compile: the boundary is enforced by the build, not by habit.
set(PLC_CONTRACT_DIR ${CMAKE_CURRENT_LIST_DIR}/../runtime/contract)
get_filename_component(PLC_CONTRACT_DIR ${PLC_CONTRACT_DIR} ABSOLUTE)
add_library(plc_contract INTERFACE)
target_include_directories(plc_contract INTERFACE ${PLC_CONTRACT_DIR})
