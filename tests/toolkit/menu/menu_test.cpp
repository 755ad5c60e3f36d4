// Popup menus on the null host: placement on every side with its fall-backs and "fits nowhere"
// (a table against hand-computed rectangles), popup sizes, opening on a window, keys (arrows,
// digits of numbered menus, Enter, the soft keys), the pen (sub-menus opened and closed, a touch
// outside), painting, re-placement after a rotation, and the window's side (hit testing, key
// target, deactivation and destruction).
#include "toolkit/menu/menu.h"

#include "tests/toolkit/support/surfaces.h"
#include "tests/toolkit/support/ui_fixture.h"

#include "tests/base/support/pools.h"

#include "toolkit/toolkit_status.h"
#include "toolkit/window/window_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr int32_t KEY_LEFT = 37;
constexpr int32_t KEY_UP = 38;
constexpr int32_t KEY_RIGHT = 39;
constexpr int32_t KEY_DOWN = 40;
constexpr int32_t KEY_SOFT_RIGHT = 3;
constexpr int32_t KEY_SOFT_LEFT = 13;
constexpr int32_t KEY_ENTER = 14;

std::string text(const Rect& r)
{
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
           "," + std::to_string(r.bottom);
}

// Actions log the chosen item's caption.
std::vector<std::string> g_chosen;

int32_t log_choice(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    Menu* item = ui_menu_of_widget(widget);
    g_chosen.push_back(item && item->caption ? item->caption : "?");
    return 0;
}

// Commands note their name and whether the menu was still open on their window when they ran.
Window* g_menu_window = nullptr;
void note_command(const char* name)
{
    g_chosen.push_back(std::string(name) + (ui_window_get_menu(g_menu_window) ? " open" : " closed"));
}
void command_x() { note_command("x"); }
void command_y() { note_command("y"); }

TEST(MenuPlacement, EverySideAndItsFallBacks)
{
    const Size screen{240, 320};
    const Size size{100, 60};
    struct Case {
        const char* what;
        int32_t placement;
        Rect anchor;
        Size size;
        const char* rect;
        bool fits;
    } const cases[] = {
        {"below", MENU_PLACE_BELOW, {10, 20, 50, 40}, size, "10,40,110,100", true},
        {"below, no room: above", MENU_PLACE_BELOW, {10, 280, 50, 300}, size, "10,220,110,280", true},
        {"below, no room either side", MENU_PLACE_BELOW, {10, 30, 50, 290}, size, "0,0,100,60", false},
        {"below, ends at the screen's right", MENU_PLACE_BELOW, {200, 20, 230, 40}, size,
         "140,40,240,100", true},
        {"below, touching the right edge moves left", MENU_PLACE_BELOW, {140, 20, 150, 40}, size,
         "140,40,240,100", true},
        {"below, wider than the screen", MENU_PLACE_BELOW, {30, 20, 50, 40}, {300, 60},
         "0,40,300,100", true},
        {"above", MENU_PLACE_ABOVE, {10, 200, 50, 220}, size, "10,140,110,200", true},
        {"above, no room: below", MENU_PLACE_ABOVE, {10, 20, 50, 40}, size, "10,40,110,100", true},
        {"above, no room either side", MENU_PLACE_ABOVE, {10, 30, 50, 290}, size, "0,0,100,60", false},
        {"right: one pixel right of the anchor", MENU_PLACE_RIGHT, {10, 20, 60, 40}, size,
         "61,20,160,80", true},
        {"right, no room: left", MENU_PLACE_RIGHT, {120, 20, 180, 40}, size, "20,20,120,80", true},
        {"right, neither side: right-aligned", MENU_PLACE_RIGHT, {50, 20, 200, 40}, size,
         "140,20,240,80", true},
        {"right, near the bottom: moved up", MENU_PLACE_RIGHT, {10, 300, 60, 318}, size,
         "61,260,160,320", true},
        {"right, taller than the screen: top 0", MENU_PLACE_RIGHT, {10, 100, 60, 120}, {100, 330},
         "61,0,160,330", true},
        {"right, as tall as the screen: top 0", MENU_PLACE_RIGHT, {10, 100, 60, 120}, {100, 320},
         "61,0,160,320", true},
        {"left", MENU_PLACE_LEFT, {150, 20, 200, 40}, size, "50,20,150,80", true},
        {"left, no room: right", MENU_PLACE_LEFT, {50, 20, 100, 40}, size, "100,20,200,80", true},
        {"left, no room either side", MENU_PLACE_LEFT, {50, 20, 200, 40}, size, "0,0,100,60", false},
    };
    for (const Case& c : cases) {
        bool fits = !c.fits;
        Rect r = ui_menu_place(c.placement, c.size, &c.anchor, screen, &fits);
        EXPECT_EQ(text(r), c.rect) << c.what;
        EXPECT_EQ(fits, c.fits) << c.what;
    }
}

