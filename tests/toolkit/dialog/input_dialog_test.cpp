// The modal text-input dialog on the null host: the layouts of the eight screen sizes and the
// template's for any other, relayout after a rotation, the key map, plain, numeric and password
// input with scripted answers, GBK in and out, timers and posts delivered while it is open, the
// window under it disabled meanwhile, and the refusals. Steps "inside" the dialog run from a
// message posted before it opens, which its nested loop delivers.
#include "toolkit/dialog/input_dialog.h"

#include "tests/toolkit/support/gbk.h"
#include "tests/toolkit/support/surfaces.h"
#include "tests/toolkit/support/ui_fixture.h"

#include "tests/base/support/pools.h"

#include "toolkit/host/host_timers.h"
#include "toolkit/menu/menu.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/window/window_manager.h"

#include "base/text/codepage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr int32_t kScript = 0x6100;  // the posted message that runs steps inside the dialog

std::function<void()> g_inside;

int32_t run_inside(Widget*, int32_t, uintptr_t, int32_t*)
{
    if (g_inside)
        g_inside();
    return 0;
}

Rect screen_rect(Widget* w)
{
    Rect r{};
    EXPECT_EQ(ui_widget_screen_rect(w, &r), TK_OK);
    return r;
}

std::string rect_text(const Rect& r)
{
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
           "," + std::to_string(r.bottom);
}

std::string field_text()
{
    char out[256];
    EXPECT_TRUE(input_dialog_field_utf8(out, sizeof out));
    return out;
}

Widget* child(int32_t id)
{
    Window* w = input_dialog_window();
    return w ? ui_widget_find_child(&w->widget, id) : nullptr;
}

class InputDialog : public UiTest {
protected:
    InputDialog() { screen_size = Size{240, 320}; }
    void SetUp() override
    {
        UiTest::SetUp();
        g_inside = nullptr;
        Rect all{0, 0, screen_size.width, screen_size.height};
        owner = ui_window_create(1, &all, 1, 0);
        ASSERT_NE(owner, nullptr);
        ASSERT_EQ(context->window_manager->active, owner);
        ASSERT_EQ(ui_register_handler(&owner->widget, kScript, nullptr, run_inside, 0), TK_OK);
    }
    void TearDown() override
    {
        g_inside = nullptr;
        if (owner && ui_serial_is_live(owner->widget.serial))
            (void)ui_window_destroy(owner);
        UiTest::TearDown();
    }
    // Runs steps from inside the next dialog (before its scripted answer).
    void inside(std::function<void()> steps)
    {
        g_inside = std::move(steps);
        UiMessage* msg = ui_msg_create(&owner->widget, kScript, 0, nullptr);
        ASSERT_NE(msg, nullptr);
        ASSERT_EQ(ui_post_msg(msg), TK_OK);
    }
    void answer(int32_t ok, const char* text, uint32_t open_ms = 0)
    {
        NullHostAnswer a{ok, text, open_ms};
        ASSERT_EQ(null_host_push_answer(host, &a), TK_OK);
    }
    // Runs the dialog over a buffer of max + 1 bytes holding start.
    int32_t run(const std::string& start, int32_t type, int32_t max, std::string* result,
                const char* prompt = "Name")
    {
        std::vector<char> buffer(size_t(max) + 1, '\0');
        std::copy(start.begin(), start.end(), buffer.begin());
        int32_t length = int32_t(start.size());
        int32_t answer = input_dialog_show(buffer.data(), &length, prompt, type, max);
        *result = std::string(buffer.data(), size_t(length));
        EXPECT_EQ(buffer[size_t(length)], '\0');
        return answer;
    }
    void key(int32_t code, int32_t id = UI_MSG_HOST_KEY_DOWN)
    {
        ASSERT_EQ(null_host_key(host, nullptr, id, code, 0), TK_OK);
    }
    void tap(Widget* w)
    {
        Rect r = screen_rect(w);
        int32_t x = (r.left + r.right) / 2;
        int32_t y = (r.top + r.bottom) / 2;
        ASSERT_EQ(null_host_pen(host, nullptr, UI_MSG_LEFT_DOWN, x, y, 0), TK_OK);
        ASSERT_EQ(null_host_pen(host, nullptr, UI_MSG_LEFT_UP, x, y, 0), TK_OK);
    }
    std::vector<uint32_t> field_pixels()
    {
        Window* w = input_dialog_window();
        Rect all{0, 0, w->widget.width, w->widget.height};
        EXPECT_EQ(ui_widget_paint_tree(&w->widget, &all), TK_OK);
        Rect r = screen_rect(input_dialog_field());
        std::vector<uint32_t> out;
        const Surface* s = ui_get_screen_image()->surface;
        for (int32_t y = r.top; y < r.bottom; ++y)
            for (int32_t x = r.left; x < r.right; ++x)
                out.push_back(pixel_colour(s, x, y));
        return out;
    }

