#include "base/queue/event_queue.h"

namespace {

void pop_with_reset(EventQueue* q, void** out, void (*pop)(Queue*, void**))
{
    *out = nullptr;
    if (queue_count(&q->queue) > 0) {
        pop(&q->queue, out);
        return;
    }
    if (q->signalled.load(std::memory_order_acquire) != 0) {
        // Reset first, then allow the next push to set it again: a push in between finds the
        // flag still up and leaves the event alone, and the exchange makes its item visible to
        // the look below.
        vz_reset_event_handle(q->event);
        q->signalled.exchange(0, std::memory_order_acq_rel);
    }
    // An item pushed after the look above but before the reset would sit with the event clear.
    pop(&q->queue, out);
}

// The event after a push: set unless a push set it since the consumer's last reset.
int32_t signal(EventQueue* q)
{
    if (q->signalled.exchange(1, std::memory_order_acq_rel) != 0)
        return 0;
    int32_t rc = vz_set_event_handle(q->event);
    if (rc != 0)
        q->signalled.store(0);
    return rc;
}

}  // namespace

int32_t event_queue_init_on(EventQueue* q, uint16_t n, MemSide* side)
{
    q->event = VZ_NO_EVENT;
    q->event_copy = VZ_NO_EVENT;
    q->signalled.store(0);
    int32_t rc = queue_init_on(&q->queue, n, side);
    if (rc != 0)
        return rc;
    rc = vz_create_manual_event(&q->event, &q->event_copy);
    if (rc != 0)
        queue_uninit(&q->queue);
    return rc;
}

int32_t event_queue_init(EventQueue* q, uint16_t n)
{
    return event_queue_init_on(q, n, mem_engine_side());
}

int32_t ui_event_queue_init(EventQueue* q, uint16_t n)
{
    return event_queue_init_on(q, n, mem_ui_side());
}

int32_t event_queue_push(EventQueue* q, void* item)
{
    int32_t rc = queue_push_grow(&q->queue, item);
    if (rc != 0)
        return rc;
    return signal(q);
}

int32_t event_queue_push_bounded(EventQueue* q, void* item)
{
    int32_t rc = queue_push(&q->queue, item);
    if (rc != 0)
        return rc;
    return signal(q);
}

void event_queue_pop(EventQueue* q, void** out)
{
    pop_with_reset(q, out, queue_pop);
}

void event_queue_pop_keep(EventQueue* q, void** out)
{
    pop_with_reset(q, out, queue_pop_keep);
}

void event_queue_reset_stale(EventQueue* q)
{
    if (q->signalled.load(std::memory_order_acquire) == 0)
        vz_reset_event_handle(q->event);
}

void event_queue_uninit(EventQueue* q)
{
    vz_close_event(&q->event);
    q->event_copy = VZ_NO_EVENT;
    queue_uninit(&q->queue);
}
