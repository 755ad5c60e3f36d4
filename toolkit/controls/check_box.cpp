#include "toolkit/controls/check_box.h"

#include "toolkit/controls/control_support.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/widget/widget_kind.h"
#include "toolkit/widget/widget_paint.h"

#include <algorithm>
#include <cstring>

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

// The square's side: five sixths of the font's cell height (so it stands as tall as the
// text's capitals and scales with the font), at least CHECK_BOX_MIN_SIDE, at most the widget's
// height.
int32_t box_side(const Widget* widget)
{
    const FontDesc* font = widget->font;
    int32_t cell = font ? (font->height > 0 ? font->height : font->size) : CHECK_BOX_DEFAULT_FONT;
    return std::max(std::min(cell * 5 / 6, widget->height), std::min(CHECK_BOX_MIN_SIDE, widget->height));
}

void paint(Widget* widget, Image* image, const Rect*)
{
    const CheckBox* box = as_box(widget);
    if (!box || !widget->shown)
        return;
    int32_t side = box_side(widget);
    Rect square{0, (widget->height - side) / 2, side, (widget->height - side) / 2 + side};
    int32_t radius = std::max(1, side / 6);
    bool enabled = ui_widget_is_enabled(widget);
    uint32_t fill = !enabled ? CHECK_BOX_DISABLED : box->checked ? CHECK_BOX_ON : CHECK_BOX_FILL;
    uint32_t edge = !enabled ? CHECK_BOX_DISABLED_EDGE : box->checked ? CHECK_BOX_ON : CHECK_BOX_EDGE;
    // Painting has no one to report to: a shape the primitives refuse is simply not drawn.
    // The rounded primitives draw their right and bottom edges on the rect's last column and row.
    Rect drawn{square.left, square.top, square.right - 1, square.bottom - 1};
    (void)paint_round_box(image, &drawn, radius, radius, fill);
    (void)paint_round_outline(image, &drawn, radius, radius, edge);
    if (box->checked) {
        // The tick inside the square: a wide pen grows right and down, so its points stay a
        // pen's width short of the far edges.
        int32_t pen = std::max(1, side / 8);
        auto at = [&](int32_t x_sixteenths, int32_t y_sixteenths) {
            return Point{square.left + side * x_sixteenths / 16, square.top + side * y_sixteenths / 16};
        };
        Point a = at(4, 8), b = at(7, 11), c = at(12, 4);
        const PaintLine mark[] = {{a.x, a.y, b.x, b.y}, {b.x, b.y, c.x, c.y}};
        (void)paint_lines(image, enabled ? CHECK_BOX_MARK : CHECK_BOX_DISABLED_EDGE, mark, 2, pen);
    }
    if (box->text) {
        Rect text{side + std::max(4, side / 2), 0, widget->width, widget->height};
        (void)paint_text(widget, image, &text, box->text, widget->text_color, TEXT_ALIGN_LEFT);
    }
}

const KindHandler kBoxHandlers[] = {
    {UI_MSG_DESTROY, on_destroy, 1},
    {UI_MSG_LEFT_CLICK, on_click, 1},
};

const KindBinding kBoxBindings[] = {
    {0, KEY_SPACE, UI_MSG_LEFT_CLICK},
};

// The space key toggles on its release as posted (257) and on its press from the host (266).
const int32_t kBoxKeyMessages[] = {UI_MSG_KEY_UP, UI_MSG_HOST_KEY_DOWN};

const WidgetClass kCheckBoxClass = {
    "check box",       // name
    WIDGET_CHECK_BOX,  // type
    paint,             // paint: the square, its tick and the text
    nullptr,           // callbacks
    kBoxHandlers,      // handlers: the text freed, a click toggles
    kBoxBindings,      // bindings: the space key clicks
    kBoxKeyMessages,   // key_messages
};

// Unchecked, with a copy of text.
int32_t setup(CheckBox* box, const char* text)
{
    return control_text_set(&box->text, text);
}

}  // namespace

Widget* ui_checkbox_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                           uint32_t style, const char* text)
{
    CheckBox* box =
        widget_kind_create(&kCheckBoxClass, setup, id, parent, rect, shown, style, text);
    return box ? &box->head : nullptr;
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
