/*
 * Makes messages, classifies them, hands them to the host and releases them. The pen, key, pair
 * and paint makers copy their data into a pool block carried in param, with ui_payload_free as the
 * completion, so finishing the message frees the block as well. A send or post takes the message
 * over: when refused, it is finished on the spot, and the caller must not use or finish it again.
 */
#include "toolkit/ui/ui_message.h"

#include "toolkit/host/event_bridge.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

#include "base/memory/pool.h"
#include "base/thread/thread.h"
#include "base/trace/trace.h"

namespace {

// A message carrying a new block; the block is freed again when the message cannot be made.
template <typename Block>
UiMessage* create_with(Widget* target, int32_t id, const Block& value)
{
    Block* block = tk_pool_new<Block>();
    if (!block)
        return nullptr;
    *block = value;
    // Until the message exists nothing else knows of the block, so a failure here has to free it
    // directly.
    UiMessage* msg = ui_msg_create(target, id, reinterpret_cast<uintptr_t>(block), ui_payload_free);
    if (!msg)
        (void)ui_pool_free(block);
    return msg;
}

}  // namespace

// On null the completion has not run, so whatever param refers to still belongs to the caller.
UiMessage* ui_msg_create(Widget* target, int32_t id, uintptr_t param, UiCompletion completion)
{
    UiMessage* msg = tk_pool_new<UiMessage>();
    if (!msg)
        return nullptr;
    ui_msg_set_target(msg, target);
    msg->id = id;
    msg->param = param;
    msg->completion = completion;
    return msg;
}

UiMessage* ui_msg_create_pen(Widget* target, int32_t id, int32_t modifier, int32_t x, int32_t y)
{
    return create_with(target, id, PenEvent{modifier, x, y, 0});
}

UiMessage* ui_msg_create_key(Widget* target, int32_t id, int32_t key, int32_t modifier)
{
    return create_with(target, id, KeyEvent{key, modifier});
}

UiMessage* ui_msg_create_pair(int32_t id, Widget* target, Size pair)
{
    return create_with(target, id, pair);
}

// A null rect and a short pool both give null; the caller cannot tell them apart.
UiMessage* ui_msg_create_paint(Widget* target, const Rect* rect)
{
    return rect ? create_with(target, UI_MSG_PAINT, *rect) : nullptr;
}

// Gives 0 when the pool is short, so test the result before putting it in a message. All four
// words are written because tk_pool_take does not clear the block.
uintptr_t ui_payload_triple(uintptr_t a, uintptr_t b, uintptr_t c)
{
    auto* block = static_cast<uintptr_t*>(tk_pool_take(4 * sizeof(uintptr_t)));
    if (!block)
        return 0;
    block[0] = a;
    block[1] = b;
    block[2] = c;
    block[3] = 0;
    return reinterpret_cast<uintptr_t>(block);
}

void ui_payload_free(uintptr_t param, int32_t)
{
    (void)ui_pool_free(reinterpret_cast<void*>(param));
}

// Pointer and serial have to change together: dispatch finds the handlers by the pointer but
// judges liveness by the serial. Assigning target alone would leave the old widget's serial in
// force.
void ui_msg_set_target(UiMessage* msg, Widget* widget)
{
    msg->target = widget;
    msg->target_serial = widget ? widget->serial : 0;
}

int32_t ui_msg_class(int32_t id)
{
    // The ranges rest on the numeric order of the ids. A new id placed inside the pen range joins
    // this class, and ui_msg_pen will then read its param as a PenEvent.
    if (id >= UI_MSG_PEN_MOVE && id <= UI_MSG_CAPTURED_MOVE)
        return UI_CLASS_PEN;
    if (id >= UI_MSG_KEY_DOWN && id <= UI_MSG_HOST_KEY_DOWN)
        return UI_CLASS_KEY;
    if (id == UI_MSG_TIMER)
        return UI_CLASS_TIMER;
    if (id == UI_MSG_PAINT)
        return UI_CLASS_PAINT;
    if (id == UI_MSG_QUIT)
        return UI_CLASS_QUIT;
    return UI_CLASS_OTHER;
}

