// Test support for widgets and messages: a user-interface context on the null host, windows and
// panels named by one character, and a log of the messages and notifications they get.
//
// Log entries (joined with spaces by UiTest::log()):
//   "a.7"      widget 'a' got message 7 (a handler registered with watch())
//   "a.5:3x2"  widget 'a' got message 5 with a Size record {3, 2}
//   "a.527@3,4" widget 'a' got pen message 527 at (3, 4), its own coordinates
//   "a/3=1"    slot 3 of widget 'a' was called with 1 (a pointer argument as its value, or "-")
//   "a/9"      slot 9, 10 or 11 (no argument)
//
// The pools come up once per test binary (KV_BASE_POOLS_ENVIRONMENT in each test file).
#pragma once

#include "toolkit/host/null_host.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

// The notification table that logs every slot.
extern const WidgetCallbacks kLoggingCallbacks;

// The log of the running test.
std::vector<std::string>& ui_log();
// Registers a handler (not always-call) that logs each of the ids for the widget.
void watch(Widget* widget, std::initializer_list<int32_t> ids);
// The widget's id as its log name.
std::string name_of(const Widget* widget);

// Message and pen-event ids as log text.
std::string pen_text(int32_t id, const PenEvent* pen);

// A paint that fills the dirty area with the widget's own colour (0xFF0000nn, nn its id).
void paint_own_colour(Widget* widget, Image* image, const Rect* dirty);
inline uint32_t own_colour(char id) { return 0xFF000000u | uint8_t(id); }

class UiTest : public ::testing::Test {
protected:
    // A screen of screen_size pixels (40 x 30 unless a derived fixture's constructor changes it).
    void SetUp() override;
    // Destroys what make_window made and tears down the context and host.
    void TearDown() override;

    // An ordinary window over the back buffer, shown, made by this thread.
    Window* make_window(char id, Rect rect);
    // A plain panel logging its notifications and painting its own colour.
    Widget* panel(char id, Widget* parent, Rect rect, int32_t shown = 1);
    // The back buffer's area as text, one character per pixel: each widget's id where its colour
    // is, '.' for anything else.
    std::string screen_art(Rect area);
    // The log so far, joined with spaces; then cleared. With prefixes, only the entries whose
    // text after the widget's name starts with one of them (".5", "/3=").
    std::string log(std::initializer_list<const char*> prefixes = {});

    Size screen_size{40, 30};
    NullHost* host = nullptr;
    UiContext* context = nullptr;
    std::vector<Window*> windows;
};
