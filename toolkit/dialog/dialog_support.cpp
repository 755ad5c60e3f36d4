/*
 * Gives modal dialogs a common look, soft-key geometry, key bindings and a way onto the screen. An
 * installed look overrides the one computed from the screen size. The same look should go to both
 * corner functions, so that the keys share one band.
 */
#include "toolkit/dialog/dialog_support.h"

#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/widget_walk.h"
#include "toolkit/window/key_binding.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

#include <algorithm>

namespace {

DialogLook g_look;
bool g_look_set = false;

}  // namespace

void dialog_set_look(const DialogLook* look)
{
    // The flag alone decides, so even a zeroed look counts as installed.
    g_look_set = look != nullptr;
    g_look = look ? *look : DialogLook{};
}

DialogLook dialog_look(Size screen)
{
    if (g_look_set)
        return g_look;
    DialogLook look{};
    look.font = ui_default_font();
    int32_t side = std::min(screen.width, screen.height);
    // On 176 by 220, 176 / 17 gives 10, raised to 12, and the band becomes 29.
    look.font.size = look.font.height = std::max(12, side / 17);
    look.band_height = look.font.height * 2 + 5;
    return look;
}

Rect dialog_soft_key_left(const DialogLook& look, Size dialog)
{
    // Half the dialog caps the width, so the two keys never overlap: font height 14 gives 42, but
    // a 60-wide dialog gives 30.
    int32_t width = std::min(look.font.height * 3, dialog.width / 2);
    return Rect{0, dialog.height - look.band_height, width, dialog.height};
}

Rect dialog_soft_key_right(const DialogLook& look, Size dialog)
{
    int32_t width = std::min(look.font.height * 3, dialog.width / 2);
    return Rect{dialog.width - width, dialog.height - look.band_height, dialog.width, dialog.height};
}

bool dialog_bind_key(Widget* widget, int32_t key, Widget* target, int32_t message)
{
    return ui_widget_bind_key(widget, UI_MSG_HOST_KEY_DOWN, 0, key, target, message) == TK_OK;
}

bool dialog_show(Window* window, uint32_t serial, Widget* focus)
{
    UiContext* context = ui_context();
    Window* owner = context ? wm_key_target(context->window_manager) : nullptr;
    if (owner && owner->widget.type != WIDGET_WINDOW)
        owner = nullptr;  // a menu's popup holds the keys: no window to disable
    int32_t rc = owner ? ui_window_show_modal(window, owner) : ui_window_set_visible(window, 1);
    // The serial is checked before focus is used, since a destroyed window may have taken that
    // widget with it.
    if (rc != TK_OK || !widget_alive(serial))
        return false;
    (void)ui_widget_set_focus(focus);  // focus goes there unless a handler hid the widget
    return true;
}
