// The tree list on the null host: heights, opening and closing (exclusive with a style), the
// layout from the top node with indents and separators, the scroll bar that comes and goes, keys
// in display order, scroll commands, removal.
//
// Notation: groups are upper-case, their children lower-case. shown() lists the shown node
// widgets in the order they were made as "name@x,y" (tree coordinates).
#include "tests/toolkit/widget/support/kind_fixture.h"

#include "tests/base/support/pools.h"

#include "toolkit/toolkit_status.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/widget/scroll_bar.h"
#include "toolkit/widget/tree_list.h"
#include "toolkit/widget/widget_kind.h"

#include <gtest/gtest.h>

#include <string>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

class TreeTest : public KindTest {
protected:
    // A tree 100 wide at window (10, 10).
    TreeList* make(int32_t height, uint32_t style = 0)
    {
        Rect rect{10, 10, 110, 10 + height};
        tree = ui_tree_create('T', &w->widget, &rect, 1, style);
        EXPECT_NE(tree, nullptr);
        return tree;
    }
    // A node 80 wide, added at the end of group (the top level without one).
    Widget* add(char id, Widget* group = nullptr, int32_t height = 20)
    {
        Widget* node = plain(id, &tree->widget, 80, height);
        EXPECT_EQ(ui_tree_add_node(tree, group ? group : &tree->widget, node), TK_OK);
        return node;
    }
    Widget* at(char id)
    {
        return ui_widget_find_child(&tree->widget, id);
    }
    TreeListNode* rec(char id)
    {
        return ui_tree_find(tree, at(id));
    }
    std::string shown()
    {
        std::string text;
        for (ListNode* n = ui_widget_first_child_node(&tree->widget);
             n != list_end(ui_widget_children(&tree->widget)); n = n->next) {
            auto* child = static_cast<Widget*>(n->data);
            if (!child->shown || child->type != WIDGET_PANEL)
                continue;
            text += (text.empty() ? "" : " ") + name_of(child) + "@" + std::to_string(child->x) +
                    "," + std::to_string(child->y);
        }
        return text;
    }
    std::string top() const
    {
        return tree->top ? name_of(tree->top->widget) : "-";
    }
    std::string selected()
    {
        return ui_tree_selected(tree) ? name_of(ui_tree_selected(tree)) : "-";
    }
    std::string range() const
    {
        const ScrollBar* bar = tree->scroll_bar;
        if (!bar || !bar->widget.shown)
            return "no bar";
        return std::to_string(bar->range_start) + "-" + std::to_string(bar->range_end);
    }
    void open(char id)
    {
        ASSERT_EQ(ui_tree_expand(tree, rec(id)), TK_OK);
    }

    TreeList* tree = nullptr;
};

// ---- Heights and opening ------------------------------------------------------------------------

