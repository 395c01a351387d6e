// Must compile: a source that links only the host's core sees core's own headers.
#include "core/image_access/image_access.h"
#include "core/scheduler/scheduler.h"
#include "core/service.h"

int core_layering_control() { return 0; }
