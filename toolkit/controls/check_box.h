// Check boxes (widget type 261): a square with a check mark and a text to its right. A click
// (527, from the pen or from the space key) toggles the mark.
//
// Paint (only while shown): the square, sized by the widget's font (five sixths of its cell
// height, the default font's 12 without one; at least CHECK_BOX_MIN_SIDE, at most the widget's
// height) at the left edge and centred on the widget's height, with rounded corners: white with a
// CHECK_BOX_EDGE outline, filled with CHECK_BOX_ON and a CHECK_BOX_MARK tick inside it when
// checked, CHECK_BOX_DISABLED while disabled; then the text half a square to its right,
// vertically centred, in the text colour and the widget's font.
//
// UI thread. Results: TK_OK, TK_NOT_DONE for a null widget or one of another kind.
#pragma once

#include "toolkit/widget/widget.h"

#include <cstdint>

// The project's palette: white and a secondary-text outline, the primary blue when checked.
inline constexpr uint32_t CHECK_BOX_FILL = 0xFFFFFFFFu;
inline constexpr uint32_t CHECK_BOX_EDGE = 0xFF616E7Cu;
inline constexpr uint32_t CHECK_BOX_ON = 0xFF1E5AA8u;
inline constexpr uint32_t CHECK_BOX_MARK = 0xFFFFFFFFu;
inline constexpr uint32_t CHECK_BOX_DISABLED = 0xFFE1E7EEu;
inline constexpr uint32_t CHECK_BOX_DISABLED_EDGE = 0xFFA0AAB4u;
// The smallest square, and the font height taken without a font of the widget's own.
inline constexpr int32_t CHECK_BOX_MIN_SIDE = 11;
inline constexpr int32_t CHECK_BOX_DEFAULT_FONT = 12;

struct CheckBox {
    Widget head;
    int32_t checked;  // 0 or 1
    char* text;       // pool copy (GBK), or null
};

// A new check box (type 261), unchecked, with a copy of text (null: none), the click toggle, the
// space key bound to 527 for key-up (257) and key-down (266) alike (so a press and release
// toggles twice); null when memory is short (widget_kind_create).
Widget* ui_checkbox_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                           uint32_t style, const char* text);
// Replaces the text (null ignored), without repainting. OUT_OF_MEMORY when no copy can be made.
[[nodiscard]] int32_t ui_checkbox_set_text(Widget* box, const char* text);
// Copies the text's bytes without terminator into out. TK_NOT_DONE without a text or buffer.
[[nodiscard]] int32_t ui_checkbox_get_text(const Widget* box, char* out);
// The text's length; -1 without one.
[[nodiscard]] int32_t ui_checkbox_text_length(const Widget* box);
// Sets the mark (any value other than 0 checks), without repainting.
[[nodiscard]] int32_t ui_checkbox_set_checked(Widget* box, int32_t flag);
bool ui_checkbox_is_checked(const Widget* box);