    Window* owner = nullptr;
};

// The dialog takes the whole screen at every size. The eight sizes of the table give the prompt
// and the field their margin, tops and bottoms, any other size puts them a font's height from the
// edges; both span the screen between equal margins. OK and Cancel are soft keys at the corners
// of the band at the bottom (the look without an application's: a font of a seventeenth of the
// shorter side, at least 12, a band of twice that and 5, keys three fonts wide). A rotation lays
// the dialog out again.
TEST_F(InputDialog, LayoutsAndRotation)
{
    struct Case {
        Size screen;
        const char* field;
        const char* ok;
        const char* cancel;
        const char* dialog;
        bool own;  // a layout of its own
    } const cases[] = {
        {{320, 240}, "20,50,300,112", "0,207,42,240", "278,207,320,240", "0,0,320,240", true},
        {{240, 320}, "20,50,220,130", "0,287,42,320", "198,287,240,320", "0,0,240,320", true},
        {{400, 240}, "20,50,380,112", "0,207,42,240", "358,207,400,240", "0,0,400,240", true},
        {{240, 400}, "20,50,220,130", "0,367,42,400", "198,367,240,400", "0,0,240,400", true},
        {{640, 480}, "30,80,610,236", "0,419,84,480", "556,419,640,480", "0,0,640,480", true},
        {{480, 640}, "30,80,450,254", "0,579,84,640", "396,579,480,640", "0,0,480,640", true},
        {{800, 480}, "30,80,770,236", "0,419,84,480", "716,419,800,480", "0,0,800,480", true},
        {{480, 800}, "30,80,450,314", "0,739,84,800", "396,739,480,800", "0,0,480,800", true},
        {{360, 640}, "21,56,339,187", "0,593,63,640", "297,593,360,640", "0,0,360,640", false},
        {{200, 200}, "12,34,188,120", "0,171,36,200", "164,171,200,200", "0,0,200,200", false},
    };
    for (const Case& c : cases) {
        TearDown();
        screen_size = c.screen;
        SetUp();
        std::string seen;
        inside([&] {
            seen = rect_text(screen_rect(&input_dialog_window()->widget)) + " " +
                   rect_text(screen_rect(input_dialog_field())) + " " +
                   rect_text(screen_rect(child(INPUT_DIALOG_OK_ID))) + " " +
                   rect_text(screen_rect(child(INPUT_DIALOG_CANCEL_ID)));
        });
        answer(0, nullptr);
        std::string result;
        EXPECT_EQ(run("", INPUT_TYPE_PLAIN, 10, &result), INPUT_DIALOG_CANCELLED);
        EXPECT_EQ(seen, std::string(c.dialog) + " " + c.field + " " + c.ok + " " + c.cancel)
            << c.screen.width << "x" << c.screen.height;
        InputDialogLayout layout{};
        EXPECT_EQ(input_dialog_layout(c.screen, &layout), c.own)
            << c.screen.width << "x" << c.screen.height;
    }

    // Rotation while open: 240 x 320 to 320 x 240 and back.
    TearDown();
    screen_size = Size{240, 320};
    SetUp();
    std::vector<std::string> fields;
    inside([&] {
        fields.push_back(rect_text(screen_rect(input_dialog_field())));
        ASSERT_EQ(null_host_rotate(host), TK_OK);
        fields.push_back(rect_text(screen_rect(input_dialog_field())));
        fields.push_back(rect_text(screen_rect(&input_dialog_window()->widget)));
        ASSERT_EQ(null_host_rotate(host), TK_OK);
        fields.push_back(rect_text(screen_rect(input_dialog_field())));
        Rect area{};
        ASSERT_TRUE(null_host_text_input(host, &area));
        fields.push_back(rect_text(area));
    });
    answer(1, "x");
    std::string result;
    EXPECT_EQ(run("", INPUT_TYPE_PLAIN, 10, &result), INPUT_DIALOG_OK);
    EXPECT_EQ(result, "x");
    EXPECT_EQ(fields, (std::vector<std::string>{"20,50,220,130", "20,50,300,112", "0,0,320,240",
                                                "20,50,220,130", "20,50,220,130"}));
}

