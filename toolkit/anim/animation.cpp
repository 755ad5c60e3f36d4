/*
 * Moves widgets along straight lines over time, with one shared timer driving the animations of a
 * UI context. ui_anim_start_timer has to succeed first, because ui_anim_create returns null
 * without the list it installs. ui_anim_start marks an animation running and starts the timer if
 * it is idle. Each tick then goes through on_timer and ui_anim_step_all to step, and a tick that
 * ends with nothing running stops the timer.
 */
#include "toolkit/anim/animation.h"

#include "toolkit/host/host_timers.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_context.h"

#include "base/containers/list.h"
#include "base/loop/loop_status.h"
#include "base/memory/pool.h"
#include "base/trace/trace.h"

#include <algorithm>

// Owns its Animation objects: callers of ui_anim_create hold plain pointers, which anim_list_free
// invalidates.
struct AnimationList {
    List animations;  // Animation*, in creation order
    Widget* widget;   // the shared timer's widget and caller id; the timer runs only while an
    int32_t caller_id;  // animation runs
};

namespace {

AnimationList* list_of_context()
{
    UiContext* context = ui_context();
    return context ? context->animations : nullptr;
}

// Linear value at time t of d, truncated toward zero: from 10 to 20 at t = 30 of d = 70 gives (700
// + 300) / 70 = 14. d must not be zero. The arithmetic is 64-bit because the products can exceed
// 32 bits.
int32_t interpolate(int32_t start, int32_t end, int64_t t, int64_t d)
{
    int64_t v = (int64_t{start} * d + (int64_t{end} - start) * t) / d;
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

void step(Animation* a)
{
    // The serial is compared before a->widget is used, since that pointer may outlive its widget.
    if (!ui_serial_is_live(a->widget_serial)) {
        // The widget is gone: nothing left to move.
        a->state = ANIM_STOPPED;
        a->elapsed = 0;
        return;
    }
    int64_t t = a->elapsed;
    int64_t d = a->duration;
    a->x = interpolate(a->start_x, a->end_x, t, d);
    a->y = interpolate(a->start_y, a->end_y, t, d);
    // Only the position is applied to the widget below; the right and bottom edges and alpha are
    // just recorded in the animation.
    a->right = a->x + interpolate(a->start_width, a->end_width, t, d);
    a->bottom = a->y + interpolate(a->start_height, a->end_height, t, d);
    a->alpha = interpolate(a->start_alpha, a->end_alpha, t, d);
    (void)ui_widget_move(a->widget, Point{a->x, a->y});  // the widget is live: the move applies
    a->elapsed += ANIM_STEP_MS;
    if (a->elapsed > a->duration) {
        // The end position is shown before stopping. With a step of 30 and a duration of 70, t
        // runs 0, 30, 60, then is cut from 90 to 70; the step at t = 70 stops and rewinds to 0,
        // ready for another start.
        if (t == d) {
            a->state = ANIM_STOPPED;
            a->elapsed = 0;
        } else {
            a->elapsed = a->duration;
        }
    }
}

int32_t on_timer(Widget*, int32_t, uintptr_t, int32_t*)
{
    ui_anim_step_all();
    return 0;
}

}  // namespace

int32_t ui_anim_start_timer(Widget* widget, int32_t caller_id)
{
    UiContext* context = ui_context();
    if (!context || !widget)
        return TK_NOT_DONE;
    if (context->animations)
        return ALREADY_QV_INIT;
    auto* list = tk_pool_new<AnimationList>();
    if (!list)
        return OUT_OF_MEMORY;
    (void)ui_list_init(&list->animations);
    list->widget = widget;
    list->caller_id = caller_id;
    if (int32_t rc = ui_register_handler(widget, UI_MSG_TIMER, widget, on_timer, 0); rc != TK_OK) {
        anim_list_free(list);
        return rc;
    }
    // Published only once the handler is registered, so a failed call leaves the context without a
    // list and can be repeated.
    context->animations = list;
    return TK_OK;
}

Animation* ui_anim_create(Widget* widget, int32_t duration, int32_t start_x, int32_t start_y,
                          int32_t start_width, int32_t start_height, int32_t start_alpha,
                          int32_t end_x, int32_t end_y, int32_t end_width, int32_t end_height,
                          int32_t end_alpha)
{
    AnimationList* list = list_of_context();
    if (!list || !widget)
        return nullptr;
    auto* a = tk_pool_new<Animation>();
    if (!a)
        return nullptr;
    *a = Animation{widget, widget->serial, 0, 0, 0, 0, 255,
                   start_x, start_y, start_width, start_height, start_alpha,
                   end_x, end_y, end_width, end_height, end_alpha,
                   ANIM_STOPPED, 0, std::max(duration, ANIM_STEP_MS)};
    // The new animation is stopped, and its duration is at least ANIM_STEP_MS, which keeps step's
    // divisor from being zero for short or negative durations.
    if (list_push_back(&list->animations, a) != 0) {
        (void)ui_pool_free(a);
        return nullptr;
    }
    return a;
}

void ui_anim_start(Animation* animation)
{
    if (!animation)
        return;
    animation->state = ANIM_RUNNING;
    AnimationList* list = list_of_context();
    // A timer id of 0 means the shared timer is idle; otherwise the new animation joins the ticks
    // already under way.
    if (list && ui_timer_id(list->widget, list->caller_id) == 0 &&
        ui_start_timer(list->widget, list->caller_id, ANIM_STEP_MS) != TK_OK)
        KV_TRACE(TRACE_UI, "animations: no timer on widget %d", list->widget->id);
}

bool ui_anim_is_active(const Animation* animation)
{
    return animation && animation->state != ANIM_STOPPED;
}

bool ui_anim_any_running()
{
    AnimationList* list = list_of_context();
    if (!list)
        return false;
    for (ListNode* n = list_first(&list->animations); n != list_end(&list->animations); n = n->next)
        if (static_cast<const Animation*>(n->data)->state == ANIM_RUNNING)
            return true;
    return false;
}

void ui_anim_step_all()
{
    AnimationList* list = list_of_context();
    if (!list)
        return;
    // Animations are only ever appended: the walk survives a handler that makes one.
    bool running = false;
    for (ListNode* n = list_first(&list->animations); n != list_end(&list->animations);
         n = n->next) {
        auto* a = static_cast<Animation*>(n->data);
        if (a->state == ANIM_RUNNING)
            step(a);
        // Read after the step, so an animation that has just finished no longer keeps the timer
        // alive.
        running = running || a->state == ANIM_RUNNING;
    }
    // Nothing left to move: the timer stops until the next start.
    if (!running)
        (void)ui_stop_timer(list->widget, list->caller_id);  // not running is as good as stopped
}

void anim_list_free(AnimationList* list)
{
    if (!list)
        return;
    // The nodes lead to the animations, so they are cleared only after this walk.
    for (ListNode* n = list_first(&list->animations); n != list_end(&list->animations);
         n = n->next)
        (void)ui_pool_free(n->data);
    list_clear(&list->animations);
    (void)ui_pool_free(list);
}
