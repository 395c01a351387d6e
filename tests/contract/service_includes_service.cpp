// Must not compile: a service reaching sideways into another service. Services build on core
// alone; what two services share belongs in core.
#include "services/raw/raw_service.h"

int service_layering_violation() { return 0; }
