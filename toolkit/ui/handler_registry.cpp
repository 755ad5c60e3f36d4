/*
 * Finds or makes the handlers of a widget and message id in a map of maps, and runs them for a
 * message. Registration looks up each level under the registry lock, creates what is absent, and
 * on a shortage takes back what it created. Dispatch calls handlers with that lock held, yet a
 * handler can re-enter on the same thread, so the lock alone does not keep the records in place:
 * the walkers count and the retired flag do. Liveness is judged by serial numbers, because a
 * widget pointer may outlive its widget.
 */
#include "toolkit/ui/handler_registry.h"

#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget.h"

#include "base/containers/list.h"
#include "base/memory/pool.h"
#include "base/trace/trace.h"

// The records of one widget.
struct WidgetHandlers {
    Map by_id;        // message id -> List of HandlerRecord*, newest first
    int32_t walkers;  // dispatches walking these records right now
    int32_t retired;  // 1 once unregistered while walked: the last walk frees them
};

namespace {

// Frees a list with its records.
void free_list(List* list)
{
    // Just the records go in this loop. The nodes stay until list_clear, so n->next can still be
    // read after the data is freed.
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next)
        (void)ui_pool_free(n->data);
    (void)list_clear(list);
    (void)ui_pool_free(list);
}

// Does not touch registry->widgets, so the caller takes the entry out of that map or clears the
// map itself. No walk may still stand on these records.
void free_handlers(WidgetHandlers* handlers)
{
    for (SetNode* n = set_first(&handlers->by_id); n != set_end(&handlers->by_id);
         n = set_next(&handlers->by_id, n))
        free_list(static_cast<List*>(map_pair_of(n)->value));
    (void)map_clear(&handlers->by_id);
    (void)ui_pool_free(handlers);
}

// Call with the registry lock held. The status of map_find is ignored: found starts as null, and
// callers take null to mean that the widget has no records.
WidgetHandlers* find_handlers(HandlerRegistry* registry, const Widget* widget)
{
    void* found = nullptr;
    (void)map_find(&registry->widgets, reinterpret_cast<uintptr_t>(widget), &found);
    return static_cast<WidgetHandlers*>(found);
}

// The id goes through uint32_t, so a negative one is not sign-extended: -1 becomes the key
// 0xFFFFFFFF with 64-bit words too. add_list and the erase in registry_add use the same conversion
// and must change along with this one.
List* find_list(WidgetHandlers* handlers, int32_t id)
{
    void* found = nullptr;
    (void)map_find(&handlers->by_id, uintptr_t(uint32_t(id)), &found);
    return static_cast<List*>(found);
}

bool live(uint32_t serial)
{
    return ui_serial_is_live(serial);
}

// Input needs an enabled target in an enabled window (a window is disabled while a modal window
// is shown over it; the widgets in it keep their own flag).
bool enabled(Widget* target)
{
    // A target without a top window is judged by its own flag alone. Both pointers are read here,
    // so the target must be known to be live before this is called.
    Widget* window = ui_widget_top_window(target);
    return target->enabled && (!window || window->enabled);
}

// The three steps of a registration; each undone by the caller when a later one fails.
WidgetHandlers* add_handlers(HandlerRegistry* registry, Widget* widget)
{
    auto* handlers = tk_pool_new<WidgetHandlers>();
    if (!handlers)
        return nullptr;
    (void)ui_map_init(&handlers->by_id, map_compare_words);
    // The key is the widget's address, not its serial. The records must therefore be removed
    // before that memory serves another widget, or the new one would inherit the old handlers.
    MapPair pair{reinterpret_cast<uintptr_t>(widget), handlers};
    if (map_insert(&registry->widgets, &pair) != 0) {
        (void)ui_pool_free(handlers);
        return nullptr;
    }
    return handlers;
}

List* add_list(WidgetHandlers* handlers, int32_t id)
{
    auto* list = tk_pool_new<List>();
    if (!list)
        return nullptr;
    (void)ui_list_init(list);
    MapPair pair{uintptr_t(uint32_t(id)), list};
    if (map_insert(&handlers->by_id, &pair) != 0) {
        (void)ui_pool_free(list);
        return nullptr;
    }
    return list;
}

