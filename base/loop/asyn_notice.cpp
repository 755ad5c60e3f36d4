/*
 * Passes callbacks from other threads to a loop's thread through a fixed table of entries and a
 * bounded queue of pointers to them. A post takes an entry under table_lock, then pushes it under
 * push_lock and sets the wake event; the loop's thread pops it, runs the callback and puts the
 * entry back on the free list. Open must succeed before posts are accepted. Close flips the open
 * flag under push_lock, drains the queue and wakes posters blocked on either wait.
 */
#include "base/loop/asyn_notice.h"

#include "base/memory/memory_status.h"

namespace {

constexpr uint16_t kQueueRoom = 16;

void release_entry(AsynNotices* notices, AsynNotice* entry)
{
    vz_lock(&notices->table_lock);
    entry->callback = nullptr;
    entry->data = nullptr;
    entry->next_free = notices->free_head;
    // The free list links indices, last returned first: giving back entry 5 while the head is 2
    // sets its next_free to 2 and the head to 5.
    notices->free_head = static_cast<int32_t>(entry - notices->entries);
    vz_unlock(&notices->table_lock);
    vz_cond_signal(&notices->entry_free);
}

bool is_entry(const AsynNotices* notices, const void* p)
{
    for (const AsynNotice& entry : notices->entries) {
        if (&entry == p)
            return true;
    }
    return false;
}

}  // namespace

int32_t asyn_notices_open(AsynNotices* notices, MemSide* side, VzEvent wake)
{
    if (!notices->events_made) {
        int32_t rc = vz_cond_init(&notices->entry_free);
        if (rc != 0)
            return rc;
        rc = vz_create_event(&notices->room);
        if (rc != 0) {
            vz_cond_destroy(&notices->entry_free);
            return rc;
        }
        notices->events_made = true;
    }
    vz_lock(&notices->table_lock);
    for (int32_t i = 0; i < ASYN_NOTICE_ENTRIES; ++i) {
        notices->entries[i].callback = nullptr;
        notices->entries[i].data = nullptr;
        // Chains 0 to 1, 1 to 2 and so on; entry 15 gets -1, which ends the list.
        notices->entries[i].next_free = i + 1 < ASYN_NOTICE_ENTRIES ? i + 1 : -1;
    }
    notices->free_head = 0;
    vz_unlock(&notices->table_lock);

    vz_lock(&notices->push_lock);
    int32_t rc = queue_init_on(&notices->queue, kQueueRoom, side);
    if (rc == 0) {
        rc = queue_reserve(&notices->queue, kQueueRoom);
        if (rc != 0)
            queue_uninit(&notices->queue);
    }
    if (rc == 0) {
        notices->wake = wake;
        // Set last, once queue and wake are ready, because posters test this flag before they use
        // either.
        notices->open.store(true);
    }
    vz_unlock(&notices->push_lock);
    return rc;
}

int32_t asyn_notices_close(AsynNotices* notices, AsynNoticeCallback dropped)
{
    vz_lock(&notices->push_lock);
    if (!notices->open.load()) {
        vz_unlock(&notices->push_lock);
        return 0;
    }
    notices->open.store(false);
    notices->wake = VZ_NO_EVENT;
    // No producer pushes any more: what the queue holds is all there will be.
    void* item = nullptr;
    for (queue_pop(&notices->queue, &item); item != nullptr; queue_pop(&notices->queue, &item)) {
        if (!is_entry(notices, item))
            continue;
        auto* entry = static_cast<AsynNotice*>(item);
        if (dropped != nullptr)
            dropped(entry->data);
        // Takes table_lock while push_lock is held. Posting never holds both at once, so the two
        // orders cannot deadlock.
        release_entry(notices, entry);
    }
    queue_uninit(&notices->queue);
    vz_unlock(&notices->push_lock);
    // Waiting posters wake, see the table closed and pass the signal on.
    vz_set_event_handle(notices->room);
    vz_cond_signal(&notices->entry_free);
    return 0;
}

int32_t asyn_notice_post(AsynNotices* notices, AsynNoticeCallback callback, void* data)
{
    if (callback == nullptr)
        return INVALID_MSG_HANDLER;

    vz_lock(&notices->table_lock);
    while (notices->free_head < 0 && notices->open.load())
        (void)vz_cond_wait(&notices->entry_free, &notices->table_lock);  // the loop looks again
    if (!notices->open.load()) {
        vz_unlock(&notices->table_lock);
        vz_cond_signal(&notices->entry_free);
        return ASYN_LOOP_NOT_RUNNING;
    }
    AsynNotice* entry = &notices->entries[notices->free_head];
    notices->free_head = entry->next_free;
    entry->callback = callback;
    entry->data = data;
    entry->next_free = -1;
    vz_unlock(&notices->table_lock);

    vz_lock(&notices->push_lock);
    int32_t rc = 0;
    while (true) {
        // Tested again under push_lock on every round, as a close may have come after the entry
        // was taken or during the wait for room.
        if (!notices->open.load()) {
            rc = ASYN_LOOP_NOT_RUNNING;
            vz_set_event_handle(notices->room);
            break;
        }
        rc = queue_push(&notices->queue, entry);
        if (rc != QUEUE_NO_ROOM)
            break;
        // Close needs this lock, so it is not held while waiting. A pop that comes before the wait
        // leaves the event set, and the wait then returns at once.
        vz_unlock(&notices->push_lock);
        (void)vz_wait_event(&notices->room);  // the loop looks again
        vz_lock(&notices->push_lock);
    }
    if (rc == 0)
        vz_set_event_handle(notices->wake);
    vz_unlock(&notices->push_lock);
    // An entry that never reached the queue goes back here, since the loop's thread will not see
    // it.
    if (rc != 0)
        release_entry(notices, entry);
    return rc;
}

int32_t asyn_notice_run_next(AsynNotices* notices, int32_t* ran)
{
    *ran = 0;
    void* item = nullptr;
    queue_pop(&notices->queue, &item);
    if (item == nullptr)
        return 0;
    (void)queue_check_grow(&notices->queue);  // refused: the ring keeps its size, posters wait
    vz_set_event_handle(notices->room);
    if (!is_entry(notices, item))
        return INVALID_MEMORY;
    auto* entry = static_cast<AsynNotice*>(item);
    *ran = 1;
    entry->callback(entry->data);
    // Released only after the callback returns, so a running notice still counts against the 16
    // entries.
    release_entry(notices, entry);
    return 0;
}
