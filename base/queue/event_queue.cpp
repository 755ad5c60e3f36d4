#include "base/queue/event_queue.h"

namespace {

void pop_with_reset(EventQueue* q, void** out, void (*pop)(Queue*, void**))
{
    *out = nullptr;
    if (queue_count(&q->queue) > 0) {
        pop(&q->queue, out);
        return;
    }
    vz_reset_event_handle(q->event);
    // An item pushed after the look above but before the reset would sit with the event clear.
    pop(&q->queue, out);
}

}  // namespace

int32_t event_queue_init_on(EventQueue* q, uint16_t n, MemSide* side)
{
    q->event = VZ_NO_EVENT;
    q->event_copy = VZ_NO_EVENT;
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
    return vz_set_event_handle(q->event);
}

int32_t event_queue_push_bounded(EventQueue* q, void* item)
{
    int32_t rc = queue_push(&q->queue, item);
    if (rc != 0)
        return rc;
    return vz_set_event_handle(q->event);
}

void event_queue_pop(EventQueue* q, void** out)
{
    pop_with_reset(q, out, queue_pop);
}

void event_queue_pop_keep(EventQueue* q, void** out)
{
    pop_with_reset(q, out, queue_pop_keep);
}

void event_queue_uninit(EventQueue* q)
{
    vz_close_event(&q->event);
    q->event_copy = VZ_NO_EVENT;
    queue_uninit(&q->queue);
}
