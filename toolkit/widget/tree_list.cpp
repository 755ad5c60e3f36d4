// The tree list: node records, display order, heights, layout, opening and closing, selection,
// keys, scrolling, removal, separators.
#include "toolkit/widget/tree_list.h"

#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/widget_kind.h"
#include "toolkit/widget/widget_paint.h"
#include "toolkit/widget/widget_walk.h"

#include "base/memory/pool.h"
#include "base/trace/trace.h"

#include <algorithm>
#include <iterator>

namespace {

TreeListNode* node_of(ListNode* link)
{
    return static_cast<TreeListNode*>(link->data);
}

List* siblings_of(TreeList* tree, TreeListNode* node)
{
    return node->parent ? &node->parent->children : &tree->groups;
}

TreeListNode* first_in(List* list)
{
    return list_size(list) ? node_of(list_first(list)) : nullptr;
}

TreeListNode* last_in(List* list)
{
    return list_size(list) ? node_of(list_last(list)) : nullptr;
}

TreeListNode* next_sibling(TreeList* tree, TreeListNode* node)
{
    ListNode* next = node->link->next;
    return next != list_end(siblings_of(tree, node)) ? node_of(next) : nullptr;
}

TreeListNode* prev_sibling(TreeList* tree, TreeListNode* node)
{
    ListNode* prev = node->link->prev;
    return prev != list_end(siblings_of(tree, node)) ? node_of(prev) : nullptr;
}

// Depth first over the records below list; fn returns true to stop there.
template <typename Fn>
TreeListNode* walk(List* list, Fn fn)
{
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
        TreeListNode* node = node_of(n);
        if (fn(node))
            return node;
        if (TreeListNode* found = walk(&node->children, fn))
            return found;
    }
    return nullptr;
}

bool within(const TreeListNode* node, const TreeListNode* root)
{
    for (; node; node = node->parent)
        if (node == root)
            return true;
    return false;
}

void free_records(List* list)
{
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
        TreeListNode* node = node_of(n);
        free_records(&node->children);
        (void)ui_pool_free(node);
    }
    list_clear(list);
}

// Shows or hides a node widget; nothing when it is as asked already.
void set_shown(Widget* widget, int32_t shown)
{
    if (widget->shown_requested != shown)
        (void)ui_widget_show(widget, shown);
}

// The subtree heights from node up to the top level, then the total.
void update_heights(TreeList* tree, TreeListNode* node)
{
    for (TreeListNode* n = node; n; n = n->parent) {
        int32_t height = n->widget->height;
        if (n->expanded)
            for (ListNode* c = list_first(&n->children); c != list_end(&n->children); c = c->next)
                height += node_of(c)->subtree_height;
        n->subtree_height = height;
    }
    int32_t total = 0;
    for (ListNode* g = list_first(&tree->groups); g != list_end(&tree->groups); g = g->next)
        total += node_of(g)->subtree_height;
    tree->total_height = total;
}

int32_t bar_width(int32_t stored)
{
    return stored < 8 ? TREE_BAR_WIDTH : stored;
}

bool is_bar(const TreeList* tree, const Widget* widget)
{
    return tree->scroll_bar && widget == &tree->scroll_bar->widget;
}

// ---- Layout -------------------------------------------------------------------------------------

struct Placing {
    int32_t placing;  // 1 from the top node on, while nodes fit
    int32_t stopped;  // 1 once a node did not fit: everything after it is hidden
    int32_t shown;    // the heights of the nodes placed
};