class Menus : public UiTest {
protected:
    Menus() { screen_size = Size{240, 320}; }
    void SetUp() override
    {
        UiTest::SetUp();
        g_chosen.clear();
        Rect all{0, 0, 240, 320};
        window = ui_window_create('W', &all, 1, 0);
        ASSERT_NE(window, nullptr);
        field = panel('f', &window->widget, {10, 10, 60, 30});
        ASSERT_EQ(ui_widget_set_focus(field), TK_OK);
        watch(&window->widget, {UI_MSG_POPUP_MENU});
    }
    void TearDown() override
    {
        if (window && ui_serial_is_live(window->widget.serial))
            (void)ui_window_destroy(window);
        window = nullptr;
        UiTest::TearDown();
    }
    // A menu "M" of items "a" ... with actions that log their captions.
    Menu* build(const char* captions, uint32_t flags = 0)
    {
        Menu* menu = ui_menu_create("M", nullptr, nullptr);
        menu->flags = flags;
        for (const char* c = captions; *c; ++c) {
            char caption[2] = {*c, '\0'};
            EXPECT_EQ(ui_menu_add_item(menu, ui_menu_create(caption, nullptr, log_choice)), TK_OK);
        }
        return menu;
    }
    Menu* item(Menu* menu, int32_t n) { return ui_menu_item_at(menu, n); }
    void key(int32_t code) { ASSERT_EQ(null_host_key(host, nullptr, UI_MSG_HOST_KEY_DOWN, code, 0), TK_OK); }
    // The caption of the focused item of the key target popup ("-" when none).
    std::string focused()
    {
        Window* target = wm_key_target(context->window_manager);
        Menu* item = target ? ui_menu_of_widget(target->focused_widget) : nullptr;
        return item && item->caption ? item->caption : "-";
    }
    void tap(Widget* w, int32_t dx = 5, int32_t dy = 5)
    {
        Rect r{};
        ASSERT_EQ(ui_widget_screen_rect(w, &r), TK_OK);
        ASSERT_EQ(null_host_pen(host, nullptr, UI_MSG_LEFT_DOWN, r.left + dx, r.top + dy, 0), TK_OK);
        ASSERT_EQ(null_host_pen(host, nullptr, UI_MSG_LEFT_UP, r.left + dx, r.top + dy, 0), TK_OK);
    }
    void paint_screen()
    {
        Rect all{0, 0, 240, 320};
        wm_paint_area(context->window_manager, &all);
    }
    uint32_t at(int32_t x, int32_t y) { return pixel_colour(ui_get_screen_image()->surface, x, y); }

    Window* window = nullptr;
    Widget* field = nullptr;
    const Rect anchor{0, 300, 60, 320};  // a soft-key bar at the bottom: menus open above it
};

