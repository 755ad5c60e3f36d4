#include "toolkit/controls/label.h"

#include "toolkit/controls/control_support.h"
#include "toolkit/dialog/input_dialog.h"
#include "toolkit/host/host_timers.h"
#include "toolkit/text/text_fit.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget_kind.h"
#include "toolkit/widget/widget_paint.h"
#include "toolkit/widget/widget_walk.h"

#include "base/memory/pool.h"
#include "base/trace/trace.h"

#include <algorithm>
#include <cstring>

namespace {

Label* as_label(Widget* widget)
{
    bool kind = widget && (widget->type == WIDGET_LABEL || widget->type == WIDGET_EDIT_BOX);
    return kind ? reinterpret_cast<Label*>(widget) : nullptr;
}

const Label* as_label(const Widget* widget)
{
    return as_label(const_cast<Widget*>(widget));
}

EditBox* as_edit(Widget* widget)
{
    return widget && widget->type == WIDGET_EDIT_BOX ? reinterpret_cast<EditBox*>(widget)
                                                     : nullptr;
}

int32_t on_destroy(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    if (Label* label = as_label(widget))
        control_text_free(&label->text);
    return 0;
}

int32_t on_focus_gained(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    if (widget->focused && ui_start_timer(widget, LABEL_MARQUEE_TIMER, LABEL_MARQUEE_MS) != TK_OK)
        KV_TRACE(TRACE_UI, "label %d: no marquee timer", widget->id);
    return 0;
}

// The marquee stops with the focus and the text shows from its start again.
int32_t on_focus_lost(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    Label* label = as_label(widget);
    if (!label)
        return 0;
    (void)ui_stop_timer(widget, LABEL_MARQUEE_TIMER);  // not running is as good as stopped
    label->marquee_rest = 0;
    if (label->marquee_offset != 0) {
        label->marquee_offset = 0;
        (void)ui_widget_invalidate(widget);  // a hidden label has nothing to repaint
    }
    return 0;
}

// The text's width in the label's font; 0 when it cannot be measured (an empty rest).
int32_t text_width(const Widget* widget, const char* text)
{
    Size size{};
    return ui_measure_text_default(widget->font, text, &size) == TK_OK ? size.width : 0;
}

// Bytes the marquee skips from at: about two, never half a GBK character (two single bytes, one
// double-byte character, or a single byte and the character after it).
int32_t marquee_step(const char* text, int32_t at)
{
    int32_t skipped = 0;
    while (skipped < 2) {
        int32_t bytes = control_gbk_char_bytes(text, size_t(at + skipped));
        if (bytes == 0)
            break;
        skipped += bytes;
    }
    return skipped;
}

int32_t on_marquee(Widget* widget, int32_t, uintptr_t param, int32_t*)
{
    Label* label = as_label(widget);
    if (!label || param != uintptr_t(LABEL_MARQUEE_TIMER))
        return 1;
    const char* text = label->text;
    if (!text || (!*text && !widget->focused)) {
        label->marquee_offset = 0;
        label->marquee_rest = 0;
        (void)ui_stop_timer(widget, LABEL_MARQUEE_TIMER);  // not running is as good as stopped
        (void)ui_widget_invalidate(widget);  // a hidden label has nothing to repaint
        return 0;
    }
    if (text_width(widget, text) < widget->width)
        return 0;
    int32_t offset = std::min(label->marquee_offset, control_text_length(text));
    // At the start the text shows as its cut shortens it, what identifies it, for a while.
    if (offset == 0 && label->marquee_rest < LABEL_MARQUEE_REST) {
        ++label->marquee_rest;
        return 0;
    }
    if (text_width(widget, text + offset) + LABEL_MARQUEE_GAP > widget->width) {
        label->marquee_offset = offset + marquee_step(text, offset);
    } else {
        label->marquee_offset = 0;
        label->marquee_rest = 0;
    }
    (void)ui_widget_invalidate(widget);  // a hidden label has nothing to repaint
    return 0;
}

// Background, frame and sunken frame of labels and edit boxes.
void paint_frame(Widget* widget, Image* image)
{
    int32_t w = widget->width;
    int32_t h = widget->height;
    Rect all{0, 0, w, h};
    // Painting has no one to report to: a shape the primitives refuse is simply not drawn.
    if (!(widget->style & WIDGET_STYLE_NO_BACKGROUND))
        (void)paint_box(image, &all, widget->bg_color, widget->text_color);
    if (widget->style & WIDGET_STYLE_SUNKEN)
        (void)paint_sunken_frame(image, &all);
}

Rect text_rect(const Widget* widget)
{
    return Rect{2, 2, widget->width - 2, widget->height - 2};
}

// The room for a marquee's step: an ellipsis and as much of the rest as a label could show.
constexpr size_t kStepRoom = 1024;

void paint(Widget* widget, Image* image, const Rect*)
{
    const Label* label = as_label(widget);
    if (!label || !widget->shown)
        return;
    paint_frame(widget, image);
    if (!label->text)
        return;
    int32_t offset = std::min(label->marquee_offset, control_text_length(label->text));
    Rect r = text_rect(widget);
    if (offset <= 0) {
        (void)paint_text_cut(widget, image, &r, label->text, widget->text_color, TEXT_ALIGN_LEFT, label->cut);
        return;
    }
    // A step of the marquee: the rest after an ellipsis, whole characters of it.
    char step[kStepRoom] = "\xA1\xAD";
    const char* rest = label->text + offset;
    size_t keep = control_gbk_cut(rest, sizeof step - 3);
    std::memcpy(step + 2, rest, keep);
    step[2 + keep] = '\0';
    (void)paint_text(widget, image, &r, step, widget->text_color, TEXT_ALIGN_LEFT);
}

// A masked edit box: one '*' per byte of the text.
void paint_masked(Widget* widget, Image* image, const Rect*)
{
    const Label* label = as_label(widget);
    if (!label || !widget->shown)
        return;
    paint_frame(widget, image);
    int32_t n = control_text_length(label->text);
    if (n <= 0)
        return;
    char local[128];
    char* stars = n < int32_t(sizeof local) ? local : static_cast<char*>(tk_pool_take(size_t(n) + 1));
    if (!stars)
        return;
    std::memset(stars, '*', size_t(n));
    stars[n] = '\0';
    Rect r = text_rect(widget);
    (void)paint_text(widget, image, &r, stars, widget->text_color, TEXT_ALIGN_LEFT);
    if (stars != local)
        (void)ui_pool_free(stars);
}

// A label and an edit box marquee a text too wide while focused; a masked box shows stars and
// has no marquee (it would step through the stars).
const KindHandler kMarqueeHandlers[] = {
    {UI_MSG_DESTROY, on_destroy, 1},
    {UI_MSG_FOCUS_GAINED, on_focus_gained, 1},
    {UI_MSG_FOCUS_LOST, on_focus_lost, 1},
    {UI_MSG_TIMER, on_marquee, 0},
};

const KindHandler kMaskedHandlers[] = {
    {UI_MSG_DESTROY, on_destroy, 1},
};

const WidgetClass kLabelClass = {
    "label",           // name
    WIDGET_LABEL,      // type
    paint,             // paint: the text cut to fit, or the marquee's step
    nullptr,           // callbacks
    kMarqueeHandlers,  // handlers: the text freed, the marquee with the focus
    {},                // bindings
    {},                // key_messages
};

const WidgetClass kEditClass = {
    "edit box",        // name
    WIDGET_EDIT_BOX,   // type
    paint,             // paint: as a label's
    nullptr,           // callbacks
    kMarqueeHandlers,  // handlers: as a label's
    {},                // bindings: the application opens the input dialog
    {},                // key_messages
};

const WidgetClass kMaskedEditClass = {
    "masked edit box",  // name
    WIDGET_EDIT_BOX,    // type
    paint_masked,       // paint: one star per byte
    nullptr,            // callbacks
    kMaskedHandlers,    // handlers: the text freed
    {},                 // bindings
    {},                 // key_messages
};

// A copy of text (null: none), cut at its end, the marquee at rest.
int32_t setup_label(Label* label, const char* text)
{
    label->cut = TEXT_CUT_END;
    return control_text_set(&label->text, text);
}

int32_t setup_edit(EditBox* edit, const char* text, int32_t input_type)
{
    edit->max_length = -1;
    edit->input_type = input_type;
    return setup_label(&edit->label, text);
}

void send(Widget* widget, int32_t id, uintptr_t param)
{
    widget_send(widget, id, param);
}

}  // namespace