// Copies value into a pool record and inserts it before the first node, which gives the
// newest-first order: registering A and then B leaves B, A. A walk already standing on A does not
// meet B.
bool add_record(List* list, const HandlerRecord& value)
{
    auto* record = tk_pool_new<HandlerRecord>();
    if (!record)
        return false;
    *record = value;
    if (list_insert(list, record, list_first(list)) != 0) {
        (void)ui_pool_free(record);
        return false;
    }
    return true;
}

}  // namespace

HandlerRegistry* registry_create()
{
    auto* registry = tk_pool_new<HandlerRegistry>();
    if (!registry)
        return nullptr;
    registry->lock = vz_create_lock();
    if (!registry->lock) {
        (void)ui_pool_free(registry);
        return nullptr;
    }
    (void)ui_map_init(&registry->widgets, map_compare_words);
    return registry;
}

// Neither the lock nor walkers is consulted here; a dispatch still under way would go on reading
// freed records.
void registry_destroy(HandlerRegistry* registry)
{
    if (!registry)
        return;
    for (SetNode* n = set_first(&registry->widgets); n != set_end(&registry->widgets);
         n = set_next(&registry->widgets, n))
        free_handlers(static_cast<WidgetHandlers*>(map_pair_of(n)->value));
    (void)map_clear(&registry->widgets);
    (void)vz_destroy_lock(registry->lock);
    (void)ui_pool_free(registry);
}

// Duplicates are not looked for: a handler registered twice for the same pair has two records and
// can run twice for one message.
int32_t registry_add(HandlerRegistry* registry, Widget* widget, int32_t id, Widget* target,
                     UiHandler handler, int32_t always_call)
{
    (void)vz_enter_lock(registry->lock);
    WidgetHandlers* handlers = find_handlers(registry, widget);
    // new_handlers and new_list remember which levels this call made, so that a failure further
    // down undoes those and no others.
    bool new_handlers = handlers == nullptr;
    if (new_handlers)
        handlers = add_handlers(registry, widget);
    List* list = handlers ? find_list(handlers, id) : nullptr;
    bool new_list = handlers && list == nullptr;
    if (new_list)
        list = add_list(handlers, id);
    // The serial is copied now because the target may be destroyed before the message comes;
    // dispatch compares by this number and need not read the widget.
    HandlerRecord record{target, target ? target->serial : 0, handler, always_call};
    bool added = list && add_record(list, record);
    if (!added) {
        // Only what this call made goes: the widget's other handlers stay registered.
        if (new_list && list) {
            (void)map_erase_key(&handlers->by_id, uintptr_t(uint32_t(id)));
            // The list has already left by_id at this point. Were it still there, free_handlers
            // below would reach it and free it a second time.
            free_list(list);
        }
        if (new_handlers && handlers) {
            (void)map_erase_key(&registry->widgets, reinterpret_cast<uintptr_t>(widget));
            free_handlers(handlers);
        }
        KV_TRACE(TRACE_UI, "widget %u: no memory to register a handler of message %d",
                 widget->serial, id);
    }
    (void)vz_leave_lock(registry->lock);
    return added ? TK_OK : TK_NOT_DONE;
}

void registry_remove_widget(HandlerRegistry* registry, Widget* widget)
{
    (void)vz_enter_lock(registry->lock);
    SetNode* node = nullptr;
    (void)map_find_node(&registry->widgets, reinterpret_cast<uintptr_t>(widget), &node);
    if (node != set_end(&registry->widgets)) {
        // Read before map_erase, which takes the pair away with its node.
        auto* handlers = static_cast<WidgetHandlers*>(map_pair_of(node)->value);
        (void)map_erase(&registry->widgets, node);
        // A count above zero means that a handler called by ui_dispatch_msg led here. The records
        // are already out of the map, so later lookups miss them and a new registration starts a
        // fresh WidgetHandlers, while the walk frees the old one at its end.
        if (handlers->walkers > 0)
            handlers->retired = 1;
        else
            free_handlers(handlers);
    }
    (void)vz_leave_lock(registry->lock);
}