TEST_F(Menus, SizesAndOpening)
{
    Menu* menu = build("abc");
    ASSERT_EQ(ui_menu_set_caption(item(menu, 1), "longer"), TK_OK);
    ASSERT_EQ(ui_menu_set_visible(item(menu, 2), 0), TK_OK);
    // Width from the longest caption (the hidden one's too), height from the shown rows.
    Size size = ui_menu_popup_size(menu);
    EXPECT_EQ(size.width, 7 * (6 + 3) + 10);
    EXPECT_EQ(size.height, 2 * 20 + 10);
    ASSERT_EQ(ui_menu_set_caption(item(menu, 2), "hidden but longest"), TK_OK);
    EXPECT_EQ(ui_menu_popup_size(menu).width, 7 * (18 + 3) + 10);
    FontDesc* font = font_desc_create(16, 0, "song");
    ASSERT_EQ(ui_menu_set_font(menu, font), TK_OK);
    font_desc_free(font);
    EXPECT_EQ(ui_menu_popup_size(menu).width, (16 / 2 + 1) * (18 + 3) + 10);
    EXPECT_EQ(ui_menu_popup_size(menu).height, 2 * (16 * 5 / 3) + 10);
    ASSERT_EQ(ui_menu_set_font(menu, nullptr), TK_OK);

    (void)log();
    ASSERT_EQ(ui_window_open_menu(window, menu, &anchor), TK_OK);
    // The window's focused widget is told it lost the keys, then the window that a menu opened.
    EXPECT_EQ(log(), "f/4=0 W.1024");
    EXPECT_EQ(ui_window_get_menu(window), menu);
    ASSERT_NE(menu->popup, nullptr);
    // Below the bar there is no room: above it.
    Rect r{};
    ASSERT_EQ(ui_widget_screen_rect(&menu->popup->widget, &r), TK_OK);
    EXPECT_EQ(text(r), "0,250," + std::to_string(7 * 21 + 10) + ",300");
    // Rows 4 pixels in, 20 high; the first shown item focused; the hidden one has no row.
    EXPECT_EQ(ui_widget_child_count(&menu->popup->widget), 2);
    ASSERT_EQ(ui_widget_get_rect(item(menu, 0)->item_widget, &r), TK_OK);
    EXPECT_EQ(text(r), "4,4," + std::to_string(7 * 21 + 6) + ",24");
    ASSERT_EQ(ui_widget_get_rect(item(menu, 1)->item_widget, &r), TK_OK);
    EXPECT_EQ(text(r), "4,24," + std::to_string(7 * 21 + 6) + ",44");
    EXPECT_EQ(item(menu, 2)->item_widget, nullptr);
    EXPECT_EQ(focused(), "a");
    EXPECT_EQ(wm_key_target(context->window_manager), menu->popup);
    // Closing: popups and rows gone, 1024 with 0.
    ASSERT_EQ(ui_window_close_menu(window), TK_OK);
    EXPECT_EQ(log(), "f/4=1 W.1024");
    EXPECT_EQ(menu->popup, nullptr);
    EXPECT_EQ(item(menu, 0)->item_widget, nullptr);
    EXPECT_EQ(ui_window_close_menu(window), TK_NOT_DONE);
    EXPECT_EQ(wm_key_target(context->window_manager), window);
    ui_menu_destroy(menu);

    // A menu without items opens no popup; keys stay with the window.
    Menu* empty = ui_menu_create("E", nullptr, nullptr);
    ASSERT_EQ(ui_window_open_menu(window, empty, &anchor), TK_OK);
    EXPECT_EQ(empty->popup, nullptr);
    EXPECT_EQ(wm_key_target(context->window_manager), window);
    ASSERT_EQ(ui_window_close_menu(window), TK_OK);
    ui_menu_destroy(empty);
    EXPECT_EQ(ui_menu_item_count(nullptr), -1);
    EXPECT_EQ(ui_menu_add_item(nullptr, nullptr), TK_NOT_DONE);
    EXPECT_EQ(ui_menu_item_at(nullptr, 0), nullptr);
}