// The keys and the pen inside the dialog. Each case types "de" after the start text "abc", then
// plays its steps; the scripted answer's own key (the right soft key: Cancel) only comes when the
// steps left the dialog open.
TEST_F(InputDialog, KeyMap)
{
    enum Step { TAB, SHIFT_TAB, ENTER, SPACE, SOFT_LEFT, SOFT_RIGHT, BACKSPACE, TAP_OK,
                TAP_CANCEL, TAP_FIELD, KEY_UP_ENTER };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        int32_t answer;
        const char* text;
    } const cases[] = {
        {"Enter in the field is OK", {ENTER}, INPUT_DIALOG_OK, "abcde"},
        {"the left soft key is OK", {SOFT_LEFT}, INPUT_DIALOG_OK, "abcde"},
        {"the right soft key is Cancel", {SOFT_RIGHT}, INPUT_DIALOG_CANCELLED, "abc"},
        {"Backspace removes the last characters", {BACKSPACE, BACKSPACE, BACKSPACE, ENTER},
         INPUT_DIALOG_OK, "ab"},
        {"Tab to OK, Enter presses it", {TAB, ENTER}, INPUT_DIALOG_OK, "abcde"},
        {"Tab twice to Cancel, Enter presses it", {TAB, TAB, ENTER}, INPUT_DIALOG_CANCELLED, "abc"},
        {"Shift+Tab from the field wraps to Cancel", {SHIFT_TAB, SPACE}, INPUT_DIALOG_CANCELLED,
         "abc"},
        {"Space presses the focused button", {TAB, SPACE}, INPUT_DIALOG_OK, "abcde"},
        {"the left soft key is OK even on Cancel", {TAB, TAB, SOFT_LEFT}, INPUT_DIALOG_OK, "abcde"},
        {"Backspace on a button does nothing", {TAB, BACKSPACE, SOFT_LEFT}, INPUT_DIALOG_OK,
         "abcde"},
        {"Tab wraps to the field, Backspace works again", {TAB, TAB, TAB, BACKSPACE, SOFT_LEFT},
         INPUT_DIALOG_OK, "abcd"},
        {"a key-up does nothing", {KEY_UP_ENTER}, INPUT_DIALOG_CANCELLED, "abc"},
        {"the pen presses OK", {TAP_OK}, INPUT_DIALOG_OK, "abcde"},
        {"the pen presses Cancel", {TAP_CANCEL}, INPUT_DIALOG_CANCELLED, "abc"},
        {"a tap on the field only focuses it", {TAB, TAP_FIELD, BACKSPACE, ENTER}, INPUT_DIALOG_OK,
         "abcd"},
    };
    for (const Case& c : cases) {
        inside([&] {
            ASSERT_EQ(input_dialog_type_text("de"), 2);
            for (Step s : c.steps) {
                switch (s) {
                case TAB: key(9); break;
                case SHIFT_TAB: ASSERT_EQ(null_host_key(host, nullptr, UI_MSG_HOST_KEY_DOWN, 9,
                                                        UI_KEY_LEFT_SHIFT), TK_OK); break;
                case ENTER: key(14); break;
                case SPACE: key(32); break;
                case SOFT_LEFT: key(13); break;
                case SOFT_RIGHT: key(3); break;
                case BACKSPACE: key(8); break;
                case TAP_OK: tap(child(INPUT_DIALOG_OK_ID)); break;
                case TAP_CANCEL: tap(child(INPUT_DIALOG_CANCEL_ID)); break;
                case TAP_FIELD: tap(input_dialog_field()); break;
                case KEY_UP_ENTER: key(14, UI_MSG_KEY_UP); break;
                }
            }
        });
        answer(0, nullptr);
        std::string result;
        EXPECT_EQ(run("abc", INPUT_TYPE_PLAIN, 20, &result), c.answer) << c.what;
        EXPECT_EQ(result, c.text) << c.what;
        EXPECT_EQ(null_host_answers_left(host), 0) << c.what;
    }
}