// Places or hides node at x, y (advanced past what it takes), then its children when it is open.
void place_node(TreeList* tree, TreeListNode* node, int32_t x, int32_t* y, bool top_level,
                Placing* p)
{
    Widget* w = node->widget;
    const Widget& head = tree->widget;
    int32_t above = head.style & TREE_STYLE_LINE_ABOVE ? 1 : 0;
    int32_t below = head.style & TREE_STYLE_LINE_BELOW ? 1 : 0;
    bool placed = false;
    if (!p->stopped && (node == tree->top || p->placing)) {
        if (*y + w->height <= head.height) {
            set_shown(w, 1);
            // A top-level node has its line below after it; a child has both lines before it.
            *y += top_level ? above : above + below;
            (void)ui_widget_move(w, Point{x, *y});
            *y += w->height + (top_level ? below : 0);
            p->placing = 1;
            p->shown += w->height;
            placed = true;
        } else {
            set_shown(w, 0);
            p->placing = 0;
            p->stopped = 1;
        }
    } else {
        set_shown(w, 0);
    }
    if (!node->expanded)
        return;
    int32_t start = placed ? w->y + w->height : 0;
    int32_t cy = start;
    for (ListNode* c = list_first(&node->children); c != list_end(&node->children); c = c->next)
        place_node(tree, node_of(c), x + tree->indent, &cy, false, p);
    *y += cy - start;
    // The line below the last child lies in the room a top-level group keeps after itself; a
    // group above the view kept none, so its children's lines make it now (else the next group
    // would cover the last child's line).
    if (top_level && !placed && cy > start)
        *y += below;
}

// Shows the bar while the content is taller than the tree (making it the first time), else hides
// it; its range is the view's place in the content.
void update_bar(TreeList* tree, int32_t shown_height)
{
    Widget* head = &tree->widget;
    if (tree->total_height <= head->height) {
        if (tree->scroll_bar)
            set_shown(&tree->scroll_bar->widget, 0);
        return;
    }
    if (!tree->scroll_bar) {
        Rect rect{head->width - bar_width(tree->scroll_bar_width), 0, head->width, head->height};
        ScrollBar* bar = ui_scrollbar_create(TREE_BAR_ID, head, &rect, 1, SCROLL_BAR_LIST_STYLE);
        if (!bar) {
            KV_TRACE(TRACE_UI, "tree %u: no memory for a scroll bar", head->serial);
            return;
        }
        (void)ui_scrollbar_set_owner(bar, head);
        (void)ui_scrollbar_set_callback(bar, ui_tree_on_scroll);
        (void)ui_widget_set_focusable(&bar->widget, 0);
        (void)ui_widget_set_z(&bar->widget, -1);
        tree->scroll_bar = bar;
    }
    ScrollBar* bar = tree->scroll_bar;
    set_shown(&bar->widget, 1);
    int32_t b = tree->top ? ui_tree_node_offset(tree, tree->top) : 0;
    int32_t c = b + shown_height;
    (void)ui_scrollbar_set_range(bar, int32_t(int64_t(b) * 100 / tree->total_height),
                                 int32_t(int64_t(c) * 100 / tree->total_height));
    (void)ui_widget_invalidate(&bar->widget);
}

// The node of the lowest shown row: the last shown node in display order.
TreeListNode* lowest_shown(TreeList* tree)
{
    TreeListNode* lowest = nullptr;
    for (TreeListNode* n = tree->top; n; n = ui_tree_next_node(tree, n)) {
        if (!n->widget->shown_requested)
            break;
        lowest = n;
    }
    return lowest;
}

// The last node in display order.
TreeListNode* last_node(TreeList* tree)
{
    TreeListNode* node = last_in(&tree->groups);
    while (node && node->expanded && list_size(&node->children))
        node = last_in(&node->children);
    return node;
}

// ---- Handlers -----------------------------------------------------------------------------------

// The record of the selected node, or null.
TreeListNode* selected_node(TreeList* tree)
{
    return walk(&tree->groups, [](TreeListNode* n) { return n->widget->selected != 0; });
}

void select_and_focus(TreeList* tree, TreeListNode* node)
{
    (void)ui_tree_select_widget(tree, node->widget);
    (void)ui_widget_set_focus(node->widget);
}

// Opens a closed node with children, closes an open one; false when there is nothing to do.
bool toggle(TreeList* tree, TreeListNode* node)
{
    if (node->expanded)
        return ui_tree_collapse(tree, node) == TK_OK;
    if (list_size(&node->children) == 0)
        return false;
    return ui_tree_expand(tree, node) == TK_OK;
}

int32_t remove_record(TreeList* tree, TreeListNode* node);

// 2: every record goes; the widgets go with the widget tree.
int32_t on_destroy(Widget* target, int32_t, uintptr_t, int32_t*)
{
    TreeList* tree = ui_tree_of(target);
    free_records(&tree->groups);
    tree->top = nullptr;
    tree->scroll_bar = nullptr;
    tree->total_height = 0;
    return 0;
}

