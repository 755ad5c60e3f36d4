// The widget tree on the null host: z-order in painting and hit testing, show propagation,
// canvases that follow moves and hide a widget pushed out of its parent, the geometry
// notifications, relayout, focus and destruction. Pixels are read back from the screen's back
// buffer as text, one character per pixel (each widget paints its own id).
#include "tests/toolkit/support/ui_fixture.h"

#include "tests/base/support/pools.h"

#include "toolkit/toolkit_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

using WidgetTree = UiTest;

bool same(const Rect& got, Rect want)
{
    return rect_equal(&got, &want);
}

// A pointer to a temporary Rect, valid for the call it is passed to.
const Rect* at(const Rect& r)
{
    return &r;
}

std::string child_ids(Widget* parent)
{
    std::string ids;
    for (ListNode* n = ui_widget_first_child_node(parent); n != list_end(ui_widget_children(parent));
         n = n->next)
        ids += name_of(static_cast<Widget*>(n->data));
    return ids;
}

void paint_window(Window* window)
{
    Rect all{};
    ASSERT_EQ(ui_widget_get_local_rect(&window->widget, &all), TK_OK);
    ASSERT_EQ(ui_widget_paint_tree(&window->widget, &all), TK_OK);
}

TEST_F(WidgetTree, ZOrderDecidesPaintingAndHitting)
{
    Window* w = make_window('W', {0, 0, 12, 3});
    Widget* a = panel('a', &w->widget, {0, 0, 6, 3});
    Widget* b = panel('b', &w->widget, {3, 0, 9, 3});  // same z as a, newer: in front of a
    Widget* c = panel('c', &w->widget, {6, 0, 12, 3});
    ASSERT_EQ(ui_widget_set_z(c, -1), TK_OK);  // lower z: in front of both
    EXPECT_EQ(child_ids(&w->widget), "abc");
    paint_window(w);
    EXPECT_EQ(screen_art({0, 1, 12, 2}), "aaabbbcccccc\n");
    EXPECT_EQ(ui_window_hit_test(&w->widget, 4, 1), b);
    EXPECT_EQ(ui_window_hit_test(&w->widget, 7, 1), c);
    EXPECT_EQ(ui_window_hit_test(&w->widget, 11, 2), c);  // edges included
    EXPECT_EQ(ui_window_hit_test(&w->widget, 20, 2), &w->widget);
    (void)log();

    // A new z takes the widget out of the list and back in by its z.
    ASSERT_EQ(ui_widget_set_z(a, -2), TK_OK);
    EXPECT_EQ(log({"/8", "/10", "/11"}), "W/11 W/10 a/8=-2");
    EXPECT_EQ(child_ids(&w->widget), "bca");
    paint_window(w);
    EXPECT_EQ(screen_art({0, 1, 12, 2}), "aaaaaacccccc\n");
    EXPECT_EQ(ui_window_hit_test(&w->widget, 4, 1), a);

    // Equal z again: after the last sibling whose z is greater or equal.
    Widget* d = panel('d', &w->widget, {0, 0, 1, 1});
    ASSERT_EQ(ui_widget_set_z(d, -1), TK_OK);
    EXPECT_EQ(child_ids(&w->widget), "bcda");
    // Hidden and disabled children are not hit; a widget whose own hit test refuses is not.
    ASSERT_EQ(ui_widget_show(a, 0), TK_OK);
    EXPECT_EQ(ui_window_hit_test(&w->widget, 4, 1), b);
    ASSERT_EQ(ui_widget_set_enabled(b, 0), TK_OK);
    EXPECT_EQ(ui_window_hit_test(&w->widget, 4, 1), &w->widget);
    b->hit_test = nullptr;
    EXPECT_EQ(ui_widget_hit_test(b, 4, 1), nullptr);
}

TEST_F(WidgetTree, ShowPassesTheCallersFlagDownEveryLevel)
{
    Window* w = make_window('W', {0, 0, 10, 10});
    Widget* p = panel('p', &w->widget, {2, 2, 8, 8});
    Widget* c = panel('c', p, {0, 0, 4, 4}, 0);  // asked hidden
    Widget* g = panel('g', c, {0, 0, 2, 2});     // asked shown, below a hidden child
    (void)log();
    (void)null_host_take_dirty(host);

    ASSERT_EQ(ui_widget_show(p, 0), TK_OK);
    EXPECT_EQ(log({"/3"}), "p/3=0 c/3=0 g/3=0");
    // Hiding invalidates while the widget is still shown: its area gets repainted.
    Rect dirty = null_host_take_dirty(host);
    EXPECT_TRUE(same(dirty, {2, 2, 8, 8}));
    EXPECT_EQ(p->shown_requested, 0);

    ASSERT_EQ(ui_widget_show(p, 1), TK_OK);
    EXPECT_EQ(log({"/3"}), "p/3=1 c/3=0 g/3=1");
    EXPECT_EQ(c->shown, 0);
    EXPECT_EQ(g->shown, 1);
    EXPECT_EQ(g->shown_requested, 1);

    // A hidden widget is not painted, nor are its children.
    paint_window(w);
    EXPECT_EQ(screen_art({0, 4, 10, 5}), "WWpppppp" "WW\n");
}

