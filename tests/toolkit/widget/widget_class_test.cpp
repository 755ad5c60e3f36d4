// Widget classes under a tight UI pool: every kind made with 0, 1, 2, ... blocks to spare until it
// is made. A refused make leaves nothing (no child, no window, every block and container node
// back); a make that succeeds has the same handlers and key bindings as one made freely, and its
// destruction gives everything back. The same for what the lists and trees register on the
// widgets they are handed (rows, nodes, the list's bar). Run under ASan, a widget the list or tree
// kept after its destruction shows as a use after free.
#include "tests/toolkit/support/pool_budget.h"
#include "tests/toolkit/widget/support/kind_fixture.h"

#include "toolkit/controls/button.h"
#include "toolkit/controls/check_box.h"
#include "toolkit/controls/label.h"
#include "toolkit/controls/progress_bar.h"
#include "toolkit/controls/soft_key.h"
#include "toolkit/page/page_view.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/page_scroll_bar.h"
#include "toolkit/widget/scroll_bar.h"
#include "toolkit/widget/tree_list.h"
#include "toolkit/widget/widget_kind.h"
#include "toolkit/window/window_manager.h"

#include <gtest/gtest.h>

#include <string>

KV_BUDGET_POOLS_ENVIRONMENT();

namespace {

constexpr Rect kRect{0, 0, 60, 40};

struct Maker {
    const char* name;
    Widget* (*make)(Widget* parent);  // windows take no parent
};

Widget* head_of(Window* window)
{
    return window ? &window->widget : nullptr;
}

const Maker kMakers[] = {
    {"button", [](Widget* p) { return ui_button_create('x', p, &kRect, 1, 0, "ok"); }},
    {"soft key", [](Widget* p) { return ui_softkey_create('x', p, &kRect, 1, 0, "ok"); }},
    {"check box", [](Widget* p) { return ui_checkbox_create('x', p, &kRect, 1, 0, "on"); }},
    {"label", [](Widget* p) { return ui_label_create('x', p, &kRect, 1, 0, "text"); }},
    {"edit box",
     [](Widget* p) { return ui_edit_create('x', p, &kRect, 1, 0, "text", EDIT_INPUT_PLAIN); }},
    {"masked edit box",
     [](Widget* p) { return ui_edit_create('x', p, &kRect, 1, 0, "text", EDIT_INPUT_MASKED); }},
    {"progress bar", [](Widget* p) { return ui_progress_create('x', p, &kRect, 1, 0, 40); }},
    {"scroll bar",
     [](Widget* p) {
         ScrollBar* bar = ui_scrollbar_create('x', p, &kRect, 1, SCROLL_BAR_LIST_STYLE);
         return bar ? &bar->widget : nullptr;
     }},
    {"page scroll bar",
     [](Widget* p) {
         PageScrollBar* bar = ui_pagebar_create('x', p, &kRect, 0, 100, 10, 1, PAGE_BAR_VERTICAL);
         return bar ? &bar->widget : nullptr;
     }},
    {"list",
     [](Widget* p) {
         ListWidget* list = ui_list_create('x', p, &kRect, 1, 0);
         return list ? &list->widget : nullptr;
     }},
    {"tree list",
     [](Widget* p) {
         TreeList* tree = ui_tree_create('x', p, &kRect, 1, 0);
         return tree ? &tree->widget : nullptr;
     }},
    {"page view",
     [](Widget* p) {
         PageView* view = page_view_create('x', p, &kRect, 0, 1, 0);
         return view ? &view->widget : nullptr;
     }},
    {"window", [](Widget*) { return head_of(ui_window_create('x', &kRect, 1, 0)); }},
    {"popup panel", [](Widget*) { return head_of(ui_panel_window_create('x', &kRect, 1)); }},
};

class WidgetClasses : public KindTest {
protected:
    // The widget's handlers and key bindings, with its children's.
    std::string wiring(Widget* widget)
    {
        std::string text = std::to_string(registry_widget_count(context->registry, widget)) + "/" +
                           std::to_string(list_size(&widget->key_bindings));
        List* children = ui_widget_children(widget);
        for (ListNode* n = list_first(children); n != list_end(children); n = n->next)
            text += " (" + wiring(static_cast<Widget*>(n->data)) + ")";
        return text;
    }
    int32_t windows()
    {
        return int32_t(list_size(&context->window_manager->windows));
    }
    void destroy(Widget* widget)
    {
        EXPECT_EQ(ui_widget_destroy(widget), TK_OK);
        (void)null_host_pump(host);
    }