// Plain, numeric and password fields with scripted answers: what each takes, what the field
// shows, the maximum in GBK bytes, GBK in and out.
TEST_F(InputDialog, ModesAndLimits)
{
    struct Case {
        const char* what;
        int32_t type;
        int32_t max;
        std::string start;
        const char* typed;   // the answer's text
        int32_t ok;
        int32_t answer;
        std::string result;
        const char* field;   // what the field holds before OK (UTF-8)
    } const cases[] = {
        {"plain, Chinese in and out", INPUT_TYPE_PLAIN, 20, gbk("旧的"), "新的 name", 1,
         INPUT_DIALOG_OK, gbk("新的 name"), "新的 name"},
        {"numeric keeps digits", INPUT_TYPE_NUMERIC, 20, "7", "1a2b3c", 1, INPUT_DIALOG_OK, "123",
         "123"},
        {"numeric drops Chinese digits too", INPUT_TYPE_NUMERIC, 20, "", "四5", 1, INPUT_DIALOG_OK,
         "5", "5"},
        {"password takes anything", INPUT_TYPE_PASSWORD, 20, "", "p@ss 密", 1, INPUT_DIALOG_OK,
         gbk("p@ss 密"), "p@ss 密"},
        {"ten characters at most of ASCII", INPUT_TYPE_PLAIN, 10, "", "abcdefghijkl", 1,
         INPUT_DIALOG_OK, "abcdefghij", "abcdefghij"},
        {"ten bytes hold five Chinese characters", INPUT_TYPE_PLAIN, 10, "", "一二三四五六", 1,
         INPUT_DIALOG_OK, gbk("一二三四五"), "一二三四五"},
        {"a character GBK lacks is dropped", INPUT_TYPE_PLAIN, 10, "", "a\xF0\x9F\x98\x80" "b", 1,
         INPUT_DIALOG_OK, "ab", "ab"},
        {"control characters are dropped", INPUT_TYPE_PLAIN, 10, "", "a\tb\nc", 1,
         INPUT_DIALOG_OK, "abc", "abc"},
        {"a start that is not GBK shows empty", INPUT_TYPE_PLAIN, 10, "\x81", "", 1,
         INPUT_DIALOG_OK, "\x81", ""},
        {"cancel keeps the start", INPUT_TYPE_NUMERIC, 10, "42", "7", 0, INPUT_DIALOG_CANCELLED,
         "42", "7"},
    };
    for (const Case& c : cases) {
        answer(c.ok, c.typed);
        std::string result;
        EXPECT_EQ(run(c.start, c.type, c.max, &result), c.answer) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
    }
    // What the field holds after typing, through the steps inside (no answer text).
    for (const Case& c : cases) {
        std::string seen;
        inside([&] {
            for (int32_t n = input_dialog_field_length(); n > 0; --n)
                key(8);
            (void)input_dialog_type_text(c.typed);
            seen = field_text();
        });
        answer(0, nullptr);
        std::string result;
        EXPECT_EQ(run(c.start, c.type, c.max, &result), INPUT_DIALOG_CANCELLED) << c.what;
        EXPECT_EQ(seen, c.field) << c.what;
    }
}