// Keys inside the popups: the moves wrap, right opens a sub-menu (not in a popup of one item),
// left closes a level or the whole menu, Enter and the left soft key choose, the right soft key
// closes everything from any level.
TEST_F(Menus, KeyNavigation)
{
    Menu* menu = build("abc");
    Menu* sub = item(menu, 1);
    for (const char* c : {"x", "y"})
        ASSERT_EQ(ui_menu_add_item(sub, ui_menu_create(c, nullptr, log_choice)), TK_OK);
    Menu* lonely = ui_menu_create("L", nullptr, nullptr);
    Menu* single = ui_menu_create("s", nullptr, log_choice);
    ASSERT_EQ(ui_menu_add_item(lonely, single), TK_OK);
    ASSERT_EQ(ui_menu_add_item(single, ui_menu_create("t", nullptr, log_choice)), TK_OK);

    struct Case {
        const char* what;
        Menu* menu;
        std::vector<int32_t> keys;
        std::string focused;       // afterwards, in the key target
        int32_t open_levels;       // popups open afterwards
        std::vector<std::string> chosen;
        std::string popup_log;     // 1024 messages afterwards (the opening's already taken)
    } const cases[] = {
        {"down and up wrap", menu, {KEY_UP}, "c", 1, {}, ""},
        {"down twice", menu, {KEY_DOWN, KEY_DOWN}, "c", 1, {}, ""},
        {"down past the end", menu, {KEY_DOWN, KEY_DOWN, KEY_DOWN}, "a", 1, {}, ""},
        {"right on an item without sub-items", menu, {KEY_RIGHT}, "a", 1, {}, ""},
        {"right opens the sub-menu on its first item", menu, {KEY_DOWN, KEY_RIGHT}, "x", 2, {}, ""},
        {"left closes the level", menu, {KEY_DOWN, KEY_RIGHT, KEY_LEFT}, "b", 1, {}, ""},
        {"left on the top level closes the menu", menu, {KEY_LEFT}, "-", 0, {}, "W.1024"},
        {"Enter chooses and closes", menu, {KEY_DOWN, KEY_DOWN, KEY_ENTER}, "-", 0, {"c"}, "W.1024"},
        {"the left soft key chooses in a sub-menu", menu,
         {KEY_DOWN, KEY_RIGHT, KEY_DOWN, KEY_SOFT_LEFT}, "-", 0, {"y"}, "W.1024"},
        {"Enter on an item with sub-items opens them", menu, {KEY_DOWN, KEY_ENTER}, "x", 2, {"b"},
         ""},
        {"the right soft key closes all levels", menu, {KEY_DOWN, KEY_RIGHT, KEY_SOFT_RIGHT}, "-",
         0, {}, "W.1024"},
        {"right in a popup of one item does nothing", lonely, {KEY_RIGHT}, "s", 1, {}, ""},
        {"Tab steps the focus", menu, {9, 9}, "c", 1, {}, ""},
    };
    for (const Case& c : cases) {
        g_chosen.clear();
        ASSERT_EQ(ui_window_open_menu(window, c.menu, &anchor), TK_OK) << c.what;
        (void)log();
        for (int32_t k : c.keys)
            key(k);
        EXPECT_EQ(focused(), c.focused) << c.what;
        int32_t levels = 0;
        for (Menu* m = c.menu; m && m->popup; ++levels) {
            Menu* next = nullptr;
            for (int32_t i = 0; i < ui_menu_item_count(m); ++i)
                if (item(m, i)->popup)
                    next = item(m, i);
            m = next;
        }
        EXPECT_EQ(levels, c.open_levels) << c.what;
        EXPECT_EQ(g_chosen, c.chosen) << c.what;
        EXPECT_EQ(log({".1024"}), c.popup_log) << c.what;
        EXPECT_EQ(ui_window_get_menu(window) != nullptr, c.open_levels > 0) << c.what;
        if (ui_window_get_menu(window)) {
            ASSERT_EQ(ui_window_close_menu(window), TK_OK);
        }
    }
    ui_menu_destroy(menu);
    ui_menu_destroy(lonely);
}

// Digits choose the first nine shown items of a numbered menu, which show "k." before their
// captions; the tenth has neither number nor key; hidden items are not counted.
TEST_F(Menus, NumberedMenus)
{
    Menu* menu = build("abcdefghijk", MENU_NUMBERED);
    ASSERT_EQ(ui_menu_set_visible(item(menu, 1), 0), TK_OK);  // "b" hidden
    ASSERT_EQ(ui_window_open_menu(window, menu, &anchor), TK_OK);
    std::vector<std::string> numbers;
    for (int32_t i = 0; i < ui_menu_item_count(menu); ++i)
        numbers.push_back(item(menu, i)->number ? item(menu, i)->number : "");
    EXPECT_EQ(numbers, (std::vector<std::string>{"1.", "", "2.", "3.", "4.", "5.", "6.", "7.",
                                                 "8.", "9.", ""}));
    key('3');
    EXPECT_EQ(g_chosen, (std::vector<std::string>{"d"}));
    EXPECT_EQ(ui_window_get_menu(window), nullptr);
    // Rows take their numbers only while shown.
    EXPECT_EQ(item(menu, 0)->number, nullptr);
    // Without the flag digits do nothing.
    menu->flags = 0;
    ASSERT_EQ(ui_window_open_menu(window, menu, &anchor), TK_OK);
    EXPECT_EQ(item(menu, 0)->number, nullptr);
    key('1');
    EXPECT_EQ(g_chosen.size(), 1u);
    ASSERT_EQ(ui_window_close_menu(window), TK_OK);
    ui_menu_destroy(menu);
}

