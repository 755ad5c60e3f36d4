// How a public call made on another thread runs its handler on the manager thread and waits for
// the answer.
//
// The caller fills a block on its own stack: this head, then whatever the handler needs.
// mgr_call makes the head's auto-reset event, queues the block (mgr_post_call) and waits; on the
// manager thread the handler reads the block, does its work and returns the result, which is
// written into the block before its event is set. The handler never keeps the block.
//
// Only one call may be outstanding: a second one, from any thread, answers QVM_BUSY at
// once and is not queued. A handler must not make a qvm_ call itself (it would find the busy
// call set).
//
// Every queued call is answered exactly once: by its handler, or, when the manager thread ends
// before it ran, with the manager's fatal error (QVM_NOT_STARTED after a normal stop). A
// caller therefore never waits for a thread that has gone.
#pragma once

#include "base/thread/event.h"

#include <cstdint>
#include <type_traits>

struct MgrCall;
// Manager thread: the call's work; its result is the call's result.
using MgrCallHandler = int32_t (*)(MgrCall* block);

struct MgrCall {
    VzEvent event;           // auto-reset, made for this one call
    int32_t result;          // written before the event is set
    MgrCallHandler handler;  // set by mgr_call
};

// Caller's thread. QVM_BUSY while another call is outstanding; the event's creation error; the
// fatal error (else -1) when the manager thread does not take calls; otherwise the handler's
// result.
[[nodiscard]] int32_t mgr_call(MgrCallHandler handler, MgrCall* block);
// Manager thread: writes the result and sets the event (the block must not be used afterwards).
void mgr_call_answer(MgrCall* block, int32_t result);
// The block of the outstanding call, null when none.
const MgrCall* mgr_busy_call();

// A call whose work is a function object run on the manager thread (it may refer to the caller's
// locals: the caller waits until it has run or the call was answered without running).
template <typename Work>
[[nodiscard]] int32_t mgr_call_fn(Work&& work)
{
    using W = std::remove_reference_t<Work>;
    struct Block {
        MgrCall head;
        W* work;
    };
    Block block{};
    block.work = &work;
    static_assert(std::is_standard_layout_v<Block>, "the head must lie at the block's start");
    return mgr_call([](MgrCall* head) -> int32_t { return (*reinterpret_cast<Block*>(head)->work)(); },
                    &block.head);
}