TEST_F(WidgetTree, CanvasesFollowMovesAndHideWidgetsPushedOut)
{
    Window* w = make_window('W', {10, 5, 20, 10});  // screen (10, 5)
    Widget* p = panel('p', &w->widget, {1, 1, 7, 4});
    Widget* c = panel('c', p, {1, 1, 3, 2});
    Widget* q = panel('q', p, {3, 1, 5, 2}, 0);  // asked hidden
    paint_window(w);
    EXPECT_EQ(screen_art({10, 7, 20, 8}), "WpccpppWWW\n");
    (void)log();
    (void)null_host_take_dirty(host);

    // Wholly out of the window: no pixels, hidden, slot 3 for p and its shown child.
    ASSERT_EQ(ui_widget_move(p, Point{12, 1}), TK_OK);
    EXPECT_EQ(log({"/1", "/3", "/9"}), "p/3=0 c/3=0 q/3=0 p/1=12,1");
    EXPECT_EQ(p->shown, 0);
    EXPECT_EQ(c->shown, 0);
    EXPECT_FALSE(ui_widget_has_pixels(p));
    // Only the old area was repainted; the new one is outside.
    Rect dirty = null_host_take_dirty(host);
    EXPECT_TRUE(same(dirty, {11, 6, 17, 9}));
    EXPECT_EQ(ui_widget_invalidate(p), TK_OK);
    dirty = null_host_take_dirty(host);
    EXPECT_TRUE(rect_is_empty(&dirty));
    EXPECT_EQ(ui_widget_paint_tree(p, at(Rect{0, 0, 6, 3})), TK_NOT_DONE);

    // Back in: shown as requested, canvases rebuilt for the shown ones.
    ASSERT_EQ(ui_widget_move(p, Point{2, 1}), TK_OK);
    EXPECT_EQ(log({"/1", "/3", "/9"}), "p/3=1 p/9 c/3=1 c/9 q/3=0 p/1=2,1");
    EXPECT_EQ(q->shown, 0);
    paint_window(w);
    EXPECT_EQ(screen_art({10, 7, 20, 8}), "WWpccpppWW\n");

    // Partly out: still shown, its canvas clipped to the parent.
    ASSERT_EQ(ui_widget_move(p, Point{7, 0}), TK_OK);
    EXPECT_EQ(p->shown, 1);
    paint_window(w);
    EXPECT_EQ(screen_art({10, 6, 20, 7}), "WWWWWWWpcc\n");
}

