// Key codes as a widget receives them: the phone's key numbers after the host's remapping
// (toolkit/host/event_bridge.h, host_translate_key: Enter becomes TK_KEY_ENTER, the two soft keys
// TK_KEY_LEFT_SOFT and TK_KEY_RIGHT_SOFT; the others keep the desktop's virtual key numbers).
// The one set for the toolkit's widget classes and the application's key bindings alike.
#pragma once

#include <cstdint>

inline constexpr int32_t TK_KEY_RIGHT_SOFT = 3;
inline constexpr int32_t TK_KEY_CLEAR = 8;  // BackSpace
inline constexpr int32_t TK_KEY_LEFT_SOFT = 13;
inline constexpr int32_t TK_KEY_ENTER = 14;
inline constexpr int32_t TK_KEY_SPACE = 32;
inline constexpr int32_t TK_KEY_HASH = 35;
inline constexpr int32_t TK_KEY_LEFT = 37;
inline constexpr int32_t TK_KEY_UP = 38;
inline constexpr int32_t TK_KEY_RIGHT = 39;
inline constexpr int32_t TK_KEY_DOWN = 40;
inline constexpr int32_t TK_KEY_STAR = 42;
// F11: the application turns the emulated screen with it.
inline constexpr int32_t TK_KEY_ROTATE = 122;