// 527 on the tree (Enter): the selected node opens or closes.
int32_t on_enter(Widget* target, int32_t, uintptr_t, int32_t*)
{
    TreeList* tree = ui_tree_of(target);
    TreeListNode* node = selected_node(tree);
    if (!node || !toggle(tree, node))
        return TK_NOT_DONE;
    (void)ui_tree_layout(tree, tree->top);
    (void)ui_widget_invalidate(target);
    return 0;
}

// 915: the node after the selected one, scrolling a node at a time until it shows.
int32_t on_down(Widget* target, int32_t, uintptr_t, int32_t*)
{
    TreeList* tree = ui_tree_of(target);
    TreeListNode* selected = selected_node(tree);
    TreeListNode* next = selected ? ui_tree_next_node(tree, selected) : nullptr;
    if (!next)
        return TK_NOT_DONE;
    while (!next->widget->shown_requested && tree->top && tree->top != next) {
        TreeListNode* top = ui_tree_next_node(tree, tree->top);
        if (!top)
            break;
        (void)ui_tree_layout(tree, top);
    }
    select_and_focus(tree, next);
    return 0;
}

// 914: the node before the selected one, scrolling back a node at a time until it shows.
int32_t on_up(Widget* target, int32_t, uintptr_t, int32_t*)
{
    TreeList* tree = ui_tree_of(target);
    TreeListNode* selected = selected_node(tree);
    TreeListNode* prev = selected ? ui_tree_prev_node(tree, selected) : nullptr;
    if (!prev)
        return TK_NOT_DONE;
    while (!prev->widget->shown_requested && tree->top) {
        TreeListNode* top = ui_tree_prev_node(tree, tree->top);
        if (!top)
            break;
        (void)ui_tree_layout(tree, top);
    }
    select_and_focus(tree, prev);
    return 0;
}

// 7: the top node is selected and takes the focus.
int32_t on_focus(Widget* target, int32_t, uintptr_t, int32_t*)
{
    TreeList* tree = ui_tree_of(target);
    if (!tree->top)
        return TK_NOT_DONE;
    select_and_focus(tree, tree->top);
    return 0;
}

// 5: laid out for the new size, the bar along the right edge.
int32_t on_size(Widget* target, int32_t, uintptr_t, int32_t*)
{
    TreeList* tree = ui_tree_of(target);
    (void)ui_tree_layout(tree, tree->top);
    if (ScrollBar* bar = tree->scroll_bar) {
        Rect rect{target->width - bar_width(tree->scroll_bar_width), 0, target->width,
                  target->height};
        (void)ui_widget_set_rect(&bar->widget, &rect);
    }
    (void)ui_widget_invalidate(target);
    return 0;
}

// 527 on a node: it opens or closes, is selected and takes the focus.
int32_t on_node_click(Widget* target, int32_t, uintptr_t, int32_t*)
{
    TreeList* tree = ui_tree_of(target->parent);
    TreeListNode* node = tree ? ui_tree_find(tree, target) : nullptr;
    if (!node)
        return 0;
    (void)toggle(tree, node);
    (void)ui_tree_layout(tree, tree->top);
    select_and_focus(tree, node);
    (void)ui_widget_invalidate(&tree->widget);
    return 0;
}

// 2 on a node widget: a node destroyed by someone else leaves the tree as if removed (with the
// nodes below it); 2 on the bar: the tree forgets it.
int32_t on_child_destroyed(Widget* target, int32_t, uintptr_t, int32_t*)
{
    TreeList* tree = ui_tree_of(target->parent);
    if (!tree || tree->widget.destroying)
        return 0;
    if (is_bar(tree, target)) {
        tree->scroll_bar = nullptr;
        return 0;
    }
    if (TreeListNode* node = ui_tree_find(tree, target))
        (void)remove_record(tree, node);
    return 0;
}

