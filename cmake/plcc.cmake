# plcc, the project compiler, for plc_add_project: PLC_PLCC (what runs) and PLC_PLCC_DEPENDS
# (what a generation depends on). Native builds build it with the tree (compiler/). A cross
# build generates its projects on the build machine, so it builds compiler/ there on its own
# with the native g++ and installs that plcc with its package: a project made with
# `plcc new` builds against an installed cross package as against a native one.
if(CMAKE_CROSSCOMPILING)
  include(ExternalProject)
  if(PLC_BARE_METAL)
    set(plcc_package cortex-m7)
  else()
    set(plcc_package host)
  endif()
  set(PLC_PLCC ${CMAKE_BINARY_DIR}/plcc-native/plcc)
  ExternalProject_Add(plcc_native
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/compiler
    BINARY_DIR ${CMAKE_BINARY_DIR}/plcc-native
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++
               -DPLCC_PACKAGE=${plcc_package}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${PLC_PLCC})
  set(PLC_PLCC_DEPENDS plcc_native ${PLC_PLCC})
  install(PROGRAMS ${PLC_PLCC} DESTINATION bin)
else()
  # The target's name: add_custom_command runs its file and depends on it.
  set(PLC_PLCC plcc)
  set(PLC_PLCC_DEPENDS plcc)
endif()