// A password field never shows its characters: two texts of one length look the same, where a
// plain field shows the difference. An input method's composition shows without being taken.
TEST_F(InputDialog, PasswordFieldShowsStars)
{
    for (int32_t type : {INPUT_TYPE_PASSWORD, INPUT_TYPE_PLAIN}) {
        std::vector<uint32_t> first;
        std::vector<uint32_t> second;
        std::vector<uint32_t> empty;
        std::vector<uint32_t> composing;
        inside([&] {
            empty = field_pixels();
            ASSERT_EQ(input_dialog_type_text("abcd"), 4);
            first = field_pixels();
            for (int i = 0; i < 4; ++i)
                key(8);
            ASSERT_EQ(input_dialog_type_text("wxyz"), 4);
            second = field_pixels();
            for (int i = 0; i < 4; ++i)
                key(8);
            input_dialog_compose("xia");
            composing = field_pixels();
            EXPECT_EQ(input_dialog_field_length(), 0);
            input_dialog_compose(nullptr);
            EXPECT_EQ(field_pixels(), empty);
        });
        answer(0, nullptr);
        std::string result;
        EXPECT_EQ(run("", type, 10, &result), INPUT_DIALOG_CANCELLED);
        EXPECT_NE(first, empty) << type;
        EXPECT_NE(composing, empty) << type;
        EXPECT_EQ(first == second, type == INPUT_TYPE_PASSWORD) << type;
    }
}

// While the dialog is open the window under it is disabled and timers and posts keep coming;
// afterwards the window is enabled and active again.
TEST_F(InputDialog, TimersAndPostsRunWhileOpen)
{
    Rect r{0, 0, 10, 10};
    Widget* ticker = panel('t', &owner->widget, r);
    ASSERT_NE(ticker, nullptr);
    struct Seen {
        int32_t ticks_open = 0;
        int32_t ticks_closed = 0;
        int32_t posts_open = 0;
    };
    static Seen seen;
    seen = Seen{};
    ASSERT_EQ(ui_register_handler(ticker, UI_MSG_TIMER, nullptr,
                                  [](Widget*, int32_t, uintptr_t, int32_t*) {
                                      (input_dialog_running() ? seen.ticks_open
                                                              : seen.ticks_closed)++;
                                      return 0;
                                  },
                                  0),
              TK_OK);
    ASSERT_EQ(ui_register_handler(ticker, 0x6200, nullptr,
                                  [](Widget*, int32_t, uintptr_t, int32_t*) {
                                      seen.posts_open += input_dialog_running();
                                      return 0;
                                  },
                                  0),
              TK_OK);
    ASSERT_EQ(ui_start_timer(ticker, 5, 100), TK_OK);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(ui_post_msg(ui_msg_create(ticker, 0x6200, 0, nullptr)), TK_OK);
    bool owner_enabled_inside = true;
    bool pen_reached_owner = false;
    inside([&] {
        owner_enabled_inside = ui_window_is_enabled(owner);
        EXPECT_EQ(input_dialog_window()->owner, owner);
        // A touch aimed at the window under the dialog does not reach it.
        ASSERT_EQ(null_host_pen(host, owner, UI_MSG_LEFT_DOWN, 5, 5, 0), TK_OK);
        Widget* capture = ui_get_capture();
        pen_reached_owner = capture && ui_widget_top_window(capture) == &owner->widget;
        ASSERT_EQ(null_host_pen(host, owner, UI_MSG_LEFT_UP, 5, 5, 0), TK_OK);
    });
    answer(1, "done", 350);
    std::string result;
    EXPECT_EQ(run("", INPUT_TYPE_PLAIN, 10, &result), INPUT_DIALOG_OK);
    EXPECT_EQ(result, "done");
    EXPECT_EQ(seen.posts_open, 3);
    EXPECT_EQ(seen.ticks_open, 1);  // one expiry per advance, however late (no backlog)
    EXPECT_FALSE(owner_enabled_inside);
    EXPECT_FALSE(pen_reached_owner);
    EXPECT_TRUE(ui_window_is_enabled(owner));
    EXPECT_EQ(context->window_manager->active, owner);
    EXPECT_EQ(wm_key_target(context->window_manager), owner);
    EXPECT_FALSE(null_host_text_input(host, nullptr));
    EXPECT_EQ(null_host_advance(host, 100), 1);
    EXPECT_EQ(seen.ticks_closed, 1);
}