// Takes node out with its subtree (see ui_tree_remove_node); widgets that are being destroyed
// already are left to their destruction.
int32_t remove_record(TreeList* tree, TreeListNode* node)
{
    TreeListNode* parent = node->parent;
    List* siblings = siblings_of(tree, node);
    bool only = list_size(siblings) == 1;
    TreeListNode* prev = prev_sibling(tree, node);
    TreeListNode* next = next_sibling(tree, node);
    // Who takes over what the subtree held: the group when it was the only child, the previous
    // sibling after the last one, else the next one.
    TreeListNode* heir = only ? parent : next ? next : prev;
    TreeListNode* selected = selected_node(tree);
    Widget* neighbour = selected && within(selected, node) && heir ? heir->widget : nullptr;
    if (tree->top && within(tree->top, node))
        tree->top = heir;
    (void)list_erase(siblings, node->link);
    node->parent = nullptr;
    if (parent) {
        if (only)
            parent->expanded = 0;
        update_heights(tree, parent);
    } else {
        update_heights(tree, nullptr);
    }
    uint32_t serial = tree->widget.serial;
    (void)ui_tree_layout(tree, tree->top);
    // The records first, then the widgets: their own destruction handlers find nothing left.
    int32_t count = 1;
    (void)walk(&node->children, [&count](TreeListNode*) {
        ++count;
        return false;
    });
    auto* doomed = static_cast<ChildSnapshot::Entry*>(
        tk_pool_take(sizeof(ChildSnapshot::Entry) * size_t(count)));
    if (doomed) {
        int32_t i = 0;
        doomed[i++] = {node->widget, node->widget->serial};
        (void)walk(&node->children, [&](TreeListNode* n) {
            doomed[i++] = {n->widget, n->widget->serial};
            return false;
        });
    } else {
        // Only the node's own widget goes; the widgets below it stay as loose children.
        KV_TRACE(TRACE_UI, "tree %u: no memory to destroy %d nodes", serial, count);
        count = 0;
    }
    Widget* own = node->widget;
    uint32_t own_serial = own->serial;
    free_records(&node->children);
    (void)ui_pool_free(node);
    if (!doomed && widget_alive(own_serial))
        (void)ui_widget_destroy(own);
    for (int32_t i = 0; i < count && widget_alive(serial); ++i)
        if (widget_alive(doomed[i].serial))
            (void)ui_widget_destroy(doomed[i].widget);
    (void)ui_pool_free(doomed);
    if (!widget_alive(serial))
        return TK_OK;
    if (neighbour && neighbour != &tree->widget)
        (void)ui_tree_select_widget(tree, neighbour);
    (void)ui_widget_invalidate(&tree->widget);
    return TK_OK;
}

// ---- Painting -----------------------------------------------------------------------------------

// The separator lines of every shown node: white above, blue below.
void paint(Widget* widget, Image* image, const Rect*)
{
    TreeList* tree = ui_tree_of(widget);
    uint32_t style = widget->style & (TREE_STYLE_LINE_ABOVE | TREE_STYLE_LINE_BELOW);
    if (!style)
        return;
    for (ListNode* n = ui_widget_first_child_node(widget);
         n != list_end(ui_widget_children(widget)); n = n->next) {
        auto* child = static_cast<Widget*>(n->data);
        if (!child->shown || is_bar(tree, child))
            continue;
        Rect r{};
        (void)ui_widget_get_rect(child, &r);
        if (style & TREE_STYLE_LINE_ABOVE)
            (void)paint_line(image, TREE_LINE_ABOVE_COLOUR,
                             PaintLine{r.left, r.top - 1, r.right - 1, r.top - 1});
        if (style & TREE_STYLE_LINE_BELOW)
            (void)paint_line(image, TREE_LINE_BELOW_COLOUR,
                             PaintLine{r.left, r.bottom, r.right - 1, r.bottom});
    }
}

const KindHandler kTreeHandlers[] = {
    {UI_MSG_DESTROY, on_destroy, 1},    {UI_MSG_LEFT_CLICK, on_enter, 0},
    {UI_MSG_MOVE_DOWN, on_down, 0},     {UI_MSG_MOVE_UP, on_up, 0},
    {UI_MSG_FOCUS_GAINED, on_focus, 0}, {UI_MSG_SIZE, on_size, 0},
};