// The pen: an item with a sub-menu opens it and, clicked again, closes it; a sibling's click
// closes it too; a touch outside every popup closes the menu and reaches nothing else.
TEST_F(Menus, Pen)
{
    Menu* menu = build("abc");
    for (int32_t i : {0, 1})
        for (const char* c : {"x", "y"})
            ASSERT_EQ(ui_menu_add_item(item(menu, i), ui_menu_create(c, nullptr, log_choice)),
                      TK_OK);
    ASSERT_EQ(ui_window_open_menu(window, menu, &anchor), TK_OK);
    tap(item(menu, 0)->item_widget);
    ASSERT_NE(item(menu, 0)->popup, nullptr);
    // One pixel right of its item, at the item's top.
    Rect row{};
    Rect popup{};
    ASSERT_EQ(ui_widget_screen_rect(item(menu, 0)->item_widget, &row), TK_OK);
    ASSERT_EQ(ui_widget_screen_rect(&item(menu, 0)->popup->widget, &popup), TK_OK);
    EXPECT_EQ(popup.left, row.right + 1);
    EXPECT_EQ(popup.top, row.top);
    EXPECT_EQ(focused(), "x");
    tap(item(menu, 0)->item_widget);
    EXPECT_EQ(item(menu, 0)->popup, nullptr);
    EXPECT_NE(menu->popup, nullptr);
    tap(item(menu, 0)->item_widget);
    tap(item(menu, 1)->item_widget);  // the sibling's opens, the first closes
    EXPECT_EQ(item(menu, 0)->popup, nullptr);
    EXPECT_NE(item(menu, 1)->popup, nullptr);
    // Hit testing: the deepest popup first, edges included; the window's own point is nobody's.
    ASSERT_EQ(ui_widget_screen_rect(&item(menu, 1)->popup->widget, &popup), TK_OK);
    EXPECT_EQ(ui_menu_popup_at(menu, popup.right, popup.bottom), item(menu, 1)->popup);
    EXPECT_EQ(ui_menu_popup_at(menu, popup.right + 1, popup.bottom), nullptr);
    Widget* under = wm_window_at(context->window_manager, 20, 20);
    EXPECT_EQ(under, &window->widget);
    watch(field, {UI_MSG_LEFT_DOWN});
    (void)log();
    ASSERT_EQ(null_host_pen(host, nullptr, UI_MSG_LEFT_DOWN, 20, 20, 0), TK_OK);
    EXPECT_EQ(ui_window_get_menu(window), nullptr);
    EXPECT_EQ(log({".1024"}), "W.1024");
    EXPECT_EQ(ui_get_capture(), nullptr);
    ASSERT_EQ(null_host_pen(host, nullptr, UI_MSG_LEFT_UP, 20, 20, 0), TK_OK);
    // With the menu closed the next touch reaches the field.
    ASSERT_EQ(null_host_pen(host, nullptr, UI_MSG_LEFT_DOWN, 20, 20, 0), TK_OK);
    EXPECT_EQ(log({".513"}), "f.513@10,10");
    ASSERT_EQ(null_host_pen(host, nullptr, UI_MSG_LEFT_UP, 20, 20, 0), TK_OK);
    // A leaf chosen by the pen: its action, then the whole menu closes.
    ASSERT_EQ(ui_window_open_menu(window, menu, &anchor), TK_OK);
    tap(item(menu, 2)->item_widget);
    EXPECT_EQ(g_chosen, (std::vector<std::string>{"a", "a", "a", "b", "c"}));
    EXPECT_EQ(ui_window_get_menu(window), nullptr);
    // The window's click on the focused item.
    ASSERT_EQ(ui_window_open_menu(window, menu, &anchor), TK_OK);
    key(KEY_DOWN);
    g_chosen.clear();
    ASSERT_EQ(ui_window_menu_click_focused(window), TK_OK);
    EXPECT_EQ(g_chosen, (std::vector<std::string>{"b"}));
    EXPECT_NE(item(menu, 1)->popup, nullptr);
    ASSERT_EQ(ui_window_close_menu(window), TK_OK);
    EXPECT_EQ(ui_window_menu_click_focused(window), TK_NOT_DONE);
    ui_menu_destroy(menu);
}

// A command entry runs its plain function once each time it is chosen (pen, Enter, left soft
// key, digit), while the menu is still open; the whole menu closes after it.
TEST_F(Menus, CommandEntries)
{
    g_menu_window = window;
    Menu* menu = ui_menu_create("M", nullptr, nullptr);
    menu->flags = MENU_NUMBERED;
    ASSERT_EQ(ui_menu_add_item(menu, ui_menu_create_command("x", command_x)), TK_OK);
    ASSERT_EQ(ui_menu_add_item(menu, ui_menu_create_command("y", command_y)), TK_OK);
    ASSERT_EQ(ui_window_open_menu(window, menu, &anchor), TK_OK);
    tap(item(menu, 1)->item_widget);
    EXPECT_EQ(ui_window_get_menu(window), nullptr);
    ASSERT_EQ(ui_window_open_menu(window, menu, &anchor), TK_OK);
    key(KEY_ENTER);
    ASSERT_EQ(ui_window_open_menu(window, menu, &anchor), TK_OK);
    key(KEY_DOWN);
    key(KEY_SOFT_LEFT);
    ASSERT_EQ(ui_window_open_menu(window, menu, &anchor), TK_OK);
    key('1');
    EXPECT_EQ(g_chosen, (std::vector<std::string>{"y open", "x open", "y open", "x open"}));
    EXPECT_EQ(ui_window_get_menu(window), nullptr);
    g_menu_window = nullptr;
    ui_menu_destroy(menu);
}