TEST_F(TreeTest, HeightsFollowWhatIsOpen)
{
    make(200);
    Widget* a = add('A');
    add('a', a);
    add('b', a);
    Widget* c = add('c', a);
    // Children of a closed group are hidden and do not count.
    EXPECT_EQ(tree->total_height, 20);
    EXPECT_FALSE(at('b')->shown);
    struct Step {
        const char* what;
        char node;
        int32_t group_height, total;
    };
    const Step steps[] = {
        {"open", 'A', 80, 80},         {"add", 'B', 80, 100},
        {"add under c", 'd', 80, 100},  // c is closed
        {"open", 'c', 100, 120},       {"close", 'A', 20, 40},
        {"open", 'A', 80, 100},  // c was closed with it
    };
    for (const Step& s : steps) {
        std::string what = s.what;
        if (what == "open")
            ASSERT_EQ(ui_tree_expand(tree, rec(s.node)), TK_OK);
        else if (what == "close")
            ASSERT_EQ(ui_tree_collapse(tree, rec(s.node)), TK_OK);
        else
            add(s.node, what == "add" ? nullptr : c);
        EXPECT_EQ(rec('A')->subtree_height, s.group_height) << what << " " << s.node;
        EXPECT_EQ(tree->total_height, s.total) << what << " " << s.node;
    }
    EXPECT_EQ(ui_tree_is_expanded(tree, c), 0);
    EXPECT_EQ(ui_tree_is_expanded(tree, a), 1);
    EXPECT_EQ(ui_tree_is_expanded(tree, &w->widget), -1);
    EXPECT_EQ(ui_tree_child_count(tree, a), 3);
    EXPECT_EQ(ui_tree_child_count(tree, &w->widget), 0);
    EXPECT_EQ(ui_tree_node_child(tree, a, 2), c);
    EXPECT_EQ(ui_tree_node_child(tree, a, 3), nullptr);
    EXPECT_EQ(ui_tree_node_child(tree, &tree->widget, 1), at('B'));
    // A group without children does not open; a node of another tree is refused.
    EXPECT_EQ(ui_tree_expand(tree, rec('B')), TK_NOT_DONE);
    EXPECT_EQ(ui_tree_add_node(tree, &w->widget, plain('x', &tree->widget, 80, 20)), TK_NOT_DONE);
    EXPECT_EQ(ui_tree_add_node(tree, &tree->widget, plain('y', &w->widget, 80, 20)), TK_NOT_DONE);
    EXPECT_EQ(ui_tree_add_node(tree, &tree->widget, a), TK_NOT_DONE);
    EXPECT_EQ(ui_tree_insert_node(tree, &tree->widget, plain('z', &tree->widget, 80, 20), 0),
              TK_NOT_DONE);
    // Put first: at the top level and in a group (open: its height follows).
    Widget* first = plain('F', &tree->widget, 80, 20);
    Widget* inner = plain('f', &tree->widget, 80, 20);
    ASSERT_EQ(ui_tree_insert_node(tree, &tree->widget, first, -1), TK_OK);
    ASSERT_EQ(ui_tree_insert_node(tree, a, inner, -5), TK_OK);
    EXPECT_EQ(ui_tree_node_child(tree, &tree->widget, 0), first);
    EXPECT_EQ(ui_tree_node_child(tree, a, 0), inner);
    EXPECT_EQ(rec('A')->subtree_height, 100);
    EXPECT_EQ(tree->total_height, 140);
    EXPECT_EQ(ui_tree_node_offset(tree, rec('A')), 20);
    EXPECT_EQ(ui_tree_node_offset(tree, ui_tree_find(tree, c)), 100);  // after F, A, f, a, b
}

TEST_F(TreeTest, WithAStyleOneGroupPerLevelIsOpen)
{
    struct Case {
        uint32_t style;
        int32_t others_stay_open;
    };
    const Case cases[] = {
        {0, 1}, {TREE_STYLE_LINE_BELOW, 0}, {TREE_STYLE_LINE_ABOVE, 0}, {0x40, 0}};
    for (const Case& c : cases) {
        make(200, c.style);
        Widget* a = add('A');
        Widget* b = add('B');
        Widget* x = add('X', a);
        add('y', a);
        add('x', x);
        add('z', b);
        open('A');
        open('X');
        open('B');
        EXPECT_EQ(ui_tree_is_expanded(tree, a), c.others_stay_open) << c.style;
        EXPECT_EQ(ui_tree_is_expanded(tree, x), c.others_stay_open) << c.style;
        EXPECT_EQ(ui_tree_is_expanded(tree, b), 1) << c.style;
        // Inside a group only the siblings close.
        (void)ui_tree_expand(tree, rec('A'));
        (void)ui_tree_expand(tree, rec('X'));
        EXPECT_EQ(ui_tree_is_expanded(tree, a), 1) << c.style;
        ASSERT_EQ(ui_widget_destroy(&tree->widget), TK_OK);
    }
}

// ---- Layout -------------------------------------------------------------------------------------

