// The tree list: groups that open and close, each holding nodes that may be groups themselves.
// Every node is an ordinary widget the caller makes as a child of the tree; the tree keeps the
// group structure beside the widgets (TreeListNode records), shows the nodes of open groups one
// under the other from a top node, each level indented, and hides the rest. A click on a node (or
// Enter on the selected one) opens or closes it; with any style bit set only one group per level is
// open at a time. The up and down keys move the selection in display order, scrolling a node at a
// time; a scroll bar appears by itself while the content is taller than the tree.
//
// Display order: a node, then (while it is open) its children in order, each followed by its own
// open children, then the node's next sibling.
//
// Heights: a node's subtree height is its widget's height plus, while it is open, its children's
// subtree heights; the total height is the sum over the top-level nodes (separator pixels are
// not counted). The bar's range is the top node's offset and the offset after the shown nodes,
// in percent of the total.
//
// Nodes added to the tree are destroyed with it (or by ui_tree_remove_node with their subtree); a
// node widget destroyed directly leaves the tree as if removed. UI thread only.
#pragma once

#include "toolkit/widget/scroll_bar.h"
#include "toolkit/widget/widget.h"

#include "base/containers/list.h"

#include <cstdint>

// Style bits: a white line above every shown node, a blue one below it (one pixel each). Any
// style bit makes sibling groups exclusive.
inline constexpr uint32_t TREE_STYLE_LINE_ABOVE = 0x1000;
inline constexpr uint32_t TREE_STYLE_LINE_BELOW = 0x2000;
inline constexpr uint32_t TREE_LINE_ABOVE_COLOUR = 0xffffffff;
inline constexpr uint32_t TREE_LINE_BELOW_COLOUR = 0xff79abe2;

inline constexpr int32_t TREE_DEFAULT_INDENT = 10;
inline constexpr int32_t TREE_BAR_ID = 0x10701001;
// A stored bar width below 8 gives a bar of this width.
inline constexpr int32_t TREE_BAR_WIDTH = 7;

struct TreeListNode {
    Widget* widget;          // a child widget of the tree
    List children;           // TreeListNode*, in order
    int32_t expanded;        // 1 open
    int32_t subtree_height;  // see Heights above
    TreeListNode* parent;    // null at top level
    ListNode* link;          // its place in its parent's children (or the tree's groups)
};

struct TreeList {
    Widget widget;             // the head; widget.type is WIDGET_TREE_LIST
    List groups;               // TreeListNode*: the top-level nodes in display order
    TreeListNode* top;         // the first node placed at the top of the view; null while empty
    ScrollBar* scroll_bar;     // null until the content first outgrows the tree
    int32_t scroll_bar_width;  // below 8: TREE_BAR_WIDTH when the bar is made
    int32_t total_height;      // sum of the top-level subtree heights
    int32_t indent;            // a child's offset from its group's left edge
};

// The tree whose head this is; null for null or a widget of another kind.
TreeList* ui_tree_of(Widget* widget);

// A tree from the UI pool: its handlers (destroy, click on the tree, the moves 914 and 915, focus,
// size), Enter and the up and down arrows bound to them, the separators' painting; indent
// TREE_DEFAULT_INDENT. Null when memory is short (widget_kind_create).
TreeList* ui_tree_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                         uint32_t style);

// Adds node (a child widget of the tree) at the end of group's children, or of the top level when
// group is the tree itself; a click on it opens or closes it. Under a closed group the node is
// hidden and nothing else changes; otherwise the heights follow and the tree is laid out again.
// TK_NOT_DONE when group is no node of the tree, node is no child of the tree or is a node already,
// or when memory is short (traced).
[[nodiscard]] int32_t ui_tree_add_node(TreeList* tree, Widget* group, Widget* node);
// The same; where > 0 appends, where < 0 puts the node first. TK_NOT_DONE for where 0.
[[nodiscard]] int32_t ui_tree_insert_node(TreeList* tree, Widget* group, Widget* node,
                                          int32_t where);
// Takes the node out and destroys it with its whole subtree. A selected node (or one above the
// selected node) hands the selection to its group when it was the only child (the group is then
// closed), to the previous sibling when it was the last, else to the next one. TK_NOT_DONE when
// the widget is no node of the tree.
[[nodiscard]] int32_t ui_tree_remove_node(TreeList* tree, Widget* widget);

// Queries. The n-th child of group (the n-th top-level node when group is the tree), null when out
// of range; -1 when the widget is no node; 0 children when not found.
Widget* ui_tree_node_child(TreeList* tree, Widget* group, int32_t n);
[[nodiscard]] int32_t ui_tree_is_expanded(TreeList* tree, Widget* widget);
[[nodiscard]] int32_t ui_tree_child_count(TreeList* tree, Widget* widget);
// The first selected node's widget in tree order, or null.
Widget* ui_tree_selected(TreeList* tree);

[[nodiscard]] int32_t ui_tree_set_spacing(TreeList* tree, int32_t indent);
[[nodiscard]] int32_t ui_tree_set_scrollbar_width(TreeList* tree, int32_t width);
// Shows the view from the first node, then moves the top node down one node at a time until the
// selected node is shown (or no node is left).
[[nodiscard]] int32_t ui_tree_scroll_to_selected(TreeList* tree);

// Opens node (closing its open siblings first when the tree has a style) or closes it with all
// its open descendants; the heights follow. The tree is not laid out again.
[[nodiscard]] int32_t ui_tree_expand(TreeList* tree, TreeListNode* node);
[[nodiscard]] int32_t ui_tree_collapse(TreeList* tree, TreeListNode* node);
// Makes widget (a shown node) the only selected child of the tree; the focus moves with the
// selection when the node selected before had it.
[[nodiscard]] int32_t ui_tree_select_widget(TreeList* tree, Widget* widget);

// Display order: the node after and before, null at the ends.
TreeListNode* ui_tree_next_node(TreeList* tree, TreeListNode* node);
TreeListNode* ui_tree_prev_node(TreeList* tree, TreeListNode* node);
// The sum of the subtree heights before the node in display order.
[[nodiscard]] int32_t ui_tree_node_offset(TreeList* tree, TreeListNode* node);
// The record of a node widget, null when it is none.
TreeListNode* ui_tree_find(TreeList* tree, Widget* widget);

// Places the shown nodes from top, hides the others, and shows, hides or sets the scroll bar.
[[nodiscard]] int32_t ui_tree_layout(TreeList* tree, TreeListNode* top);
// The scroll bar's callback (see ScrollCallback): a page up or down, a node per drag step.
void ui_tree_on_scroll(Widget* owner, int32_t value);
