// The engine form of SyncCall: how a public call made on the manager's thread runs its handler
// on the engine thread and waits for the answer.
//
// A call fills a block on its own stack (zeroed first): this head, then its arguments in the
// order of its parameter list. engine_call_run creates the head's auto-reset event, posts
// (handler, block) through the engine's notice queue and waits until the handler answers. The
// handler reads the arguments, then answers with engine_call_answer (result written, event set)
// and never touches the block afterwards; or the task manager keeps the block as its parked call
// and another engine-thread step answers it later.
//
// The wait never outlives the engine thread: when the thread has ended without answering (a
// notice dropped at its end), the call returns the critical error (-1 when none is recorded).
#pragma once

#include "base/thread/event.h"

#include <cstdint>

struct SyncCall;
using EngineCallHandler = void (*)(SyncCall* block);

struct SyncCall {
    VzEvent event;              // auto-reset, made for this one call
    int32_t result;             // 0 until the handler writes it
    EngineCallHandler handler;  // set by engine_call_run
};

// Caller's thread. The event's creation error, the posting error (ASYN_LOOP_NOT_RUNNING when the
// engine thread does not run), a wait error, the close error, or else the handler's result.
[[nodiscard]] int32_t engine_call_run(EngineCallHandler handler, SyncCall* block);
// Engine thread: writes the result and sets the event. The block must not be used afterwards.
void engine_call_answer(SyncCall* block, int32_t result);