TEST_F(Menus, Painting)
{
    Menu* menu = build("ab");
    ASSERT_EQ(ui_menu_add_item(item(menu, 0), ui_menu_create("x", nullptr, nullptr)), TK_OK);
    ASSERT_EQ(ui_window_open_menu(window, menu, &anchor), TK_OK);
    paint_screen();
    Rect p{};
    ASSERT_EQ(ui_widget_screen_rect(&menu->popup->widget, &p), TK_OK);
    // The frame, white inside it.
    EXPECT_EQ(at(p.left + 20, p.top), MENU_FRAME);
    EXPECT_EQ(at(p.left, p.top + 20), MENU_FRAME);
    EXPECT_EQ(at(p.right - 1, p.top + 20), MENU_FRAME);
    EXPECT_EQ(at(p.left + 20, p.bottom - 1), MENU_FRAME);
    EXPECT_EQ(at(p.left + 20, p.top + 1), MENU_FILL);
    EXPECT_EQ(at(p.left + 1, p.top + 20), MENU_FILL);
    EXPECT_EQ(at(p.right - 2, p.top + 20), MENU_FILL);
    EXPECT_EQ(at(p.left + 20, p.bottom - 2), MENU_FILL);
    EXPECT_EQ(at(p.left + 2, p.top + 2), MENU_FILL);
    // The focused row ("a", with sub-items): pale blue with the primary left edge, no line above
    // the first row, the arrow in the dark text colour: with n = 20 / 3 = 6 vertical lines at
    // x = width - 6 from y 6 for 6 rows, then 4 rows one to the right and one lower, then 2.
    Rect a{};
    ASSERT_EQ(ui_widget_screen_rect(item(menu, 0)->item_widget, &a), TK_OK);
    int32_t w = a.right - a.left;
    EXPECT_EQ(at(a.left + 3, a.top + 10), MENU_FOCUSED_BOX);
    EXPECT_EQ(at(a.left + 3, a.top), MENU_FOCUSED_BOX);
    for (int32_t x = 0; x < MENU_EDGE_WIDTH; ++x)
        EXPECT_EQ(at(a.left + x, a.top + 10), MENU_FOCUSED_EDGE) << x;
    EXPECT_EQ(at(a.left + MENU_EDGE_WIDTH, a.top + 10), MENU_FOCUSED_BOX);
    struct Stroke {
        int32_t x, y, n;
    } const arrow[] = {{w - 6, 6, 6}, {w - 5, 7, 4}, {w - 4, 8, 2}};
    for (const Stroke& s : arrow) {
        EXPECT_EQ(at(a.left + s.x, a.top + s.y - 1), MENU_FOCUSED_BOX) << s.x;
        for (int32_t y = s.y; y < s.y + s.n; ++y)
            EXPECT_EQ(at(a.left + s.x, a.top + y), MENU_FOCUSED_TEXT) << s.x << "," << y;
        EXPECT_EQ(at(a.left + s.x, a.top + s.y + s.n), MENU_FOCUSED_BOX) << s.x;
    }
    // The row of "b": white with the line above it, no arrow, its text from x 10 in the text
    // colour: the same pixels as that text drawn on the fill under the line.
    Rect b{};
    ASSERT_EQ(ui_widget_screen_rect(item(menu, 1)->item_widget, &b), TK_OK);
    Image* expected = gfx_image_create(Size{b.right - b.left, b.bottom - b.top}, 32,
                                       IMAGE_DRAWABLE | IMAGE_BLIT_SOURCE);
    ASSERT_NE(expected, nullptr);
    ASSERT_EQ(gfx_fill_rect(expected, MENU_FILL, nullptr), TK_OK);
    Rect line{0, 0, b.right - b.left, 1};
    ASSERT_EQ(gfx_fill_rect(expected, MENU_ROW_LINE, &line), TK_OK);
    Rect text_rect{10, 0, b.right - b.left, b.bottom - b.top};
    ASSERT_EQ(ui_draw_text_default(nullptr, expected, &text_rect, "b", MENU_TEXT, TEXT_ALIGN_LEFT),
              TK_OK);
    int32_t differing = 0;
    int32_t inked = 0;
    for (int32_t y = b.top; y < b.bottom; ++y)
        for (int32_t x = b.left; x < b.right; ++x) {
            uint32_t want = pixel_colour(expected->surface, x - b.left, y - b.top);
            differing += at(x, y) != want;
            inked += y > b.top && want != MENU_FILL;
        }
    (void)gfx_image_free(expected);
    EXPECT_EQ(differing, 0);
    EXPECT_GT(inked, 5);
    // The focus moves: the colours change places.
    key(KEY_DOWN);
    paint_screen();
    EXPECT_EQ(at(a.left + 3, a.top + 10), MENU_FILL);
    EXPECT_EQ(at(a.left + w - 6, a.top + 7), MENU_TEXT);
    EXPECT_EQ(at(b.left + 3, b.top + 10), MENU_FOCUSED_BOX);
    // Closing uncovers the window.
    ASSERT_EQ(ui_window_close_menu(window), TK_OK);
    Rect dirty = null_host_take_dirty(host);
    Rect covered{};
    ASSERT_EQ(rect_intersect(&covered, &dirty, &p), TK_OK);
    EXPECT_TRUE(rect_equal(&covered, &p));
    ui_menu_destroy(menu);
}

