// plc-host: runs a native PLC image on a PC, in real time (default) or virtual time.
#include "app/plc_host_cli.h"

#ifndef PLC_DEFAULT_IMAGE
#define PLC_DEFAULT_IMAGE "app_image.so"
#endif

int main(int argc, char** argv) {
  return plc::host::cli::plc_host_main(argc, argv, PLC_DEFAULT_IMAGE);
}