TEST_F(TreeTest, NodesArePlacedInDisplayOrderIndentedPerLevel)
{
    struct Case {
        uint32_t style;
        int32_t indent;
        int32_t height;
        char top;
        const char* shown;
    };
    const uint32_t both = TREE_STYLE_LINE_ABOVE | TREE_STYLE_LINE_BELOW;
    // A (open: a, X (open: x)), B; all of it is 100 high (without the lines).
    const Case cases[] = {
        {0, 10, 100, 'A', "A@0,0 a@10,20 X@10,40 x@20,60 B@0,80"},
        {both, 10, 100, 'A', "A@0,1 a@10,23 X@10,45 x@20,67"},  // B at 89 would pass 100
        {TREE_STYLE_LINE_ABOVE, 16, 100, 'A', "A@0,1 a@16,22 X@16,43 x@32,64"},  // B at 85 too
        // From a child of a tree too short for all: its group is hidden, the children start at
        // the top; the next group leaves the last child its line below.
        {TREE_STYLE_LINE_BELOW, 10, 90, 'a', "a@10,1 X@10,22 x@20,43 B@0,64"},
        {0, 10, 90, 'X', "X@10,0 x@20,20 B@0,40"},
    };
    for (const Case& c : cases) {
        make(c.height, c.style);
        ASSERT_EQ(ui_tree_set_spacing(tree, c.indent), TK_OK);
        Widget* a = add('A');
        add('a', a);
        Widget* x = add('X', a);
        add('x', x);
        add('B');
        open('A');
        open('X');
        ASSERT_EQ(ui_tree_layout(tree, rec(c.top)), TK_OK);
        EXPECT_EQ(shown(), c.shown) << c.style << " from " << c.top;
        ASSERT_EQ(ui_widget_destroy(&tree->widget), TK_OK);
    }
}

TEST_F(TreeTest, TheBarComesWithContentTallerThanTheTreeAndGoesWithIt)
{
    make(60);
    Widget* a = add('A');
    for (char id : {'a', 'b', 'c'})
        add(id, a);
    add('B');
    EXPECT_EQ(range(), "no bar");
    EXPECT_EQ(tree->scroll_bar, nullptr);
    ASSERT_EQ(ui_widget_set_focus(&tree->widget), TK_OK);
    EXPECT_EQ(selected(), "A");
    key(TK_KEY_ENTER);
    EXPECT_EQ(tree->total_height, 100);
    ASSERT_NE(tree->scroll_bar, nullptr);
    Rect bar{};
    ASSERT_EQ(ui_widget_get_rect(&tree->scroll_bar->widget, &bar), TK_OK);
    EXPECT_EQ(bar.left, 93);
    EXPECT_EQ(bar.bottom, 60);
    EXPECT_EQ(tree->scroll_bar->widget.id, TREE_BAR_ID);
    EXPECT_EQ(tree->scroll_bar->widget.z_level, -1);
    EXPECT_EQ(range(), "0-60");
    EXPECT_EQ(shown(), "A@0,0 a@10,20 b@10,40");
    // Node widgets are not narrowed for the bar.
    EXPECT_EQ(at('a')->width, 80);
    ASSERT_EQ(ui_tree_layout(tree, rec('b')), TK_OK);
    EXPECT_EQ(range(), "40-100");
    EXPECT_EQ(shown(), "b@10,0 c@10,20 B@0,40");
    // Closing the group makes everything fit: the view returns to the first node, the bar hides.
    ASSERT_EQ(ui_tree_collapse(tree, rec('A')), TK_OK);
    EXPECT_EQ(top(), "A");
    ASSERT_EQ(ui_tree_layout(tree, tree->top), TK_OK);
    EXPECT_EQ(range(), "no bar");
    EXPECT_EQ(shown(), "A@0,0 B@0,20");
    // A resize lays the nodes out again and moves the bar along the edge.
    open('A');
    ASSERT_EQ(ui_tree_set_scrollbar_width(tree, 12), TK_OK);
    ASSERT_EQ(ui_widget_resize(&tree->widget, Size{90, 80}), TK_OK);
    ASSERT_EQ(ui_widget_get_rect(&tree->scroll_bar->widget, &bar), TK_OK);
    EXPECT_EQ(bar.left, 78);
    EXPECT_EQ(bar.bottom, 80);
    EXPECT_EQ(range(), "0-80");
}

// ---- Keys and clicks ----------------------------------------------------------------------------