const KindBinding kTreeBindings[] = {
    {0, TK_KEY_ENTER, UI_MSG_LEFT_CLICK},
    {0, TK_KEY_DOWN, UI_MSG_MOVE_DOWN},
    {0, TK_KEY_UP, UI_MSG_MOVE_UP},
};

const WidgetClass kTreeClass = {
    "tree list",       // name
    WIDGET_TREE_LIST,  // type
    paint,             // paint: the separators of the shown nodes
    nullptr,           // callbacks
    kTreeHandlers,     // handlers: destroy, Enter on the tree, the two moves, focus, size
    kTreeBindings,     // bindings: Enter opens or closes, the arrows move the selection
    KIND_KEY_DOWNS,    // key_messages
};

// No nodes; indent TREE_DEFAULT_INDENT.
int32_t setup(TreeList* tree)
{
    ui_list_init(&tree->groups);
    tree->indent = TREE_DEFAULT_INDENT;
    return TK_OK;
}

}  // namespace

// ---- Creation -----------------------------------------------------------------------------------

TreeList* ui_tree_of(Widget* widget)
{
    return widget_kind_of<TreeList>(widget, WIDGET_TREE_LIST);
}

TreeList* ui_tree_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                         uint32_t style)
{
    return widget_kind_create(&kTreeClass, setup, id, parent, rect, shown, style);
}

// ---- Nodes --------------------------------------------------------------------------------------

int32_t ui_tree_add_node(TreeList* tree, Widget* group, Widget* node)
{
    return ui_tree_insert_node(tree, group, node, 1);
}

int32_t ui_tree_insert_node(TreeList* tree, Widget* group, Widget* node, int32_t where)
{
    if (!tree || !node || where == 0 || node->parent != &tree->widget || is_bar(tree, node) ||
        ui_tree_find(tree, node))
        return TK_NOT_DONE;
    TreeListNode* owner = nullptr;
    if (group != &tree->widget) {
        owner = ui_tree_find(tree, group);
        if (!owner)
            return TK_NOT_DONE;
    }
    auto* record = tk_pool_new<TreeListNode>();
    if (!record) {
        KV_TRACE(TRACE_UI, "tree %u: no memory for a node", tree->widget.serial);
        return TK_NOT_DONE;
    }
    List* siblings = owner ? &owner->children : &tree->groups;
    int32_t rc = where > 0 ? list_push_back(siblings, record)
                           : list_insert(siblings, record, list_first(siblings));
    if (rc != 0) {
        KV_TRACE(TRACE_UI, "tree %u: no memory for a node", tree->widget.serial);
        (void)ui_pool_free(record);
        return TK_NOT_DONE;
    }
    record->widget = node;
    ui_list_init(&record->children);
    record->expanded = 0;
    record->subtree_height = node->height;
    record->parent = owner;
    record->link = where > 0 ? list_last(siblings) : list_first(siblings);
    // The destroy handler first: without it the tree would keep a node someone else destroyed.
    // A destroy handler left by a refused click handler finds no record and does nothing.
    if (ui_register_handler(node, UI_MSG_DESTROY, nullptr, on_child_destroyed, 1) != TK_OK ||
        ui_register_handler(node, UI_MSG_LEFT_CLICK, nullptr, on_node_click, 0) != TK_OK) {
        KV_TRACE(TRACE_UI, "tree %u: the handlers of node %u refused", tree->widget.serial,
                 node->serial);
        (void)list_erase(siblings, record->link);
        (void)ui_pool_free(record);
        return TK_NOT_DONE;
    }
    if (!owner && !tree->top)
        tree->top = record;
    if (owner && !owner->expanded) {
        set_shown(node, 0);
        return TK_OK;
    }
    update_heights(tree, record);
    (void)ui_tree_layout(tree, tree->top);
    return TK_OK;
}

int32_t ui_tree_remove_node(TreeList* tree, Widget* widget)
{
    TreeListNode* node = tree ? ui_tree_find(tree, widget) : nullptr;
    if (!node)
        return TK_NOT_DONE;
    return remove_record(tree, node);
}

TreeListNode* ui_tree_find(TreeList* tree, Widget* widget)
{
    if (!tree || !widget)
        return nullptr;
    return walk(&tree->groups, [widget](TreeListNode* n) { return n->widget == widget; });
}

