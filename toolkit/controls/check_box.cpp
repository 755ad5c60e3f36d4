#include "toolkit/controls/check_box.h"

#include "toolkit/controls/control_support.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/window/key_binding.h"
#include "toolkit/widget/widget_paint.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr int32_t KEY_SPACE = 32;

CheckBox* as_box(Widget* widget)
{
    return widget && widget->type == WIDGET_CHECK_BOX ? reinterpret_cast<CheckBox*>(widget)
                                                      : nullptr;
}

const CheckBox* as_box(const Widget* widget)
{
    return as_box(const_cast<Widget*>(widget));
}

int32_t on_destroy(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    if (CheckBox* box = as_box(widget))
        control_text_free(&box->text);
    return 0;
}

int32_t on_click(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    if (CheckBox* box = as_box(widget)) {
        box->checked = box->checked == 1 ? 0 : 1;
        (void)ui_widget_invalidate(widget);  // a hidden box has nothing to repaint
    }
    return 0;
}

void paint(Widget* widget, Image* image, const Rect*)
{
    const CheckBox* box = as_box(widget);
    if (!box || !widget->shown)
        return;
    // Painting has no one to report to: a shape the primitives refuse is simply not drawn.
    uint32_t ink = widget->text_color;
    const PaintLine dark[] = {{2, 13, 2, 2}, {2, 2, 13, 2}};
    const PaintLine grey[] = {{13, 2, 13, 13}, {13, 13, 2, 13}};
    const PaintLine light[] = {{1, 14, 14, 14}, {14, 14, 14, 1}};
    (void)paint_lines(image, ink, dark, 2);
    (void)paint_lines(image, CHECK_BOX_GREY, grey, 2);
    (void)paint_lines(image, PAINT_LIGHT_EDGE, light, 2);
    Rect inner{3, 3, 13, 13};
    bool enabled = ui_widget_is_enabled(widget);
    (void)paint_box(image, &inner, enabled ? PAINT_LIGHT_EDGE : CHECK_BOX_GREY,
                    enabled ? CHECK_BOX_GREY : PAINT_LIGHT_EDGE);
    if (box->checked) {
        const PaintLine mark[] = {{4, 7, 7, 11},  {7, 11, 11, 4}, {11, 4, 7, 10},
                                  {7, 10, 4, 7},  {4, 7, 7, 9},   {7, 9, 11, 4}};
        (void)paint_lines(image, ink, mark, 6, 2);
    }
    if (box->text) {
        Rect text{20, 0, widget->width, widget->height};
        (void)paint_text(widget, image, &text, box->text, ink, TEXT_ALIGN_LEFT);
    }
}

}  // namespace

int32_t ui_checkbox_init(CheckBox* box, int32_t id, Widget* parent, const Rect* rect,
                         int32_t shown, uint32_t style)
{
    if (!box)
        return TK_NOT_DONE;
    Widget* head = &box->head;
    if (int32_t rc = ui_widget_init(head, id, parent, rect, shown, style, WIDGET_CHECK_BOX);
        rc != TK_OK)
        return rc;
    box->checked = 0;
    const ControlHandler handlers[] = {
        {UI_MSG_DESTROY, on_destroy, 1},
        {UI_MSG_LEFT_CLICK, on_click, 1},
    };
    if (int32_t rc = control_register(head, handlers, 2); rc != TK_OK)
        return rc;
    for (int32_t message : {UI_MSG_KEY_UP, UI_MSG_HOST_KEY_DOWN})
        if (int32_t rc = ui_widget_bind_key(head, message, 0, KEY_SPACE, head, UI_MSG_LEFT_CLICK);
            rc != TK_OK)
            return rc;
    return ui_widget_set_paint_callback(head, paint);
}

Widget* ui_checkbox_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                           uint32_t style, const char* text)
{
    auto* box = rect ? tk_pool_new<CheckBox>() : nullptr;
    if (!box)
        return nullptr;
    if (ui_checkbox_init(box, id, parent, rect, shown, style) != TK_OK ||
        control_text_set(&box->text, text) != TK_OK) {
        (void)ui_widget_destroy(&box->head);
        return nullptr;
    }
    return &box->head;
}

int32_t ui_checkbox_set_text(Widget* widget, const char* text)
{
    CheckBox* box = as_box(widget);
    if (!box)
        return TK_NOT_DONE;
    return text ? control_text_set(&box->text, text) : TK_OK;
}

int32_t ui_checkbox_get_text(const Widget* widget, char* out)
{
    const CheckBox* box = as_box(widget);
    if (!box || !box->text || !out)
        return TK_NOT_DONE;
    std::memcpy(out, box->text, std::strlen(box->text));
    return TK_OK;
}

int32_t ui_checkbox_text_length(const Widget* widget)
{
    const CheckBox* box = as_box(widget);
    return box ? control_text_length(box->text) : -1;
}

int32_t ui_checkbox_set_checked(Widget* widget, int32_t flag)
{
    CheckBox* box = as_box(widget);
    if (!box)
        return TK_NOT_DONE;
    box->checked = flag ? 1 : 0;
    return TK_OK;
}

bool ui_checkbox_is_checked(const Widget* widget)
{
    const CheckBox* box = as_box(widget);
    return box && box->checked == 1;
}