    UiPoolBudget pool;
};

TEST_F(WidgetClasses, AMakeUnderAnyBudgetIsWholeOrLeavesNothing)
{
    Widget* parent = plain('p', &w->widget, 100, 100);
    ASSERT_NE(parent, nullptr);
    (void)null_host_pump(host);
    for (const Maker& maker : kMakers) {
        Widget* free_made = maker.make(parent);
        ASSERT_NE(free_made, nullptr) << maker.name;
        std::string expected = wiring(free_made);
        destroy(free_made);
        for (int32_t budget = 0;; ++budget) {
            ASSERT_LT(budget, 200) << maker.name << " is never made";
            SCOPED_TRACE(std::string(maker.name) + " with " + std::to_string(budget) + " blocks");
            int32_t children = ui_widget_child_count(parent);
            int32_t window_count = windows();
            size_t nodes = UiPoolBudget::free_nodes();
            pool.starve(budget);
            Widget* made = maker.make(parent);
            (void)null_host_pump(host);
            if (made) {
                EXPECT_EQ(wiring(made), expected);
                destroy(made);
            }
            EXPECT_EQ(ui_widget_child_count(parent), children);
            EXPECT_EQ(windows(), window_count);
            EXPECT_EQ(pool.free_blocks(), budget);
            EXPECT_EQ(UiPoolBudget::free_nodes(), nodes);
            pool.release();
            if (made)
                break;
        }
    }
}

// A row, node or bar the list or tree could not wire up is not taken: destroyed afterwards by its
// parent's owner, it leaves nothing behind in the list or tree (a kept pointer would be read when
// the list lays out and paints again).
TEST_F(WidgetClasses, PartsTheirHandlersCannotReachAreNotTaken)
{
    struct Case {
        const char* name;
        // Makes the part under the budget (the container is made before); whether it was taken.
        bool (*add)(Widget* container, Widget* part);
        // How many parts the container holds.
        int32_t (*count)(Widget* container);
        Widget* (*container)(Widget* parent);
        Widget* (*part)(Widget* container);  // made before the budget
    };
    const Case cases[] = {
        {"list row",
         [](Widget* c, Widget* row) { return ui_list_add_row(ui_list_of(c), row) == TK_OK; },
         [](Widget* c) { return ui_list_item_count(ui_list_of(c)); },
         [](Widget* p) {
             ListWidget* list = ui_list_create('l', p, &kRect, 1, 0);
             EXPECT_EQ(ui_list_add_column(list, 60, 0, "name"), TK_OK);
             return &list->widget;
         },
         [](Widget* c) {
             Rect row_rect{0, 0, 60, 10};
             Widget* row = ui_widget_create('r', c, &row_rect, 1, 0, WIDGET_PANEL);
             (void)ui_widget_create('c', row, &row_rect, 1, 0, WIDGET_PANEL);
             return row;
         }},
        {"tree node",
         [](Widget* c, Widget* node) { return ui_tree_add_node(ui_tree_of(c), c, node) == TK_OK; },
         [](Widget* c) { return int32_t(list_size(&ui_tree_of(c)->groups)); },
         [](Widget* p) { return &ui_tree_create('t', p, &kRect, 1, 0)->widget; },
         [](Widget* c) {
             Rect node_rect{0, 0, 60, 10};
             return ui_widget_create('n', c, &node_rect, 1, 0, WIDGET_PANEL);
         }},
        {"list scroll bar",
         [](Widget* c, Widget*) {
             return ui_list_add_scrollbar(ui_list_of(c), 0, SCROLL_BAR_LIST_STYLE) == TK_OK;
         },
         [](Widget* c) { return ui_list_of(c)->scroll_bar ? 1 : 0; },
         [](Widget* p) { return &ui_list_create('l', p, &kRect, 1, 0)->widget; },
         [](Widget*) -> Widget* { return nullptr; }},
    };
    for (const Case& c : cases) {
        for (int32_t budget = 0;; ++budget) {
            ASSERT_LT(budget, 100) << c.name << " is never taken";
            SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(budget) + " blocks");
            Widget* container = c.container(&w->widget);
            ASSERT_NE(container, nullptr);
            Widget* part = c.part(container);
            pool.starve(budget);
            bool taken = c.add(container, part);
            pool.release();
            EXPECT_EQ(c.count(container), taken ? 1 : 0);
            // Someone else destroys the part: the container forgets it.
            Widget* made =
                part ? part : (taken ? &ui_list_of(container)->scroll_bar->widget : nullptr);
            if (made)
                destroy(made);
            EXPECT_EQ(c.count(container), 0);
            paint();
            destroy(container);
            if (taken)
                break;
        }
    }
}

}  // namespace
