/*
 * Keeps a widget's key rules in its key_bindings list and rewrites a key message in place by the
 * first rule that fits. A rule is identified by key message, modifier and key together, both when
 * ui_widget_bind_key replaces one and when key_bindings_fire looks one up. Records come from the
 * pool and belong to the list once pushed; the target is held as a bare pointer.
 */
#include "toolkit/window/key_binding.h"

#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"

#include "base/memory/pool.h"

int32_t ui_widget_bind_key(Widget* widget, int32_t key_message, int32_t modifier, int32_t key,
                           Widget* target, int32_t message)
{
    if (!widget)
        return TK_NOT_DONE;
    // Allocated before the list is touched, so running out of memory here leaves an existing rule
    // in force.
    auto* binding = tk_pool_new<KeyBinding>();
    if (!binding)
        return TK_NOT_DONE;
    *binding = KeyBinding{key_message, modifier, key, target, message};
    List* list = &widget->key_bindings;
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
        auto* old = static_cast<KeyBinding*>(n->data);
        // The loop ends right after the erase, so the removed node is not used to step on.
        if (old->key_message == key_message && old->modifier == modifier && old->key == key) {
            (void)list_erase(list, n);
            (void)ui_pool_free(old);
            break;
        }
    }
    if (list_push_back(list, binding) != 0) {
        (void)ui_pool_free(binding);
        return TK_NOT_DONE;
    }
    return TK_OK;
}

int32_t key_bindings_fire(Widget* widget, UiMessage* msg)
{
    const KeyEvent* key = ui_msg_key(msg);
    if (!widget || !key)
        return TK_NOT_DONE;
    List* list = &widget->key_bindings;
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
        const auto* binding = static_cast<const KeyBinding*>(n->data);
        if (binding->key_message != msg->id || binding->modifier != key->modifier ||
            binding->key != key->key)
            continue;
        ui_msg_set_target(msg, binding->target);
        msg->id = binding->message;
        // From here key must not be read again once the completion has run. If no PenEvent could
        // be allocated, the message still has its new target and id, and the result is still
        // TK_OK.
        if (ui_msg_class(binding->message) == UI_CLASS_PEN) {
            // Pen handlers read a PenEvent: the KeyEvent is freed through the message's own
            // completion and a zeroed PenEvent takes its place.
            auto* pen = tk_pool_new<PenEvent>();
            (void)ui_msg_run_completion(msg, 0);
            if (pen)
                (void)ui_msg_set_completion(msg, reinterpret_cast<uintptr_t>(pen), ui_payload_free);
        }
        return TK_OK;
    }
    return TK_NOT_DONE;
}