// Counts records whose own target has since been destroyed as well; dispatch skips those but
// leaves them in the list.
int32_t registry_count(HandlerRegistry* registry, Widget* widget, int32_t id)
{
    (void)vz_enter_lock(registry->lock);
    WidgetHandlers* handlers = find_handlers(registry, widget);
    List* list = handlers ? find_list(handlers, id) : nullptr;
    int32_t count = list ? int32_t(list_size(list)) : 0;
    (void)vz_leave_lock(registry->lock);
    return count;
}

int32_t registry_widget_count(HandlerRegistry* registry, Widget* widget)
{
    (void)vz_enter_lock(registry->lock);
    int32_t count = 0;
    if (WidgetHandlers* handlers = find_handlers(registry, widget))
        for (SetNode* n = set_first(&handlers->by_id); n != set_end(&handlers->by_id);
             n = set_next(&handlers->by_id, n))
            count += int32_t(list_size(static_cast<List*>(map_pair_of(n)->value)));
    (void)vz_leave_lock(registry->lock);
    return count;
}

int32_t ui_register_handler(Widget* widget, int32_t id, Widget* target, UiHandler handler,
                            int32_t always_call)
{
    UiContext* context = ui_context();
    // A null target is accepted: dispatch then calls the handler with the message's own target.
    if (!widget || !handler || !context)
        return TK_NOT_DONE;
    return registry_add(context->registry, widget, id, target, handler, always_call);
}

int32_t ui_unregister_widget(Widget* widget)
{
    UiContext* context = ui_context();
    if (!widget || !context)
        return TK_NOT_DONE;
    registry_remove_widget(context->registry, widget);
    // Also the answer when the widget had no records.
    return TK_OK;
}

int32_t ui_dispatch_msg(HandlerRegistry* registry, UiMessage* msg)
{
    if (!registry || !msg)
        return TK_NOT_DONE;
    int32_t kind = ui_msg_class(msg->id);
    bool input = kind == UI_CLASS_PEN || kind == UI_CLASS_KEY;
    uint32_t serial = msg->target_serial;
    // The order of the tests matters: enabled reads the widget, so the serial has to prove it live
    // first. The event is signalled on this path too, since a waiting sender would otherwise not
    // be woken.
    if (input && (!msg->target || !live(serial) || !enabled(msg->target))) {
        (void)vz_signal_event_holder(msg->sender_event);
        return TK_OK;
    }
    (void)vz_enter_lock(registry->lock);
    WidgetHandlers* handlers = msg->target ? find_handlers(registry, msg->target) : nullptr;
    List* list = handlers ? find_list(handlers, msg->id) : nullptr;
    if (list) {
        // The records stay in place while walkers is up: a handler may add records (at the
        // front) or retire them all, never free the node the walk stands on.
        ++handlers->walkers;
        int32_t handled = 0;
        for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
            // Checked again before each record, as the handler just run may have destroyed the
            // widget or unregistered its records.
            if (handlers->retired || !live(serial))
                break;
            auto* record = static_cast<HandlerRecord*>(n->data);
            // With A, B and C in list order, where A sets handled and only C is always-call, A and
            // C run and B is passed over. The message's result is then C's, since each call
            // overwrites it. All share one handled variable, so a later handler can also clear it.
            if (!record->handler || (handled && !record->always_call))
                continue;
            Widget* target = record->target ? record->target : msg->target;
            if (!live(record->target ? record->target_serial : serial))
                continue;
            msg->result = record->handler(target, msg->id, msg->param, &handled);
        }
        // Dispatches can nest: a handler that sends to the same widget raises walkers to 2, and
        // the inner call lowers it to 1 and frees nothing. The outer call reaches 0 and frees the
        // records if they were retired.
        if (--handlers->walkers == 0 && handlers->retired)
            free_handlers(handlers);
    }
    (void)vz_leave_lock(registry->lock);
    (void)vz_signal_event_holder(msg->sender_event);
    return TK_OK;
}
