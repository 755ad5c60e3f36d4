/*
 * Keeps a loop's periodic timers and the area it has yet to repaint. The clock belongs to the
 * caller, who passes the time in milliseconds: host_timers_wait tells how long the loop may sleep
 * before host_timers_fire has work. The list owns its pool-allocated records and must be
 * initialised before the other timer calls.
 */
#include "toolkit/host/host_loop.h"

#include "toolkit/host/host_timers.h"
#include "toolkit/toolkit_pool.h"

#include "base/memory/pool.h"

namespace {

struct HostTimer {
    uint32_t id;
    uint32_t period_ms;
    uint64_t due_ms;
};

HostTimer* timer_of(ListNode* node)
{
    return static_cast<HostTimer*>(node->data);
}

ListNode* find(HostTimerList* list, uint32_t id)
{
    for (ListNode* n = list_first(&list->timers); n != list_end(&list->timers); n = n->next)
        if (timer_of(n)->id == id)
            return n;
    return nullptr;
}

HostTimer* earliest_due(HostTimerList* list, uint64_t now_ms)
{
    HostTimer* next = nullptr;
    for (ListNode* n = list_first(&list->timers); n != list_end(&list->timers); n = n->next) {
        HostTimer* t = timer_of(n);
        if (t->due_ms <= now_ms && (!next || t->due_ms < next->due_ms))
            next = t;
    }
    return next;
}

}  // namespace

void host_timers_init(HostTimerList* list)
{
    (void)ui_list_init(&list->timers);
}

void host_timers_clear(HostTimerList* list)
{
    for (ListNode* n = list_first(&list->timers); n != list_end(&list->timers); n = n->next)
        (void)ui_pool_free(n->data);
    (void)list_clear(&list->timers);
}

void host_timers_set(HostTimerList* list, uint32_t id, uint32_t period_ms, uint64_t now_ms)
{
    // Killing first keeps one record per id; when memory then runs short, the old timer is gone as
    // well.
    host_timers_kill(list, id);
    // With a period of 0 the timer would be due again at the same now_ms, and host_timers_fire
    // would never return.
    uint32_t period = period_ms ? period_ms : 1;
    auto* timer = tk_pool_new<HostTimer>();
    if (!timer)
        return;
    *timer = HostTimer{id, period, now_ms + period};
    if (list_push_back(&list->timers, timer) != 0)
        (void)ui_pool_free(timer);
}

void host_timers_kill(HostTimerList* list, uint32_t id)
{
    if (ListNode* node = find(list, id)) {
        (void)ui_pool_free(node->data);
        (void)list_erase(&list->timers, node);
    }
}

bool host_timers_running(HostTimerList* list, uint32_t id)
{
    return find(list, id) != nullptr;
}

int64_t host_timers_wait(HostTimerList* list, uint64_t now_ms)
{
    int64_t wait = -1;
    for (ListNode* n = list_first(&list->timers); n != list_end(&list->timers); n = n->next) {
        uint64_t due = timer_of(n)->due_ms;
        // Compared before subtracting, as the unsigned difference would wrap for an overdue timer.
        // At 1000, timers due at 1250 and 990 give 250 and 0, so the wait is 0.
        int64_t left = due > now_ms ? int64_t(due - now_ms) : 0;
        if (wait < 0 || left < wait)
            wait = left;
    }
    return wait;
}

int32_t host_timers_fire(HostTimerList* list, uint64_t now_ms)
{
    int32_t fired = 0;
    // A handler may start or stop timers: the search starts again after each expiry.
    while (HostTimer* next = earliest_due(list, now_ms)) {
        // Set before the handler runs, which may kill this timer and free the record. With period
        // 100 and due 1000, a call at 1350 fires once and sets 1450.
        next->due_ms = now_ms + next->period_ms;
        ++fired;
        (void)host_timer_expired(next->id);
    }
    return fired;
}

void host_dirty_add(HostDirty* dirty, const Rect* area)
{
    if (rect_is_empty(area))
        return;
    // host_dirty_take clears only the flag, so the first area after it must replace the old
    // rectangle, not join it.
    if (dirty->any)
        (void)rect_union(&dirty->area, &dirty->area, area);
    else
        dirty->area = *area;
    dirty->any = 1;
}

Rect host_dirty_take(HostDirty* dirty)
{
    Rect area = dirty->any ? dirty->area : Rect{0, 0, 0, 0};
    dirty->any = 0;
    return area;
}
