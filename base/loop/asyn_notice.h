// Notices: how other threads reach a loop's thread. A poster takes one of 16 entries, fills it
// with (callback, data) and pushes it on the bounded notice queue; the loop's thread pops it,
// runs callback(data) and gives the entry back. A poster that finds no free entry waits on the
// table's condition; one that finds the queue full waits on its room event. Producers push under
// a lock of their own; the loop's thread pops without one.
//
// The notice table lives as long as its owner's record: a notice posted while the loop is not
// running (or while it stops) is refused, and posters waiting at the stop are released.
#pragma once

#include "base/loop/loop_status.h"
#include "base/queue/queue.h"
#include "base/thread/event.h"
#include "base/thread/lock.h"

#include <atomic>
#include <cstdint>

constexpr int32_t ASYN_NOTICE_ENTRIES = 16;

using AsynNoticeCallback = void (*)(void* data);

struct AsynNotice {
    AsynNoticeCallback callback;
    void* data;
    int32_t next_free;  // index of the next free entry, -1 at the end
};

struct AsynNotices {
    VzLock table_lock;     // guards the entries' free list and the waiters
    VzCondition entry_free;  // set when an entry comes back
    AsynNotice entries[ASYN_NOTICE_ENTRIES];
    int32_t free_head;     // -1 when every entry is taken
    VzLock push_lock;      // the producers' lock; also guards open and wake
    std::atomic<bool> open;  // accepting notices (changed under push_lock)
    Queue queue;           // AsynNotice*, reserved to 16
    VzEvent room;          // auto-reset; set after each pop
    VzEvent wake;          // set after each push: the loop's main-queue event
    bool events_made;      // entry_free and room exist (kept for the record's life)
};

// A record ready for asyn_notices_open (static storage may use this initialiser).
#define ASYN_NOTICES_INITIALIZER                                                                    \
    {VZ_LOCK_INITIALIZER, {VZ_NO_EVENT}, {}, -1, VZ_LOCK_INITIALIZER, false, {}, VZ_NO_EVENT,       \
     VZ_NO_EVENT, false}

// Starts accepting: 16 free entries, the queue (nodes from side) reserved to 16; each push sets
// wake. The condition and room event are made once and kept. 0 or the first error.
[[nodiscard]] int32_t asyn_notices_open(AsynNotices* notices, MemSide* side, VzEvent wake);
// Stops accepting, releases waiting posters and frees the queue. Notices still in it do not
// run: each one's data goes to dropped (when given, in posting order) so that its poster can be
// answered. Called on the loop's thread.
[[nodiscard]] int32_t asyn_notices_close(AsynNotices* notices, AsynNoticeCallback dropped);

// Any thread. INVALID_MSG_HANDLER for a null callback; ASYN_LOOP_NOT_RUNNING when the table is not
// open (also when it closes while the poster waits).
[[nodiscard]] int32_t asyn_notice_post(AsynNotices* notices, AsynNoticeCallback callback, void* data);
// Loop's thread: pops the oldest notice, runs it and returns its entry. *ran is 1 when one ran.
// INVALID_MEMORY when the queue held something other than one of the table's entries.
[[nodiscard]] int32_t asyn_notice_run_next(AsynNotices* notices, int32_t* ran);