int32_t anchor_at_bottom(void*, const Rect* window_rect, Rect* out)
{
    *out = Rect{0, window_rect->bottom - 20, 60, window_rect->bottom};
    return 0;
}

// A sub-menu opens at its item's top and, when taller than the room below it, moves up to end
// where its top-level popup ends: above the soft-key bar the menu was opened over, never on it.
TEST_F(Menus, SubMenuStaysAboveTheBar)
{
    struct Case {
        const char* sub_items;
        bool moved_up;  // else at its item's top
    } const cases[] = {{"x", false}, {"wxyz", true}};
    for (const Case& c : cases) {
        Menu* menu = build("abcd");
        for (const char* i = c.sub_items; *i; ++i) {
            char caption[2] = {*i, '\0'};
            ASSERT_EQ(ui_menu_add_item(item(menu, 1), ui_menu_create(caption, nullptr, nullptr)), TK_OK);
        }
        ASSERT_EQ(ui_window_open_menu(window, menu, &anchor), TK_OK);
        key(KEY_DOWN);
        key(KEY_RIGHT);
        ASSERT_NE(item(menu, 1)->popup, nullptr) << c.sub_items;
        Rect root{}, row{}, sub{};
        ASSERT_EQ(ui_widget_screen_rect(&menu->popup->widget, &root), TK_OK);
        ASSERT_EQ(ui_widget_screen_rect(item(menu, 1)->item_widget, &row), TK_OK);
        ASSERT_EQ(ui_widget_screen_rect(&item(menu, 1)->popup->widget, &sub), TK_OK);
        EXPECT_EQ(root.bottom, anchor.top) << c.sub_items;
        EXPECT_EQ(sub.left, row.right + 1) << c.sub_items;
        EXPECT_LE(sub.bottom, root.bottom) << c.sub_items;
        if (c.moved_up)
            EXPECT_EQ(sub.bottom, root.bottom) << c.sub_items;
        else
            EXPECT_EQ(sub.top, row.top) << c.sub_items;
        ASSERT_EQ(ui_window_close_menu(window), TK_OK);
        ui_menu_destroy(menu);
    }
}

// A sub-menu with no room beside its item on either side covers its parent's popup whole (it
// lay over the parent's labels from the screen's right edge, cutting them); left closes it and
// the parent shows again.
TEST_F(Menus, SubMenuWithoutRoomBesideCoversItsParent)
{
    Menu* menu = build("abc");
    ASSERT_EQ(ui_menu_set_caption(item(menu, 1), "bbbbbbbbbbbbbb"), TK_OK);
    for (const char* caption : {"wwwwwwwwwwwwwwww", "x", "y", "z"})
        ASSERT_EQ(ui_menu_add_item(item(menu, 1), ui_menu_create(caption, nullptr, nullptr)), TK_OK);
    Size parent = ui_menu_popup_size(menu);
    Size sub_size = ui_menu_popup_size(item(menu, 1));
    ASSERT_GT(parent.width + sub_size.width, 240);
    ASSERT_EQ(ui_window_open_menu(window, menu, &anchor), TK_OK);
    key(KEY_DOWN);
    key(KEY_RIGHT);
    ASSERT_NE(item(menu, 1)->popup, nullptr);
    Rect root{}, sub{};
    ASSERT_EQ(ui_widget_screen_rect(&menu->popup->widget, &root), TK_OK);
    ASSERT_EQ(ui_widget_screen_rect(&item(menu, 1)->popup->widget, &sub), TK_OK);
    // Taller than its parent, it ends where the parent does (above the bar).
    int32_t height = std::max(parent.height, sub_size.height);
    EXPECT_EQ(text(sub), text(Rect{root.left, root.bottom - height,
                                   root.left + std::max(parent.width, sub_size.width), root.bottom}));
    EXPECT_EQ(focused(), "wwwwwwwwwwwwwwww");
    key(KEY_LEFT);
    EXPECT_EQ(item(menu, 1)->popup, nullptr);
    EXPECT_EQ(focused(), "bbbbbbbbbbbbbb");
    ASSERT_EQ(ui_window_close_menu(window), TK_OK);
    ui_menu_destroy(menu);
}