TEST_F(WidgetTree, GeometryNotifications)
{
    Window* w = make_window('W', {0, 0, 20, 20});
    Widget* a = panel('a', &w->widget, {1, 1, 5, 5});
    watch(a, {UI_MSG_SIZE});
    (void)log();
    struct Step {
        const char* what;
        Rect rect;  // the new rect; resize / move when only one part changes
        const char* log;
    };
    const Step steps[] = {
        {"set_rect, unchanged", {1, 1, 5, 5}, ""},
        {"set_rect, moved only", {2, 3, 6, 7}, "a/1=2,3"},
        {"set_rect, resized only", {2, 3, 5, 9}, "a/0=3x6 a.5:3x6 a/1=2,3"},
        {"set_rect, both", {0, 0, 2, 2}, "a/0=2x2 a.5:2x2 a/1=0,0"},
    };
    for (const Step& s : steps) {
        ASSERT_EQ(ui_widget_set_rect(a, &s.rect), TK_OK);
        EXPECT_EQ(log({"/0", "/1", ".5"}), s.log) << s.what;
    }
    ASSERT_EQ(ui_widget_resize(a, Size{2, 2}), TK_OK);  // unchanged
    ASSERT_EQ(ui_widget_move(a, Point{0, 0}), TK_OK);   // unchanged
    EXPECT_EQ(log(), "");
    ASSERT_EQ(ui_widget_resize(a, Size{4, 1}), TK_OK);
    EXPECT_EQ(log({"/0", "/1", ".5"}), "a/0=4x1 a.5:4x1");
    ASSERT_EQ(ui_widget_move(a, Point{3, 4}), TK_OK);
    EXPECT_EQ(log({"/0", "/1", ".5"}), "a/1=3,4");

    Rect r{};
    Widget* b = panel('b', a, {1, 0, 2, 1});
    ASSERT_EQ(ui_widget_screen_rect(b, &r), TK_OK);
    EXPECT_TRUE(same(r, {4, 4, 5, 5}));
    ASSERT_EQ(ui_widget_move(&w->widget, Point{10, 10}), TK_OK);
    ASSERT_EQ(ui_widget_screen_rect(b, &r), TK_OK);
    EXPECT_TRUE(same(r, {14, 14, 15, 15}));
    ASSERT_EQ(ui_widget_window_rect(b, &r), TK_OK);
    EXPECT_TRUE(same(r, {4, 4, 5, 5}));
    ASSERT_EQ(ui_widget_window_rect(&w->widget, &r), TK_OK);
    EXPECT_TRUE(same(r, {0, 0, 20, 20}));
    Point p{15, 16};
    ASSERT_EQ(ui_point_from_screen(b, &p), TK_OK);
    EXPECT_EQ(p.x, 1);
    EXPECT_EQ(p.y, 2);
    // The children's canvases moved with the window.
    paint_window(w);
    EXPECT_EQ(screen_art({13, 14, 16, 15}), "aba\n");
}

TEST_F(WidgetTree, PaintingIsClippedToTheDirtyArea)
{
    Window* w = make_window('W', {0, 0, 8, 3});
    (void)panel('a', &w->widget, {1, 0, 3, 3});
    (void)panel('b', &w->widget, {5, 0, 7, 3});
    paint_window(w);
    // Repaint only (2, 1)-(6, 2) after the widgets changed colour.
    ASSERT_EQ(ui_widget_set_id(ui_widget_find_child(&w->widget, 'a'), 'x'), TK_OK);
    ASSERT_EQ(ui_widget_set_id(ui_widget_find_child(&w->widget, 'b'), 'y'), TK_OK);
    ASSERT_EQ(ui_widget_set_id(&w->widget, 'V'), TK_OK);
    ASSERT_EQ(ui_widget_paint_tree(&w->widget, at(Rect{2, 1, 6, 2})), TK_OK);
    EXPECT_EQ(screen_art({0, 0, 8, 3}), "WaaWWbbW\n"
                                        "WaxVVybW\n"
                                        "WaaWWbbW\n");
}

// Relayout callbacks receive no widget: the preset rectangle tells which one is asked.
std::vector<std::string> g_relaid;

int32_t grow_by_one(void*, const Rect* parent, Rect* rect)
{
    g_relaid.push_back(std::to_string(rect->left) + "," + std::to_string(rect->top) + " in " +
                       std::to_string(parent->right) + "x" + std::to_string(parent->bottom));
    rect->right += 1;
    rect->bottom += 1;
    return 0;
}

int32_t refuse(void*, const Rect* parent, Rect* rect)
{
    (void)grow_by_one(nullptr, parent, rect);
    return 1;
}

TEST_F(WidgetTree, RelayoutStopsAtWidgetsWithoutCallbackOrRefusing)
{
    g_relaid.clear();
    Window* w = make_window('W', {0, 0, 10, 10});
    Widget* p = panel('p', &w->widget, {1, 1, 5, 5});
    Widget* q = panel('q', p, {2, 2, 3, 3});        // no callback: its subtree is not visited
    Widget* r = panel('r', q, {0, 0, 1, 1});
    Widget* s = panel('s', p, {3, 3, 4, 4});        // refuses: stays as it is
    Widget* t = panel('t', s, {0, 0, 1, 1});
    for (Widget* x : {&w->widget, p, r, t})
        ASSERT_EQ(ui_widget_set_rect_callback(x, grow_by_one), TK_OK);
    ASSERT_EQ(ui_widget_set_rect_callback(s, refuse), TK_OK);
    ASSERT_EQ(ui_widget_relayout(&w->widget, nullptr, at(Rect{0, 0, 40, 30})), TK_OK);
    // The window's new size is its children's parent rectangle.
    EXPECT_EQ(g_relaid, (std::vector<std::string>{"0,0 in 40x30", "1,1 in 11x11", "3,3 in 5x5"}));
    EXPECT_EQ(w->widget.width, 11);
    EXPECT_EQ(p->width, 5);
    EXPECT_EQ(q->width, 1);
    EXPECT_EQ(r->width, 1);
    EXPECT_EQ(s->width, 1);
    EXPECT_EQ(t->width, 1);
    // A window's canvas follows its new size.
    Size size{};
    ASSERT_EQ(gfx_image_get_size(w->widget.canvas, &size), TK_OK);
    EXPECT_EQ(size.width, 11);
}