// ---- Labels -------------------------------------------------------------------------------------

Widget* ui_label_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                        uint32_t style, const char* text)
{
    Label* label =
        widget_kind_create(&kLabelClass, setup_label, id, parent, rect, shown, style, text);
    return label ? &label->head : nullptr;
}

int32_t ui_label_set_text(Widget* widget, const char* text)
{
    Label* label = as_label(widget);
    if (!label || !text)
        return TK_NOT_DONE;
    if (int32_t rc = control_text_set(&label->text, text); rc != TK_OK)
        return rc;
    label->marquee_offset = 0;
    label->marquee_rest = 0;
    return TK_OK;
}

int32_t ui_label_set_cut(Widget* widget, int32_t cut)
{
    Label* label = as_label(widget);
    if (!label)
        return TK_NOT_DONE;
    label->cut = cut;
    return TK_OK;
}

int32_t ui_label_get_text(const Widget* widget, char* out, int32_t n)
{
    const Label* label = as_label(widget);
    if (!label || !out)
        return TK_NOT_DONE;
    int32_t length = std::max(control_text_length(label->text), 0);
    std::memcpy(out, label->text ? label->text : "", size_t(std::clamp(n, 0, length)));
    return TK_OK;
}

int32_t ui_label_text_length(const Widget* widget)
{
    const Label* label = as_label(widget);
    if (!label)
        return -1;
    return label->text ? control_text_length(label->text) : 0;
}