// ---- Queries ------------------------------------------------------------------------------------

Widget* ui_tree_node_child(TreeList* tree, Widget* group, int32_t n)
{
    if (!tree || n < 0)
        return nullptr;
    List* list = &tree->groups;
    if (group != &tree->widget) {
        TreeListNode* owner = ui_tree_find(tree, group);
        if (!owner)
            return nullptr;
        list = &owner->children;
    }
    int32_t i = 0;
    for (ListNode* c = list_first(list); c != list_end(list); c = c->next, ++i)
        if (i == n)
            return node_of(c)->widget;
    return nullptr;
}

int32_t ui_tree_is_expanded(TreeList* tree, Widget* widget)
{
    TreeListNode* node = ui_tree_find(tree, widget);
    return node ? node->expanded : -1;
}

int32_t ui_tree_child_count(TreeList* tree, Widget* widget)
{
    TreeListNode* node = ui_tree_find(tree, widget);
    return node ? int32_t(list_size(&node->children)) : 0;
}

Widget* ui_tree_selected(TreeList* tree)
{
    TreeListNode* node = tree ? selected_node(tree) : nullptr;
    return node ? node->widget : nullptr;
}

int32_t ui_tree_set_spacing(TreeList* tree, int32_t indent)
{
    if (!tree)
        return TK_NOT_DONE;
    tree->indent = indent;
    return TK_OK;
}

int32_t ui_tree_set_scrollbar_width(TreeList* tree, int32_t width)
{
    if (!tree)
        return TK_NOT_DONE;
    tree->scroll_bar_width = width;
    return TK_OK;
}

int32_t ui_tree_scroll_to_selected(TreeList* tree)
{
    if (!tree || list_size(&tree->groups) == 0)
        return TK_NOT_DONE;
    (void)ui_tree_layout(tree, first_in(&tree->groups));
    TreeListNode* selected = selected_node(tree);
    while (selected && !selected->widget->shown_requested) {
        TreeListNode* next = ui_tree_next_node(tree, tree->top);
        if (!next)
            break;
        (void)ui_tree_layout(tree, next);
    }
    return TK_OK;
}

// ---- Display order and heights ------------------------------------------------------------------

TreeListNode* ui_tree_next_node(TreeList* tree, TreeListNode* node)
{
    if (!tree || !node)
        return nullptr;
    if (node->expanded && list_size(&node->children))
        return first_in(&node->children);
    for (TreeListNode* n = node; n; n = n->parent)
        if (TreeListNode* next = next_sibling(tree, n))
            return next;
    return nullptr;
}

TreeListNode* ui_tree_prev_node(TreeList* tree, TreeListNode* node)
{
    if (!tree || !node)
        return nullptr;
    TreeListNode* prev = prev_sibling(tree, node);
    if (!prev)
        return node->parent;
    while (prev->expanded && list_size(&prev->children))
        prev = last_in(&prev->children);
    return prev;
}

int32_t ui_tree_node_offset(TreeList* tree, TreeListNode* node)
{
    if (!tree || !node)
        return 0;
    int32_t from_here = 0;
    for (ListNode* n = node->link; n != list_end(siblings_of(tree, node)); n = n->next)
        from_here += node_of(n)->subtree_height;
    if (!node->parent)
        return tree->total_height - from_here;
    return node->parent->subtree_height - from_here + ui_tree_node_offset(tree, node->parent);
}

// ---- Opening, closing, selection ----------------------------------------------------------------

int32_t ui_tree_expand(TreeList* tree, TreeListNode* node)
{
    if (!tree || !node || node->expanded || list_size(&node->children) == 0)
        return TK_NOT_DONE;
    if (tree->widget.style) {
        List* siblings = siblings_of(tree, node);
        for (ListNode* n = list_first(siblings); n != list_end(siblings); n = n->next)
            if (node_of(n) != node && node_of(n)->expanded)
                (void)ui_tree_collapse(tree, node_of(n));
    }
    node->expanded = 1;
    update_heights(tree, node);
    return TK_OK;
}

