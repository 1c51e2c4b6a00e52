// The typed value lives in the public headers; the engine includes it from here too.
#pragma once
#include "orb/ORBVariant.h"