TEST_F(TreeTest, UpAndDownFollowTheDisplayOrderAndScrollANodeAtATime)
{
    make(60);
    Widget* a = add('A');
    add('a', a);
    add('b', a);
    add('B');
    add('C');
    open('A');
    ASSERT_EQ(ui_tree_layout(tree, tree->top), TK_OK);
    ASSERT_EQ(ui_widget_set_focus(&tree->widget), TK_OK);
    struct Step {
        int32_t key;
        const char* selected;
        const char* top;
    };
    const Step steps[] = {
        {TK_KEY_DOWN, "a", "A"}, {TK_KEY_DOWN, "b", "A"},
        {TK_KEY_DOWN, "B", "a"},  // the last visible node: the view moves a node
        {TK_KEY_DOWN, "C", "b"}, {TK_KEY_DOWN, "C", "b"},  // the end: nothing changes
        {TK_KEY_UP, "B", "b"},   {TK_KEY_UP, "b", "b"},
        {TK_KEY_UP, "a", "a"},   {TK_KEY_UP, "A", "A"},  // up from the first child: its group
        {TK_KEY_UP, "A", "A"},
    };
    for (const Step& s : steps) {
        key(s.key);
        EXPECT_EQ(selected(), s.selected) << "key " << s.key;
        EXPECT_EQ(top(), s.top) << "key " << s.key;
        EXPECT_EQ(name_of(ui_window_focused_widget(w)), s.selected) << "key " << s.key;
    }
    EXPECT_EQ(send(&tree->widget, UI_MSG_MOVE_UP), TK_NOT_DONE);
    ASSERT_EQ(ui_tree_select_widget(tree, at('C')), TK_OK);  // hidden: refused quietly
    EXPECT_EQ(selected(), "A");
    ASSERT_EQ(ui_tree_layout(tree, rec('b')), TK_OK);
    ASSERT_EQ(ui_tree_select_widget(tree, at('C')), TK_OK);
    EXPECT_EQ(send(&tree->widget, UI_MSG_MOVE_DOWN), TK_NOT_DONE);
    EXPECT_EQ(selected(), "C");
    EXPECT_EQ(top(), "b");
}

TEST_F(TreeTest, EnterAndClicksOpenAndCloseGroups)
{
    make(100);
    Widget* a = add('A');
    add('a', a);
    add('B');
    ASSERT_EQ(ui_widget_set_focus(&tree->widget), TK_OK);
    key(TK_KEY_ENTER);
    EXPECT_EQ(shown(), "A@0,0 a@10,20 B@0,40");
    key(TK_KEY_ENTER);
    EXPECT_EQ(shown(), "A@0,0 B@0,20");
    // A node without children stays as it is; Enter on it does nothing.
    key(TK_KEY_DOWN);
    EXPECT_EQ(selected(), "B");
    EXPECT_EQ(send(&tree->widget, UI_MSG_LEFT_CLICK), TK_NOT_DONE);
    // A touch on a node selects it, focuses it and opens or closes it.
    pen(UI_MSG_LEFT_DOWN, 15, 15);
    pen(UI_MSG_LEFT_UP, 15, 15);
    EXPECT_EQ(selected(), "A");
    EXPECT_EQ(name_of(ui_window_focused_widget(w)), "A");
    EXPECT_EQ(shown(), "A@0,0 a@10,20 B@0,40");
    pen(UI_MSG_LEFT_DOWN, 25, 35);
    pen(UI_MSG_LEFT_UP, 25, 35);
    EXPECT_EQ(selected(), "a");
    EXPECT_EQ(shown(), "A@0,0 a@10,20 B@0,40");
}

// ---- Scrolling ----------------------------------------------------------------------------------

