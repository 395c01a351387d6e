// Must compile: a source that links only one service (Modbus) sees its own headers and core's.
#include "core/service.h"
#include "services/modbus/modbus_service.h"

int service_layering_control() { return 0; }