TEST_F(WidgetTree, SelectionReachesTheSubtreeDepthFirst)
{
    Window* w = make_window('W', {0, 0, 10, 10});
    Widget* p = panel('p', &w->widget, {0, 0, 5, 5});
    Widget* a = panel('a', p, {0, 0, 1, 1});
    Widget* b = panel('b', a, {0, 0, 1, 1});
    Widget* c = panel('c', p, {1, 0, 2, 1});
    for (Widget* x : {p, a, b, c})
        watch(x, {UI_MSG_SELECTED});
    ASSERT_EQ(ui_widget_set_selected(p, 1), TK_OK);
    EXPECT_EQ(log({".9"}), "p.9 a.9 b.9 c.9");
    EXPECT_TRUE(ui_widget_is_selected(b));
    EXPECT_FALSE(ui_widget_is_selected(&w->widget));
}

TEST_F(WidgetTree, FocusLeavesADestroyedSubtree)
{
    Window* w = make_window('W', {0, 0, 20, 20});
    Widget* p = panel('p', &w->widget, {0, 0, 10, 10});
    Widget* c = panel('c', p, {0, 0, 5, 5});
    Widget* d = panel('d', c, {0, 0, 2, 2});
    for (Widget* x : {p, c, d})
        watch(x, {UI_MSG_FOCUS_GAINED, UI_MSG_FOCUS_LOST, UI_MSG_DESTROY});
    ASSERT_EQ(ui_widget_set_focus(c), TK_OK);
    EXPECT_EQ(log({".7", ".8", "/4"}), "c.7 c/4=1");
    EXPECT_EQ(ui_window_focused_widget(w), c);

    // The focused widget goes: its parent takes the focus, then the subtree gets message 2.
    ASSERT_EQ(ui_widget_destroy(c), TK_OK);
    EXPECT_EQ(log({".7", ".8", ".2", "/4", "/11"}), "c.8 c/4=0 p.7 p/4=1 p/11 c.2 d.2");
    EXPECT_EQ(ui_window_focused_widget(w), p);
    EXPECT_EQ(p->focused, 1);

    // A parent that cannot take the focus: the window keeps none rather than a freed widget.
    Widget* e = panel('e', p, {0, 0, 2, 2});
    Widget* f = panel('f', e, {0, 0, 1, 1});
    ASSERT_EQ(ui_widget_set_focusable(e, 0), TK_OK);
    ASSERT_EQ(ui_widget_set_focus(e), TK_NOT_DONE);
    ASSERT_EQ(ui_widget_set_focus(f), TK_OK);
    ASSERT_EQ(ui_widget_destroy(f), TK_OK);
    EXPECT_EQ(ui_window_focused_widget(w), nullptr);

    // Destroying an ancestor of the focused widget moves the focus too.
    Widget* g = panel('g', e, {0, 0, 1, 1});
    ASSERT_EQ(ui_widget_set_focus(g), TK_OK);
    ASSERT_EQ(ui_widget_destroy(e), TK_OK);
    EXPECT_EQ(ui_window_focused_widget(w), p);
    // Hidden or disabled widgets cannot take the focus.
    Widget* h = panel('h', p, {0, 0, 1, 1}, 0);
    EXPECT_EQ(ui_widget_set_focus(h), TK_NOT_DONE);
    EXPECT_EQ(ui_window_focused_widget(w), p);
}

int32_t destroy_target(Widget* target, int32_t, uintptr_t, int32_t*)
{
    EXPECT_EQ(ui_widget_destroy(target), TK_NOT_DONE);  // already being destroyed
    return 0;
}

Widget* g_victim = nullptr;

int32_t destroy_victim(Widget*, int32_t, uintptr_t, int32_t*)
{
    if (g_victim) {
        EXPECT_EQ(ui_widget_destroy(g_victim), TK_OK);
        g_victim = nullptr;
    }
    return 0;
}