int32_t ui_tree_collapse(TreeList* tree, TreeListNode* node)
{
    if (!tree || !node)
        return TK_NOT_DONE;
    for (ListNode* c = list_first(&node->children); c != list_end(&node->children); c = c->next) {
        TreeListNode* child = node_of(c);
        if (child->expanded)
            (void)ui_tree_collapse(tree, child);
        set_shown(child->widget, 0);
        if (tree->top == child)
            tree->top = node;
    }
    node->expanded = 0;
    update_heights(tree, node);
    return TK_OK;
}

int32_t ui_tree_select_widget(TreeList* tree, Widget* widget)
{
    if (!tree || !widget || widget->parent != &tree->widget)
        return TK_NOT_DONE;
    if (widget->selected || !widget->shown || is_bar(tree, widget))
        return TK_OK;
    bool had_focus = false;
    for (ListNode* n = ui_widget_first_child_node(&tree->widget);
         n != list_end(ui_widget_children(&tree->widget)); n = n->next) {
        auto* child = static_cast<Widget*>(n->data);
        if (!child->selected)
            continue;
        had_focus |= child->focused != 0;
        (void)ui_widget_set_selected(child, 0);
        (void)ui_widget_invalidate(child);
    }
    if (had_focus)
        (void)ui_widget_set_focus(widget);
    (void)ui_widget_set_selected(widget, 1);
    (void)ui_widget_invalidate(widget);
    return TK_OK;
}

// ---- Layout and scrolling -----------------------------------------------------------------------

int32_t ui_tree_layout(TreeList* tree, TreeListNode* top)
{
    if (!tree)
        return TK_NOT_DONE;
    tree->top = top ? top : first_in(&tree->groups);
    for (int32_t pass = 0; pass < 2; ++pass) {
        Placing p{0, 0, 0};
        int32_t y = 0;
        for (ListNode* g = list_first(&tree->groups); g != list_end(&tree->groups); g = g->next)
            place_node(tree, node_of(g), 0, &y, true, &p);
        // Content that fits is shown from its first node.
        TreeListNode* first = first_in(&tree->groups);
        if (pass == 0 && first && tree->widget.height >= tree->total_height && tree->top != first) {
            tree->top = first;
            continue;
        }
        update_bar(tree, p.shown);
        break;
    }
    return TK_OK;
}

void ui_tree_on_scroll(Widget* owner, int32_t value)
{
    TreeList* tree = ui_tree_of(owner);
    if (!tree || !tree->top)
        return;
    int32_t height = tree->widget.height;
    TreeListNode* top = tree->top;
    if (value < -100) {
        // The page above: back from the top node while the walked nodes fit.
        int32_t sum = 0;
        for (TreeListNode* n = ui_tree_prev_node(tree, tree->top); n;
             n = ui_tree_prev_node(tree, n)) {
            sum += n->widget->height;
            if (sum > height)
                break;
            top = n;
        }
    } else if (value > 100) {
        TreeListNode* lowest = lowest_shown(tree);
        if (lowest && tree->total_height - ui_tree_node_offset(tree, lowest) > height) {
            top = lowest;
        } else {
            // The last page: back from the last node while the nodes fit.
            int32_t sum = 0;
            for (TreeListNode* n = last_node(tree); n; n = ui_tree_prev_node(tree, n)) {
                sum += n->widget->height;
                if (sum > height)
                    break;
                top = n;
            }
        }
    } else {
        int32_t n = 0;
        for (ListNode* g = list_first(&tree->groups); g != list_end(&tree->groups); g = g->next)
            n += 1 + (node_of(g)->expanded ? int32_t(list_size(&node_of(g)->children)) : 0);
        int32_t share = 98 / n;
        if (value < -share) {
            if (TreeListNode* prev = ui_tree_prev_node(tree, top))
                top = prev;
        } else if (value > share) {
            TreeListNode* lowest = lowest_shown(tree);
            if (lowest && ui_tree_next_node(tree, lowest))
                top = ui_tree_next_node(tree, top);
        }
    }
    (void)ui_tree_layout(tree, top);
    // The selection stays in view: without a shown selected node the top node is selected.
    TreeListNode* selected = selected_node(tree);
    if ((!selected || !selected->widget->shown) && tree->top)
        (void)ui_tree_select_widget(tree, tree->top->widget);
}
