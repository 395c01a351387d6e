// Must compile: a source that links only the host's core sees core's own headers.
#include "online/online.h"
#include "scheduler/scheduler.h"
#include "service.h"

int core_layering_control() { return 0; }
