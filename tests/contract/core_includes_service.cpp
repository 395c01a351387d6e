// Must not compile: core reaching up into a service. Services build on core, never the
// other way round.
#include "services/modbus/modbus_service.h"

int core_layering_violation() { return 0; }