// After a rotation the anchor callback's new anchor places the popup again, the sub-menu follows
// its item, and the popups draw into the new back buffer.
TEST_F(Menus, ReplacedAfterRotation)
{
    Menu* menu = build("ab");
    ASSERT_EQ(ui_menu_add_item(item(menu, 0), ui_menu_create("x", nullptr, nullptr)), TK_OK);
    ASSERT_EQ(ui_menu_set_rect_callback(menu, anchor_at_bottom), TK_OK);
    ASSERT_EQ(ui_widget_set_rect_callback(&window->widget,
                                          [](void*, const Rect* parent, Rect* rect) {
                                              *rect = *parent;
                                              return 0;
                                          }),
              TK_OK);
    ASSERT_EQ(ui_window_open_menu(window, menu, &anchor), TK_OK);
    key(KEY_RIGHT);
    ASSERT_NE(item(menu, 0)->popup, nullptr);
    ASSERT_EQ(null_host_rotate(host), TK_OK);
    Rect p{};
    ASSERT_EQ(ui_widget_screen_rect(&menu->popup->widget, &p), TK_OK);
    Size size = ui_menu_popup_size(menu);
    EXPECT_EQ(text(p), "0," + std::to_string(220 - size.height) + "," + std::to_string(size.width) +
                           ",220");
    Rect row{};
    Rect sub{};
    ASSERT_EQ(ui_widget_screen_rect(item(menu, 0)->item_widget, &row), TK_OK);
    ASSERT_EQ(ui_widget_screen_rect(&item(menu, 0)->popup->widget, &sub), TK_OK);
    EXPECT_EQ(sub.left, row.right + 1);
    EXPECT_EQ(sub.top, row.top);
    paint_screen();
    EXPECT_EQ(at(p.left + 20, p.top), MENU_FRAME);
    EXPECT_EQ(at(sub.left + 20, sub.top), MENU_FRAME);
    ASSERT_EQ(ui_window_close_menu(window), TK_OK);

    // A menu that fits nowhere stays where it is.
    ASSERT_EQ(ui_menu_set_rect_callback(menu, [](void*, const Rect*, Rect* out) {
                  *out = Rect{0, 10, 60, 300};
                  return 0;
              }),
              TK_OK);
    ASSERT_EQ(ui_window_open_menu(window, menu, &anchor), TK_OK);
    Rect before{};
    ASSERT_EQ(ui_widget_screen_rect(&menu->popup->widget, &before), TK_OK);
    ASSERT_EQ(null_host_rotate(host), TK_OK);
    ASSERT_EQ(ui_widget_screen_rect(&menu->popup->widget, &p), TK_OK);
    EXPECT_EQ(text(p), text(before));
    ASSERT_EQ(ui_window_close_menu(window), TK_OK);
    ui_menu_destroy(menu);
}

// Losing the activation closes the menu; destroying the window destroys the menu open on it.
TEST_F(Menus, DeactivationAndDestruction)
{
    Menu* menu = build("ab");
    ASSERT_EQ(ui_window_open_menu(window, menu, &anchor), TK_OK);
    Rect all{0, 0, 240, 320};
    Window* other = ui_window_create('O', &all, 1, 0);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ui_window_get_menu(window), nullptr);
    EXPECT_EQ(menu->popup, nullptr);
    ASSERT_EQ(ui_window_destroy(other), TK_OK);
    ASSERT_EQ(ui_window_open_menu(window, menu, &anchor), TK_OK);
    key(KEY_DOWN);
    // The window goes with its menu (ASan checks that nothing is left or freed twice).
    ASSERT_EQ(ui_window_destroy(window), TK_OK);
    window = nullptr;
}

}  // namespace
