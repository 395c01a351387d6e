// Must not compile: core reaching up into the app that puts the host together.
#include "app/host.h"

int core_layering_violation() { return 0; }
