// Test support for the widget kinds (lists, tree lists, scroll bars): a window over a larger
// screen, pen and key input on the null host, messages sent straight to a widget, and pictures of
// screen areas as text.
#pragma once

#include "tests/toolkit/support/ui_fixture.h"

#include <string>
#include <utility>
#include <vector>

using Legend = std::vector<std::pair<uint32_t, char>>;

class KindTest : public UiTest {
protected:
    KindTest()
    {
        screen_size = Size{200, 200};
    }
    // A window 'W' over the whole screen, painted in its own colour.
    void SetUp() override;

    // Pen and key input to the window (window coordinates), delivered at once.
    void pen(int32_t id, int32_t x, int32_t y);
    void key(int32_t code, int32_t id = UI_MSG_KEY_DOWN);
    // Sends a message that takes no parameter to the widget; the result of its last handler.
    int32_t send(Widget* target, int32_t id);
    // Paints the whole window into the back buffer.
    void paint();
    // The area of the back buffer, one character per pixel: the legend's character for a colour
    // it names, '.' for any other.
    std::string art(Rect area, const Legend& legend);
    // A plain panel of the given size at (0, 0) with the given parent (no logging).
    Widget* plain(int32_t id, Widget* parent, int32_t width, int32_t height);

    Window* w = nullptr;
};