int32_t ui_label_marquee_offset(const Widget* widget)
{
    const Label* label = as_label(widget);
    return label ? label->marquee_offset : 0;
}

// ---- Edit boxes ---------------------------------------------------------------------------------

Widget* ui_edit_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                       uint32_t style, const char* text, int32_t input_type)
{
    const WidgetClass* cls = input_type == EDIT_INPUT_MASKED ? &kMaskedEditClass : &kEditClass;
    EditBox* edit =
        widget_kind_create(cls, setup_edit, id, parent, rect, shown, style, text, input_type);
    return edit ? &edit->label.head : nullptr;
}

int32_t ui_edit_set_text(Widget* edit, const char* text)
{
    return as_edit(edit) ? ui_label_set_text(edit, text) : TK_NOT_DONE;
}

int32_t ui_edit_get_text(const Widget* edit, char* out, int32_t n)
{
    return as_edit(const_cast<Widget*>(edit)) ? ui_label_get_text(edit, out, n) : TK_NOT_DONE;
}

int32_t ui_edit_text_length(const Widget* edit)
{
    return as_edit(const_cast<Widget*>(edit)) ? ui_label_text_length(edit) : -1;
}

int32_t ui_edit_set_max_length(Widget* widget, int32_t n)
{
    EditBox* edit = as_edit(widget);
    if (!edit)
        return -1;
    edit->max_length = n;
    return TK_OK;
}

int32_t ui_edit_open_input(Widget* widget, const char* prompt)
{
    EditBox* edit = as_edit(widget);
    if (!edit)
        return TK_NOT_DONE;
    int32_t n = edit->max_length > 0 ? edit->max_length : EDIT_DEFAULT_MAX;
    auto* buffer = static_cast<char*>(tk_pool_take(size_t(n) + 1));
    if (!buffer)
        return OUT_OF_MEMORY;
    std::memset(buffer, 0, size_t(n) + 1);
    const char* text = edit->label.text ? edit->label.text : "";
    // At most n bytes of the current text, never half a character.
    int32_t length = int32_t(control_gbk_cut(text, size_t(n)));
    std::memcpy(buffer, text, size_t(length));
    uint32_t serial = widget->serial;
    send(widget, UI_MSG_EDIT_OPENING, 0);
    int32_t answer = widget_alive(serial)
                         ? input_dialog_show(buffer, &length, prompt, edit->input_type, n)
                         : INPUT_DIALOG_CANCELLED;
    int32_t result = EDIT_INPUT_CANCELLED;
    // The dialog runs the message loop: the box may be gone when it ends.
    if (!widget_alive(serial)) {
        result = answer == INPUT_DIALOG_OK ? EDIT_INPUT_TAKEN : EDIT_INPUT_CANCELLED;
    } else if (answer == INPUT_DIALOG_OK) {
        result = ui_label_set_text(widget, buffer);
        if (result == TK_OK) {
            result = EDIT_INPUT_TAKEN;
            (void)ui_widget_invalidate(widget);  // a hidden box shows the text when shown again
        }
        send(widget, UI_MSG_EDIT_CLOSED, result == EDIT_INPUT_TAKEN ? 1 : 0);
    } else {
        send(widget, UI_MSG_EDIT_CLOSED, 0);
    }
    (void)ui_pool_free(buffer);
    return result;
}
