// The engine's device threads (the socket thread, the two file threads and the name-lookup
// thread) as the event loop plugs them in.
#pragma once

#include "base/loop/asyn_loop.h"

extern const AsynDevices ASYN_DEVICE_THREADS;