TEST_F(TreeTest, ScrollCommandsMoveTheTopNode)
{
    struct Case {
        char top;
        int32_t value;
        char after;
    };
    // Ten nodes A-J of 20 in a tree of 60: three in view; a node's share of a drag is 98 / 10.
    const Case cases[] = {
        {'A', 101, 'C'},  {'E', 101, 'G'},  // page down: the lowest shown node goes to the top
        {'F', 101, 'H'},  {'H', 101, 'H'},  // ... or the last page when the rest fits
        {'G', -101, 'D'}, {'B', -101, 'A'}, {'A', -101, 'A'}, {'E', -10, 'D'}, {'E', -9, 'E'},
        {'A', -50, 'A'},  {'E', 9, 'E'},    {'E', 10, 'F'},   {'H', 50, 'H'},
    };
    make(60);
    for (char id = 'A'; id <= 'J'; ++id)
        add(id);
    for (const Case& c : cases) {
        ASSERT_EQ(ui_tree_layout(tree, rec(c.top)), TK_OK);
        ui_tree_on_scroll(&tree->widget, c.value);
        EXPECT_EQ(top(), std::string(1, c.after)) << c.top << " " << c.value;
        // The node selected before (the previous case's top) is out of view now: the top node
        // is selected.
        EXPECT_EQ(selected(), std::string(1, c.after)) << c.top << " " << c.value;
    }
}

TEST_F(TreeTest, ScrollingToTheSelectedNodeKeepsTheViewOnResize)
{
    make(60);
    for (char id = 'A'; id <= 'J'; ++id)
        add(id);
    ASSERT_EQ(ui_widget_set_focus(&tree->widget), TK_OK);
    for (int32_t i = 0; i < 7; ++i)
        key(TK_KEY_DOWN);
    EXPECT_EQ(selected(), "H");
    ASSERT_EQ(ui_tree_layout(tree, rec('A')), TK_OK);
    EXPECT_FALSE(at('H')->shown);
    ASSERT_EQ(ui_tree_scroll_to_selected(tree), TK_OK);
    EXPECT_EQ(top(), "F");
    EXPECT_TRUE(at('H')->shown);
    ASSERT_EQ(ui_widget_resize(&tree->widget, Size{120, 60}), TK_OK);
    EXPECT_EQ(top(), "F");
    EXPECT_EQ(shown(), "F@0,0 G@0,20 H@0,40");
}

// ---- Removal ------------------------------------------------------------------------------------

TEST_F(TreeTest, RemovingANodePassesTheSelectionToANeighbour)
{
    struct Case {
        const char* name;
        char selected, removed;
        const char* after;  // the selected node, the top node, whether A is open
    };
    // A (open: a, b, c), B, C in a tree of 200.
    const Case cases[] = {
        {"the selected last child", 'c', 'c', "b top A open 1"},
        {"the selected middle child", 'b', 'b', "c top A open 1"},
        {"the selected first child", 'a', 'a', "b top A open 1"},
        {"an unselected node", 'b', 'C', "b top A open 1"},
        {"a group above the selection", 'b', 'A', "B top B open -1"},
        {"the first top-level node", 'A', 'A', "B top B open -1"},
        {"the last top-level node", 'C', 'C', "B top A open 1"},
    };
    for (const Case& c : cases) {
        make(200);
        Widget* a = add('A');
        for (char id : {'a', 'b', 'c'})
            add(id, a);
        add('B');
        add('C');
        open('A');
        ASSERT_EQ(ui_tree_layout(tree, tree->top), TK_OK);
        ASSERT_EQ(ui_tree_select_widget(tree, at(c.selected)), TK_OK);
        uint32_t serial = at(c.removed)->serial;
        ASSERT_EQ(ui_tree_remove_node(tree, at(c.removed)), TK_OK);
        EXPECT_FALSE(ui_serial_is_live(serial)) << c.name;
        std::string after = selected() + " top " + top() + " open " +
                            std::to_string(ui_tree_is_expanded(tree, at('A')));
        EXPECT_EQ(after, c.after) << c.name;
        ASSERT_EQ(ui_widget_destroy(&tree->widget), TK_OK);
    }
}

TEST_F(TreeTest, RemovingTheOnlyChildSelectsAndClosesItsGroup)
{
    make(60);
    Widget* a = add('A');
    add('a', a);
    add('B');
    add('C');
    open('A');
    ASSERT_EQ(ui_tree_layout(tree, tree->top), TK_OK);
    ASSERT_EQ(ui_tree_select_widget(tree, at('a')), TK_OK);
    ASSERT_EQ(ui_tree_remove_node(tree, at('a')), TK_OK);
    EXPECT_EQ(selected(), "A");
    EXPECT_EQ(ui_tree_is_expanded(tree, a), 0);
    EXPECT_EQ(ui_tree_child_count(tree, a), 0);
    EXPECT_EQ(tree->total_height, 60);
    EXPECT_EQ(shown(), "A@0,0 B@0,20 C@0,40");
    EXPECT_EQ(ui_tree_remove_node(tree, &w->widget), TK_NOT_DONE);
}

