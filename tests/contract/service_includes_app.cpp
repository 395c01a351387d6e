// Must not compile: a service reaching up into the app that puts the host together.
#include "app/host.h"

int service_layering_violation() { return 0; }
