// The firmware's generic mode: runs any image for a number of cycles and reports its
// variables (see generic_run.cpp). The example's check list stays the default mode.
#ifndef FW_GENERIC_RUN_H
#define FW_GENERIC_RUN_H

namespace fw {

// argv: CYCLES, then "all", "#INDEX" or tag names. Returns the exit status.
int generic_run(int argc, char** argv);

}  // namespace fw

#endif
