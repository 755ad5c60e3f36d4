// The engine's start and stop: the engine thread with its init step (every engine module in a
// fixed order, the task manager last) and its exit step (the task manager first, then the
// modules in reverse order).
//
// Core modules, in start order: the codec's byte-order probe, the settings store, the range
// module, the dispatcher, the connect manager, the data modules, the file manager, the socket
// layer with the speed limiter. Task modules after them: the HTTP pipe, the P2SP task. Modules
// that the engine does not have yet join the order in their place when they come. A failing step undoes the
// steps before it in reverse order and is the start's result.
//
// When the engine thread ends with tasks left (its loop failed, or tasks could not be deleted
// before the stop), the exit step stops the device threads first and abandons the tasks, so that
// every module still goes down and a later start finds nothing left over.
#pragma once

#include "engine/engine_api.h"

#include <cstdint>

// Starts the engine thread and waits for its init step; its result.
[[nodiscard]] int32_t engine_start(const ProxyInfo* proxy);
// Stops the engine thread (the exit step runs on it) and waits until it has ended.
void engine_stop();
