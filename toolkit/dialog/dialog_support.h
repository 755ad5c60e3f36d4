// What the toolkit's modal dialogs (the input dialog, the file browser) share: their palette, the
// captions of their two buttons, the key codes they answer (after the host's remapping), binding
// a key to a message, and showing a dialog window modally over the window that holds the keys.
#pragma once

#include <cstdint>

struct Window;
struct Widget;

// Looks (the project's palette).
inline constexpr uint32_t DIALOG_BACKGROUND = 0xFFF4F6F9u;
inline constexpr uint32_t DIALOG_FIELD_BACKGROUND = 0xFFFFFFFFu;
inline constexpr uint32_t DIALOG_FRAME = 0xFF616E7Cu;
inline constexpr uint32_t DIALOG_FOCUS = 0xFF1E5AA8u;  // a focused frame, a selected row
inline constexpr uint32_t DIALOG_TEXT = 0xFF1F2933u;

// The captions "确定" and "取消" (GBK).
inline constexpr char DIALOG_OK_CAPTION[] = "\xC8\xB7\xB6\xA8";
inline constexpr char DIALOG_CANCEL_CAPTION[] = "\xC8\xA1\xCF\xFB";

// Key codes after the host's remapping.
inline constexpr int32_t DIALOG_KEY_SOFT_RIGHT = 3;
inline constexpr int32_t DIALOG_KEY_BACKSPACE = 8;
inline constexpr int32_t DIALOG_KEY_SOFT_LEFT = 13;
inline constexpr int32_t DIALOG_KEY_ENTER = 14;
inline constexpr int32_t DIALOG_KEY_SPACE = 32;
inline constexpr int32_t DIALOG_KEY_UP = 38;
inline constexpr int32_t DIALOG_KEY_DOWN = 40;

// A key press on widget (or a child with the focus) sends message to target. False when the
// binding cannot be made.
bool dialog_bind_key(Widget* widget, int32_t key, Widget* target, int32_t message);
// Shows the dialog window modally over the window that holds the keys (on its own when none does,
// or when a menu's popup holds them), then focuses `focus`. False when the window could not be
// shown or was destroyed meanwhile (serial: the window's).
bool dialog_show(Window* window, uint32_t serial, Widget* focus);