TEST_F(WidgetTree, DestructionIsDepthFirstAndSurvivesItsHandlers)
{
    Window* w = make_window('W', {0, 0, 20, 20});
    Widget* p = panel('p', &w->widget, {0, 0, 10, 10});
    Widget* a = panel('a', p, {0, 0, 5, 5});
    Widget* a1 = panel('1', a, {0, 0, 1, 1});
    Widget* b = panel('b', p, {5, 0, 9, 5});
    Widget* other = panel('o', &w->widget, {10, 0, 12, 2});
    for (Widget* x : {p, a, a1, b, other})
        watch(x, {UI_MSG_DESTROY, UI_MSG_CAPTURE_LOST});
    uint32_t serials[] = {p->serial, a->serial, a1->serial, b->serial};
    ASSERT_EQ(ui_register_handler(a, UI_MSG_DESTROY, nullptr, destroy_target, 0), TK_OK);
    // A handler of message 2 that destroys a widget outside the subtree.
    g_victim = other;
    ASSERT_EQ(ui_register_handler(b, UI_MSG_DESTROY, nullptr, destroy_victim, 0), TK_OK);
    ASSERT_EQ(ui_set_capture(a1), TK_OK);
    (void)log();

    ASSERT_EQ(ui_widget_destroy(p), TK_OK);
    EXPECT_EQ(log({".2", ".533"}), "p.2 a.2 1.533 1.2 o.2 b.2");
    for (uint32_t s : serials)
        EXPECT_FALSE(ui_serial_is_live(s));
    EXPECT_EQ(ui_get_capture(), nullptr);
    EXPECT_EQ(ui_widget_child_count(&w->widget), 0);
    EXPECT_EQ(ui_widget_destroy(nullptr), TK_NOT_DONE);
}

TEST_F(WidgetTree, InvalidationReachesTheHostInScreenCoordinates)
{
    Window* w = make_window('W', {10, 5, 30, 25});
    Widget* p = panel('p', &w->widget, {2, 2, 12, 12});
    Widget* c = panel('c', p, {1, 1, 4, 4});
    (void)null_host_take_dirty(host);
    (void)log();
    ASSERT_EQ(ui_widget_invalidate_rect(c, at(Rect{1, 1, 2, 2})), TK_OK);
    Rect dirty = null_host_take_dirty(host);
    EXPECT_TRUE(same(dirty, {14, 9, 15, 10}));
    EXPECT_EQ(log({"/7"}), "c/7=1,1,2,2");
    ASSERT_EQ(ui_widget_invalidate(c), TK_OK);
    EXPECT_EQ(log({"/7"}), "c/7=-");
    dirty = null_host_take_dirty(host);
    EXPECT_TRUE(same(dirty, {13, 8, 16, 11}));
    // Clipped to the window.
    ASSERT_EQ(ui_widget_invalidate_rect(p, at(Rect{-5, -5, 100, 3})), TK_OK);
    dirty = null_host_take_dirty(host);
    EXPECT_TRUE(same(dirty, {10, 5, 30, 10}));
    // A hidden widget invalidates nothing.
    ASSERT_EQ(ui_widget_show(p, 0), TK_OK);
    (void)null_host_take_dirty(host);
    (void)log();
    ASSERT_EQ(ui_widget_invalidate(c), TK_OK);
    dirty = null_host_take_dirty(host);
    EXPECT_TRUE(rect_is_empty(&dirty));
    EXPECT_EQ(log({"/7"}), "");
}

TEST(WidgetTreeWithoutContext, NullWidgetsAndNoContext)
{
    EXPECT_EQ(ui_widget_show(nullptr, 1), TK_NOT_DONE);
    EXPECT_EQ(ui_widget_move(nullptr, Point{}), TK_NOT_DONE);
    EXPECT_EQ(ui_widget_get_parent(nullptr), nullptr);
    EXPECT_EQ(ui_widget_top_window(nullptr), nullptr);
    EXPECT_EQ(ui_widget_set_focus(nullptr), TK_NOT_DONE);
    // Without a context: serial 0, no handlers, but the tree still works.
    Rect r{0, 0, 4, 4};
    Widget* root = ui_widget_create('r', nullptr, &r, 1, 0, WIDGET_PANEL);
    ASSERT_NE(root, nullptr);
    Widget* kid = ui_widget_create('k', root, &r, 1, 0, WIDGET_PANEL);
    ASSERT_NE(kid, nullptr);
    EXPECT_EQ(root->serial, 0u);
    EXPECT_EQ(ui_widget_child_count(root), 1);
    EXPECT_EQ(ui_widget_top_window(kid), nullptr);  // no window at the end of the chain
    EXPECT_EQ(ui_widget_top_window(root), root);
    EXPECT_EQ(ui_widget_destroy(root), TK_OK);
}

}  // namespace
