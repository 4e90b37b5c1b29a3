// A front end that leans on a sibling front end: the layer check refuses it.
#include "cli/controls.h"
#include "effect/pins.h"