PenEvent* ui_msg_pen(const UiMessage* msg)
{
    return msg && ui_msg_class(msg->id) == UI_CLASS_PEN ? reinterpret_cast<PenEvent*>(msg->param)
                                                        : nullptr;
}

KeyEvent* ui_msg_key(const UiMessage* msg)
{
    // The ids are named one by one instead of asking for the class: any other id within the key
    // range gets null, and its param is not taken for a KeyEvent.
    bool keyed = msg && (msg->id == UI_MSG_KEY_DOWN || msg->id == UI_MSG_KEY_UP ||
                         msg->id == UI_MSG_HOST_KEY_DOWN);
    return keyed ? reinterpret_cast<KeyEvent*>(msg->param) : nullptr;
}

void ui_msg_finish(UiMessage* msg, int32_t result)
{
    if (!msg)
        return;
    // A zero param skips the completion, whereas ui_msg_run_completion calls it even then. The
    // message record goes last, as the steps before it still read its fields.
    if (msg->completion && msg->param)
        msg->completion(msg->param, result);
    if (msg->sender_event)
        (void)vz_free_event_holder(msg->sender_event);
    (void)ui_pool_free(msg);
}

int32_t ui_msg_run_completion(UiMessage* msg, int32_t arg)
{
    if (!msg)
        return TK_NOT_DONE;
    if (msg->completion)
        msg->completion(msg->param, arg);
    // Both fields are cleared so that ui_msg_finish does not run the completion a second time on a
    // block already released.
    msg->param = 0;
    msg->completion = nullptr;
    return TK_OK;
}

int32_t ui_msg_set_completion(UiMessage* msg, uintptr_t param, UiCompletion completion)
{
    // Refuses when either field is in use, since overwriting it would lose a block that the old
    // completion was to free. After a refusal the new param is still the caller's.
    if (!msg || msg->param || msg->completion)
        return TK_NOT_DONE;
    msg->param = param;
    msg->completion = completion;
    return TK_OK;
}

// ---- Sending and posting ------------------------------------------------------------------------

int32_t ui_send_msg(UiMessage* msg)
{
    UiContext* context = ui_context();
    if (!msg || !context || !context->host || !msg->target) {
        KV_TRACE(TRACE_UI, "send of message %d refused: %s", msg ? msg->id : 0,
                 !msg ? "no message" : !msg->target ? "no target" : "no context");
        ui_msg_finish(msg, 0);
        return TK_NOT_DONE;
    }
    return host_deliver_event(msg);
}

int32_t ui_post_msg(UiMessage* msg)
{
    if (!msg)
        return TK_NOT_DONE;
    UiContext* context = ui_context();
    HostPort* host = context ? context->host : nullptr;
    // Once the post succeeds the message must not be read here any more: the UI thread may already
    // have handled and finished it.
    if (!host || host->ops->post(host, msg) != TK_OK) {
        // Nobody else will ever finish it: its parameter block is freed here.
        KV_TRACE(TRACE_UI, "post of message %d refused: %s", msg->id,
                 host ? "the host's queue is full or closed" : "no context");
        ui_msg_finish(msg, 0);
        return TK_NOT_DONE;
    }
    return TK_OK;
}

int32_t ui_deliver_msg(UiMessage* msg)
{
    if (msg && msg->target) {
        Window* window = ui_window_of(ui_widget_top_window(msg->target));
        // The thread that owns the target's top window sends directly, without the queue. A call
        // from another thread, a null target or a widget without a window goes to ui_post_msg,
        // which also answers for a null message.
        if (window && window->owner_thread == vz_get_current_thread_id())
            return ui_send_msg(msg);
    }
    return ui_post_msg(msg);
}

int32_t ui_post_quit()
{
    UiMessage* msg = ui_msg_create(nullptr, UI_MSG_QUIT, 0, nullptr);
    // Has to be posted: the message has no target, and ui_send_msg refuses those.
    return msg ? ui_post_msg(msg) : TK_NOT_DONE;
}