// A menu item's action opens the dialog (a "rename" item): the menu closes as its window loses
// the activation to the dialog, the dialog takes the keys, and afterwards the window has them
// back with no menu open.
TEST_F(InputDialog, OpenedFromAMenuItem)
{
    static std::string typed;
    static int32_t result = -1;
    typed.clear();
    Menu* menu = ui_menu_create("M", nullptr, nullptr);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(ui_menu_add_item(menu, ui_menu_create("rename", nullptr,
                                                    [](Widget*, int32_t, uintptr_t, int32_t*) {
                                                        char buffer[11] = "old";
                                                        int32_t length = 3;
                                                        result = ui_input_dialog(
                                                            buffer, &length, "New name",
                                                            INPUT_TYPE_PLAIN, 10);
                                                        typed.assign(buffer, size_t(length));
                                                        return 0;
                                                    })),
              TK_OK);
    Rect anchor{0, 300, 60, 320};
    ASSERT_EQ(ui_window_open_menu(owner, menu, &anchor), TK_OK);
    answer(1, "new");
    key(14);  // Enter on the menu's only item
    EXPECT_EQ(result, INPUT_DIALOG_OK);
    EXPECT_EQ(typed, "new");
    EXPECT_EQ(ui_window_get_menu(owner), nullptr);
    EXPECT_EQ(menu->popup, nullptr);
    EXPECT_EQ(context->window_manager->active, owner);
    EXPECT_EQ(wm_key_target(context->window_manager), owner);
    ui_menu_destroy(menu);
}

TEST_F(InputDialog, Refusals)
{
    char buffer[8] = "abc";
    int32_t length = 3;
    answer(1, "x");
    EXPECT_EQ(input_dialog_show(nullptr, &length, "p", 0, 5), INPUT_DIALOG_CANCELLED);
    EXPECT_EQ(input_dialog_show(buffer, nullptr, "p", 0, 5), INPUT_DIALOG_CANCELLED);
    EXPECT_EQ(input_dialog_show(buffer, &length, "p", 0, 0), INPUT_DIALOG_CANCELLED);
    EXPECT_EQ(null_host_answers_left(host), 1);  // none of them opened
    // A second dialog while one is open.
    int32_t nested = -1;
    inside([&] {
        char other[4] = "";
        int32_t n = 0;
        nested = ui_input_dialog(other, &n, "again", 0, 3);
    });
    EXPECT_EQ(ui_input_dialog(buffer, &length, nullptr, 0, 7), INPUT_DIALOG_OK);
    EXPECT_EQ(nested, INPUT_DIALOG_CANCELLED);
    EXPECT_STREQ(buffer, "x");
    EXPECT_EQ(length, 1);
    EXPECT_EQ(null_host_answers_left(host), 0);
    EXPECT_FALSE(input_dialog_running());
    EXPECT_EQ(input_dialog_type_text("a"), 0);
    EXPECT_EQ(input_dialog_window(), nullptr);
}

}  // namespace
