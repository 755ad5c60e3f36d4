// Widget animations: slides of a widget from one position to another over a duration, in steps
// of 100 ms driven by one widget timer that all animations share (the main window's page slides
// when the user switches tabs). The timer runs only while an animation runs: a start starts it,
// the step that leaves none running stops it. Animations are made once, started on demand and asked whether
// they still run; they stay in the user-interface context's list for the life of the context.
//
// A step at elapsed time t of duration D gives each value v = (start x D + (end - start) x t) / D
// (64-bit, the division truncating towards zero) and moves the widget to (x, y); the size and
// alpha are only kept in the record. After each step t grows by 100; past D it becomes D once
// more, so the last step lands exactly on the end values, and after the step at D the animation
// stops. So 500 ms make six steps (t = 0, 100, ..., 500) and 550 ms seven (the last at 550); a
// duration below 100 counts as 100.
//
// UI thread.
#pragma once

#include "toolkit/widget/widget.h"

#include <cstdint>

inline constexpr int32_t ANIM_STEP_MS = 100;
// States.
inline constexpr int32_t ANIM_RUNNING = 257;
inline constexpr int32_t ANIM_STOPPED = 258;

struct Animation {
    Widget* widget;          // the widget that moves
    uint32_t widget_serial;  // its serial: a widget destroyed meanwhile stops the animation
    int32_t x, y;            // last interpolated position
    int32_t right, bottom;   // last position plus the interpolated width and height
    int32_t alpha;           // last interpolated alpha (255 at creation)
    int32_t start_x, start_y, start_width, start_height, start_alpha;
    int32_t end_x, end_y, end_width, end_height, end_alpha;
    int32_t state;           // ANIM_RUNNING or ANIM_STOPPED
    int32_t elapsed;         // milliseconds since the start
    int32_t duration;        // milliseconds, at least ANIM_STEP_MS
};

struct AnimationList;

// Makes the context's animation list with its shared timer on widget (every ANIM_STEP_MS, under
// caller_id, while an animation runs); every timer message the widget gets, whatever its caller
// id, steps the running animations. TK_OK; ALREADY_QV_INIT when the list exists; OUT_OF_MEMORY;
// TK_NOT_DONE without a context or widget.
[[nodiscard]] int32_t ui_anim_start_timer(Widget* widget, int32_t caller_id);
// A stopped animation appended to the list; null without a list or when memory is short.
Animation* ui_anim_create(Widget* widget, int32_t duration, int32_t start_x, int32_t start_y,
                          int32_t start_width, int32_t start_height, int32_t start_alpha,
                          int32_t end_x, int32_t end_y, int32_t end_width, int32_t end_height,
                          int32_t end_alpha);
// Runs it (null ignored); a running animation goes on unchanged, a stopped one begins at 0. The
// shared timer starts when it was not running: the first step comes ANIM_STEP_MS later.
void ui_anim_start(Animation* animation);
bool ui_anim_is_active(const Animation* animation);
// Whether any animation of the context runs.
bool ui_anim_any_running();
// One step of every running animation, in list order (what the shared timer does).
void ui_anim_step_all();
// Frees the list and its animations (the context's teardown; null ignored).
void anim_list_free(AnimationList* list);
