/*
 * Links a widget's own timer ids to the numbered timers the host runs. Starting a timer records a
 * slot under the lock and then has the host run its window id; an expiry comes back with that id,
 * is looked up, and is delivered at once as a message to the widget. The table is reached through
 * the current UiContext, and host operations and message delivery happen outside the lock.
 */
#include "toolkit/host/host_timers.h"

#include "toolkit/host/event_bridge.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"

#include "base/containers/list.h"
#include "base/memory/pool.h"
#include "base/thread/lock.h"

struct TimerSlot {
    Widget* widget;
    uint32_t serial;       // the widget's, so an expiry never reaches a successor at its address
    int32_t caller_id;
    uint32_t window_id;    // 1 and up, unique
};

struct TimerTable {
    VzLock* lock;
    List slots;  // TimerSlot*, by increasing window id
};

namespace {

TimerSlot* slot_of(ListNode* node)
{
    return static_cast<TimerSlot*>(node->data);
}

TimerTable* table()
{
    UiContext* context = ui_context();
    return context ? context->timers : nullptr;
}

// Callers hold the lock and use the node only while they do, since another call may erase it
// afterwards.
ListNode* find(TimerTable* t, const Widget* widget, int32_t caller_id)
{
    for (ListNode* n = list_first(&t->slots); n != list_end(&t->slots); n = n->next)
        if (slot_of(n)->widget == widget && slot_of(n)->caller_id == caller_id)
            return n;
    return nullptr;
}

// A new slot with the smallest free window id, in its place; 0 when memory is short.
uint32_t add_slot(TimerTable* t, Widget* widget, int32_t caller_id)
{
    auto* slot = tk_pool_new<TimerSlot>();
    if (!slot)
        return 0;
    // The list is sorted by window id, so the first slot whose id differs from the running count
    // marks a gap. Ids 1, 2, 4 give 3, inserted before 4; ids 1, 2, 3 give 4 at the end.
    uint32_t id = 1;
    ListNode* before = list_end(&t->slots);
    for (ListNode* n = list_first(&t->slots); n != list_end(&t->slots); n = n->next, ++id)
        if (slot_of(n)->window_id != id) {
            before = n;
            break;
        }
    *slot = TimerSlot{widget, widget->serial, caller_id, id};
    if (list_insert(&t->slots, slot, before) != 0) {
        (void)ui_pool_free(slot);
        return 0;
    }
    return id;
}

// Takes the slot out; its window id, or 0 when there was none.
uint32_t remove_slot(TimerTable* t, const Widget* widget, int32_t caller_id)
{
    (void)vz_enter_lock(t->lock);
    ListNode* node = find(t, widget, caller_id);
    uint32_t id = 0;
    if (node) {
        TimerSlot* slot = slot_of(node);
        id = slot->window_id;
        (void)list_erase(&t->slots, node);
        (void)ui_pool_free(slot);
    }
    (void)vz_leave_lock(t->lock);
    return id;
}

}  // namespace

TimerTable* timer_table_create()
{
    auto* t = tk_pool_new<TimerTable>();
    if (!t)
        return nullptr;
    t->lock = vz_create_lock();
    if (!t->lock) {
        (void)ui_pool_free(t);
        return nullptr;
    }
    (void)ui_list_init(&t->slots);
    return t;
}

// Takes no lock, as it destroys the lock too: nothing may use the table by then. The host's own
// timers are not stopped here.
void timer_table_free(TimerTable* t)
{
    if (!t)
        return;
    for (ListNode* n = list_first(&t->slots); n != list_end(&t->slots); n = n->next)
        (void)ui_pool_free(n->data);
    (void)list_clear(&t->slots);
    (void)vz_destroy_lock(t->lock);
    (void)ui_pool_free(t);
}

int32_t ui_start_timer(Widget* widget, int32_t caller_id, uint32_t period_ms)
{
    TimerTable* t = table();
    if (!widget || !t)
        return TK_NOT_DONE;
    (void)vz_enter_lock(t->lock);
    ListNode* node = find(t, widget, caller_id);
    // A restart keeps the slot and its id, so the host restarts the same timer with the new
    // period.
    uint32_t id = node ? slot_of(node)->window_id : add_slot(t, widget, caller_id);
    (void)vz_leave_lock(t->lock);
    if (id == 0)
        return TK_NOT_DONE;
    HostPort* host = ui_context()->host;
    host->ops->set_timer(host, id, period_ms);
    return TK_OK;
}

int32_t ui_stop_timer(Widget* widget, int32_t caller_id)
{
    TimerTable* t = table();
    if (!widget || !t)
        return TK_NOT_DONE;
    // The slot goes before the host is told, so an expiry that still comes in finds no slot and is
    // dropped.
    uint32_t id = remove_slot(t, widget, caller_id);
    if (id == 0)
        return TK_NOT_DONE;
    HostPort* host = ui_context()->host;
    host->ops->kill_timer(host, id);
    return TK_OK;
}

void ui_stop_widget_timers(Widget* widget)
{
    TimerTable* t = table();
    if (!widget || !t)
        return;
    // One timer a turn: ui_stop_timer enters the lock itself and erases the node, so the search
    // lets go of the lock and starts over from the front.
    for (;;) {
        int32_t caller_id = 0;
        bool found = false;
        (void)vz_enter_lock(t->lock);
        for (ListNode* n = list_first(&t->slots); n != list_end(&t->slots); n = n->next)
            if (slot_of(n)->widget == widget) {
                caller_id = slot_of(n)->caller_id;
                found = true;
                break;
            }
        (void)vz_leave_lock(t->lock);
        if (!found || ui_stop_timer(widget, caller_id) != TK_OK)
            return;
    }
}

uint32_t ui_timer_id(Widget* widget, int32_t caller_id)
{
    TimerTable* t = table();
    if (!widget || !t)
        return 0;
    (void)vz_enter_lock(t->lock);
    ListNode* node = find(t, widget, caller_id);
    uint32_t id = node ? slot_of(node)->window_id : 0;
    (void)vz_leave_lock(t->lock);
    return id;
}

int32_t host_timer_expired(uint32_t window_timer_id)
{
    TimerTable* t = table();
    if (!t)
        return TK_NOT_DONE;
    // The slot's values are copied out and the lock left before delivery, because the widget's
    // handler may start or stop timers and so free this very slot.
    Widget* widget = nullptr;
    uint32_t serial = 0;
    int32_t caller_id = 0;
    (void)vz_enter_lock(t->lock);
    for (ListNode* n = list_first(&t->slots); n != list_end(&t->slots); n = n->next)
        if (slot_of(n)->window_id == window_timer_id) {
            widget = slot_of(n)->widget;
            serial = slot_of(n)->serial;
            caller_id = slot_of(n)->caller_id;
            break;
        }
    (void)vz_leave_lock(t->lock);
    // The serial stored in the slot is tested, not widget->serial, as the widget may already be
    // gone and its memory must not be read.
    if (!widget || !ui_serial_is_live(serial))
        return TK_NOT_DONE;
    UiMessage* msg = ui_msg_create(widget, UI_MSG_TIMER, uintptr_t(caller_id), nullptr);
    return msg ? host_deliver_event(msg) : TK_NOT_DONE;
}