TEST_F(TreeTest, RemovingTheGroupThatHoldsTheTopNodeMovesTheView)
{
    make(60);
    Widget* a = add('A');
    for (char id : {'a', 'b', 'c'})
        add(id, a);
    add('B');
    add('C');
    add('D');
    open('A');
    ASSERT_EQ(ui_tree_layout(tree, rec('b')), TK_OK);
    ASSERT_EQ(ui_tree_select_widget(tree, at('c')), TK_OK);
    // Destroyed straight, not through the tree: its children go with it.
    uint32_t child = at('b')->serial;
    ASSERT_EQ(ui_widget_destroy(a), TK_OK);
    EXPECT_FALSE(ui_serial_is_live(child));
    EXPECT_EQ(top(), "B");
    EXPECT_EQ(selected(), "B");
    EXPECT_EQ(shown(), "B@0,0 C@0,20 D@0,40");
    EXPECT_EQ(tree->total_height, 60);
    EXPECT_EQ(range(), "no bar");
    // The last nodes go: the tree is empty and keeps working.
    for (char id : {'B', 'C', 'D'})
        ASSERT_EQ(ui_tree_remove_node(tree, at(id)), TK_OK);
    EXPECT_EQ(top(), "-");
    EXPECT_EQ(tree->total_height, 0);
    add('E');
    EXPECT_EQ(top(), "E");
    EXPECT_EQ(shown(), "E@0,0");
}

// ---- Painting -----------------------------------------------------------------------------------

TEST_F(TreeTest, SeparatorsLieAboveAndBelowEveryShownNode)
{
    make(50, TREE_STYLE_LINE_ABOVE | TREE_STYLE_LINE_BELOW);
    Widget* a = add('A');
    add('a', a);
    add('B');
    open('A');
    ASSERT_EQ(ui_tree_layout(tree, tree->top), TK_OK);
    EXPECT_EQ(shown(), "A@0,1 a@10,23");
    paint();
    const Legend colours = {{TREE_LINE_ABOVE_COLOUR, '-'},
                            {TREE_LINE_BELOW_COLOUR, '='},
                            {WIDGET_DEFAULT_FILL, 'r'},
                            {own_colour('W'), 'W'}};
    // Window x 8-21 (tree x -2 to 11) and x 86-101 (the nodes' right ends at tree x 79 and 89):
    // lines stop a pixel short of a node's right edge.
    std::string left, right;
    for (int32_t y = 9; y < 56; ++y) {
        left += art({8, y, 22, y + 1}, colours);
        right += art({86, y, 102, y + 1}, colours);
    }
    std::string expected_left = "WWWWWWWWWWWWWW\n"
                                "WW------------\n";
    std::string expected_right = "WWWWWWWWWWWWWWWW\n"
                                 "---WWWWWWWWWWWWW\n";
    for (int32_t y = 11; y < 31; ++y) {
        expected_left += "WWrrrrrrrrrrrr\n";
        expected_right += "rrrrWWWWWWWWWWWW\n";
    }
    expected_left += "WW============\n"
                     "WWWWWWWWWWWW--\n";
    expected_right += "===WWWWWWWWWWWWW\n"
                      "-------------WWW\n";
    for (int32_t y = 33; y < 53; ++y) {
        expected_left += "WWWWWWWWWWWWrr\n";
        expected_right += "rrrrrrrrrrrrrrWW\n";
    }
    expected_left += "WWWWWWWWWWWW==\n"
                     "WWWWWWWWWWWWWW\n"
                     "WWWWWWWWWWWWWW\n";
    expected_right += "=============WWW\n"
                      "WWWWWWWWWWWWWWWW\n"
                      "WWWWWWWWWWWWWWWW\n";
    EXPECT_EQ(left, expected_left);
    EXPECT_EQ(right, expected_right);
}

}  // namespace
