// The lists demo: a 240x320 phone screen on the SDL host with a title, a list of 200 download
// tasks (a name and a size per row, separator lines, a scroll bar) and a tree list of five
// categories whose files open and close, one category at a time. A touch selects a row or opens a
// category, the up and down keys move through the list or the tree, the bars page and drag; F11
// turns the screen, 'S' writes a PNG of the back buffer, the right soft key (F2 or Escape) ends.
// The cells paint their texts from the demo's model when they are painted.
//
//   toolkit_lists_demo [--screen WxH] [--zoom N] [--shot FILE] [--steps DIR] [--script]
//                      [--rotate] [--wait-for FILE]
//
// --script plays a fixed session (touches, keys, a page and a drag on each bar, a category opened
// and then another) and checks after each step what a person would see (the list's first row and
// selection, which category is open, the tree's bar); with --steps every step leaves a PNG in DIR
// (NN-name.png). Then it writes --shot and ends (1 when a check failed); with --rotate the session
// ends turned; with --wait-for it stays up after the shot until FILE exists (at most 20 s), so that
// a test can grab the screen.
#include "tests/toolkit/demo/demo_support.h"
#include "tests/toolkit/support/gbk.h"

#include "toolkit/controls/label.h"
#include "toolkit/host/sdl_host.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/tree_list.h"
#include "toolkit/widget/widget_paint.h"
#include "toolkit/window/window.h"

#include <SDL.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int32_t kTasks = 200;
constexpr int32_t kTitleHeight = 22;
constexpr int32_t kRowHeight = 24;
constexpr int32_t kNodeHeight = 22;
constexpr uint32_t kBackground = 0xffe7e7e7;
constexpr uint32_t kRowColour = 0xffffffff;

// ---- The model ------------------------------------------------------------------------------------

struct Category {
    const char* name;
    std::vector<const char*> files;
};

const Category kCategories[] = {
    {"视频", {"电影 第三部 1080p.mkv", "纪录片 海洋.mp4", "动画 短片.avi"}},
    {"音乐", {"稻香.mp3", "晴天.mp3", "夜曲.flac", "简单爱.mp3"}},
    {"软件", {"下载管理器 v2.1.exe", "ubuntu-22.04.iso", "播放器.cab", "输入法.exe", "字体包.zip"}},
    {"文档", {"说明书.pdf", "合同.doc"}},
    {"图片", {"长城.jpg", "西湖.png", "故宫.jpg", "黄山.bmp", "桂林.jpg", "外滩.png"}},
};

struct Model {
    std::vector<std::string> names;  // GBK, one per task row
    std::vector<std::string> sizes;
    std::vector<std::string> nodes;  // GBK, one per tree node widget, by the node's id
};

Model g_model;

void fill_model()
{
    const char* kinds[] = {"ubuntu.iso", "稻香.mp3",   "安装包.exe",
                           "电影.mkv",   "说明书.pdf", "照片.jpg"};
    for (int32_t i = 0; i < kTasks; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%03d ", i + 1);
        g_model.names.push_back(gbk(std::string("任务 ") + number + kinds[i % 6]));
        g_model.sizes.push_back(
            gbk(std::to_string(i * 37 % 900 + 3) + "." + std::to_string(i % 10) + "MB"));
    }
}

// ---- The screen -----------------------------------------------------------------------------------

struct Demo {
    SdlHost* host;
    Window* window;
    Widget* title;
    ListWidget* list;
    TreeList* tree;
    std::vector<Widget*> groups;
    DemoScript script;  // clock, steps and failures of the scripted session
};

Demo g_demo;

int32_t width_of(const Rect* r)
{
    return r->right - r->left;
}

int32_t height_of(const Rect* r)
{
    return r->bottom - r->top;
}

// The list takes the upper half below the title, the tree the rest.
int32_t list_bottom(const Rect* parent)
{
    return kTitleHeight + 2 + (height_of(parent) - kTitleHeight - 2) / 2;
}

int32_t layout_title(void*, const Rect* parent, Rect* rect)
{
    *rect = Rect{0, 0, width_of(parent), kTitleHeight};
    return 0;
}

int32_t layout_list(void*, const Rect* parent, Rect* rect)
{
    *rect = Rect{0, kTitleHeight + 2, width_of(parent), list_bottom(parent)};
    return 0;
}

int32_t layout_tree(void*, const Rect* parent, Rect* rect)
{
    *rect = Rect{0, list_bottom(parent) + 2, width_of(parent), height_of(parent)};
    return 0;
}

// A cell: the selected row's background, then its text from the model (cell id 0 the name, 1
// the size); the row's index is its user data.
void paint_cell(Widget* cell, Image* image, const Rect* dirty)
{
    (void)paint_widget_background(cell, image, dirty);
    auto index = size_t(reinterpret_cast<uintptr_t>(cell->parent->user_data));
    bool name = cell->id == 0;
    const std::string& text = name ? g_model.names[index] : g_model.sizes[index];
    Rect r{4, 0, cell->width - 4, cell->height};
    (void)paint_text(cell, image, &r, text.c_str(), cell->text_color,
                     name ? TEXT_ALIGN_LEFT : TEXT_ALIGN_RIGHT);
}

// A tree node: white, grey while selected; a group shows "+" closed and "-" open before its name.
void paint_node(Widget* node, Image* image, const Rect* dirty)
{
    (void)gfx_fill_rect(image, node->selected ? PAINT_SELECTED_BACKGROUND : kRowColour, dirty);
    std::string text = g_model.nodes[size_t(node->id)];
    int32_t open = ui_tree_is_expanded(g_demo.tree, node);
    if (ui_tree_child_count(g_demo.tree, node) > 0)
        text = (open == 1 ? "- " : "+ ") + text;
    Rect r{4, 0, node->width - 4, node->height};
    uint32_t colour = node->selected ? PAINT_SELECTED_TEXT : 0xff000000;
    (void)paint_text(node, image, &r, text.c_str(), colour, TEXT_ALIGN_LEFT);
}

// 5 on a row: its cells share its width (two thirds the name); rows out of view (no size) keep
// theirs.
int32_t on_row_size(Widget* row, int32_t, uintptr_t, int32_t*)
{
    if (row->width <= 0)
        return 0;
    int32_t split = row->width * 2 / 3;
    Rect cells[2] = {{0, 0, split, kRowHeight}, {split, 0, row->width, kRowHeight}};
    int32_t i = 0;
    for (ListNode* n = ui_widget_first_child_node(row); n != list_end(ui_widget_children(row));
         n = n->next)
        (void)ui_widget_set_rect(static_cast<Widget*>(n->data), &cells[i++]);
    return 0;
}

// A node's width: to the tree's right edge less the bar's room, from its level's indent.
int32_t node_width(int32_t tree_width, Widget* node)
{
    TreeListNode* record = ui_tree_find(g_demo.tree, node);
    int32_t indent = record && record->parent ? g_demo.tree->indent : 0;
    return tree_width - indent - 7;
}

// 5 on the tree (before its own layout): every node as wide as the tree leaves it.
int32_t on_tree_size(Widget* tree, int32_t, uintptr_t, int32_t*)
{
    for (ListNode* n = ui_widget_first_child_node(tree); n != list_end(ui_widget_children(tree));
         n = n->next) {
        auto* node = static_cast<Widget*>(n->data);
        if (node->type == WIDGET_PANEL)
            (void)ui_widget_resize(node, Size{node_width(tree->width, node), kNodeHeight});
    }
    return 0;
}

Widget* make_panel(int32_t id, Widget* parent, Rect rect, uint32_t colour, WidgetPaint paint)
{
    Widget* w = ui_widget_create(id, parent, &rect, 1, 0, WIDGET_PANEL);
    if (w) {
        (void)ui_widget_set_bg_color(w, colour);
        (void)ui_widget_set_paint_callback(w, paint);
    }
    return w;
}

bool build_list(Size screen)
{
    Rect rect{0, 0, screen.width, 10};
    ListWidget* list = ui_list_create(3, &g_demo.window->widget, &rect, 1, LIST_STYLE_LINE_BELOW);
    if (!list)
        return false;
    g_demo.list = list;
    (void)ui_widget_set_rect_callback(&list->widget, layout_list);
    for (const char* column : {"name", "size"})
        if (ui_list_add_column(list, screen.width / 2, 0, column) != TK_OK)
            return false;
    if (ui_list_add_scrollbar(list, 0, SCROLL_BAR_LIST_STYLE) != TK_OK)
        return false;
    for (int32_t i = 0; i < kTasks; ++i) {
        Widget* row = make_panel(100 + i, &list->widget, Rect{0, 0, screen.width, kRowHeight},
                                 kRowColour, demo_paint_fill);
        if (!row)
            return false;
        (void)ui_widget_set_user_data(row, reinterpret_cast<void*>(uintptr_t(i)));
        for (int32_t c = 0; c < 2; ++c)
            if (!make_panel(c, row, Rect{0, 0, 10, kRowHeight}, PAINT_NO_COLOUR, paint_cell))
                return false;
        if (ui_register_handler(row, UI_MSG_SIZE, nullptr, on_row_size, 0) != TK_OK ||
            ui_list_add_row(list, row) != TK_OK)
            return false;
    }
    return true;
}

bool build_tree(Size screen)
{
    Rect rect{0, 0, screen.width, 10};
    TreeList* tree = ui_tree_create(4, &g_demo.window->widget, &rect, 1, TREE_STYLE_LINE_BELOW);
    if (!tree)
        return false;
    g_demo.tree = tree;
    (void)ui_widget_set_rect_callback(&tree->widget, layout_tree);
    (void)ui_register_handler(&tree->widget, UI_MSG_SIZE, nullptr, on_tree_size, 0);
    for (const Category& category : kCategories) {
        auto add = [&](Widget* group, const std::string& text) -> Widget* {
            int32_t id = int32_t(g_model.nodes.size());
            g_model.nodes.push_back(gbk(text));
            Widget* node = make_panel(id, &tree->widget, Rect{0, 0, screen.width - 7, kNodeHeight},
                                      kRowColour, paint_node);
            if (!node || ui_tree_add_node(tree, group ? group : &tree->widget, node) != TK_OK)
                return nullptr;
            (void)ui_widget_resize(node, Size{node_width(screen.width, node), kNodeHeight});
            return node;
        };
        Widget* group = add(nullptr, std::string(category.name) + " (" +
                                         std::to_string(category.files.size()) + ")");
        if (!group)
            return false;
        g_demo.groups.push_back(group);
        for (const char* file : category.files)
            if (!add(group, file))
                return false;
    }
    return true;
}

bool build(const DemoOptions& options)
{
    Window* window = demo_make_window(g_demo.host, options, kBackground);
    if (!window)
        return false;
    g_demo.window = window;
    Widget* head = &window->widget;
    Rect title_rect{0, 0, options.screen.width, kTitleHeight};
    g_demo.title = ui_label_create(2, head, &title_rect, 1, 0, gbk("列表与树").c_str());
    if (!g_demo.title || !build_list(options.screen) || !build_tree(options.screen))
        return false;
    (void)ui_widget_set_bg_color(g_demo.title, 0xff2050a0);
    (void)ui_widget_set_text_color(g_demo.title, 0xffffffff);
    (void)ui_widget_set_focusable(g_demo.title, 0);
    (void)ui_widget_set_rect_callback(g_demo.title, layout_title);
    // Every widget has its first rectangle from its callback (the list and tree lay out again).
    Rect all{0, 0, options.screen.width, options.screen.height};
    return ui_window_relayout(window, nullptr, &all) == TK_OK;
}

// ---- The scripted session -------------------------------------------------------------------------

uint64_t steered(void*)
{
    return g_demo.script.clock_ms;
}

void turns(int32_t n)
{
    demo_turns(&g_demo.script, n);
}

// A check of what the screen shows; a failure is told and counted.
void expect(bool ok, const char* what)
{
    demo_expect(&g_demo.script, ok, what);
}

// The step's picture into the steps folder.
void step_done(const char* name)
{
    demo_step_done(&g_demo.script, name);
}

// The window point at the middle of a widget's rectangle, moved by (dx, dy), zoomed.
struct At {
    int32_t x, y;
};

At centre(Widget* widget, int32_t zoom, int32_t dx = 0, int32_t dy = 0)
{
    Rect r{};
    (void)ui_widget_window_rect(widget, &r);
    return At{((r.left + r.right) / 2 + dx) * zoom, ((r.top + r.bottom) / 2 + dy) * zoom};
}

int32_t first_visible()
{
    int32_t first = -1, count = -1;
    (void)ui_list_get_view(g_demo.list, &first, &count);
    return first;
}

int script(const DemoOptions& options)
{
    int32_t zoom = options.zoom;
    turns(4);
    step_done("start");
    expect(first_visible() == 0 && ui_list_selected_index(g_demo.list) == 0,
           "the list starts at its first row, selected");
    expect(!g_demo.tree->scroll_bar || !g_demo.tree->scroll_bar->widget.shown,
           "the closed categories fit the tree: no bar");

    // A touch on the second row selects it (and gives it the focus); seven rows further down the
    // list has followed the selection.
    At second = centre(ui_list_row_at(g_demo.list, 1), zoom, -40);
    demo_push_touch(second.x, second.y);
    step_done("touch-row");
    expect(ui_list_selected_index(g_demo.list) == 1, "the touched row is selected");
    for (int32_t i = 0; i < 7; ++i)
        demo_push_key(SDLK_DOWN);
    step_done("keys-down");
    int32_t first = first_visible();
    expect(ui_list_selected_index(g_demo.list) == 8, "seven rows down the eighth is selected");
    expect(first > 0 && ui_list_row_at(g_demo.list, 8)->shown, "the list followed the selection");

    // The list's bar: a touch below the thumb pages down; the thumb dragged down scrolls on.
    Widget* bar = &g_demo.list->scroll_bar->widget;
    At below = centre(bar, zoom, 0, bar->height / 2 - 4);
    demo_push_touch(below.x, below.y);
    step_done("page-down");
    expect(first_visible() > first, "a page down");
    first = first_visible();
    int32_t thumb = g_demo.list->scroll_bar->range_start * bar->height / 100 + 2;
    At grab = centre(bar, zoom, 0, thumb - bar->height / 2);
    demo_push_drag(grab.x, grab.y, grab.x, grab.y + 40 * zoom, 8);
    step_done("drag-thumb");
    expect(first_visible() > first, "the dragged thumb scrolled the list");
    expect(!g_demo.list->scroll_bar->dragging, "the drag ended with the pen");

    // The tree: a touch opens a category, which outgrows the tree: its bar appears. Opening
    // another closes the first.
    Widget* software = g_demo.groups[2];
    At soft = centre(software, zoom);
    demo_push_touch(soft.x, soft.y);
    step_done("open-category");
    expect(ui_tree_is_expanded(g_demo.tree, software) == 1, "the category opened");
    expect(g_demo.tree->scroll_bar && g_demo.tree->scroll_bar->widget.shown,
           "the tree's bar came with the content");
    Widget* music = g_demo.groups[1];
    At mus = centre(music, zoom);
    demo_push_touch(mus.x, mus.y);
    step_done("open-another");
    expect(ui_tree_is_expanded(g_demo.tree, music) == 1 &&
               ui_tree_is_expanded(g_demo.tree, software) == 0,
           "one category open at a time");
    // Down through the open category's files: the view follows a node at a time.
    for (int32_t i = 0; i < 6; ++i)
        demo_push_key(SDLK_DOWN);
    step_done("tree-keys");
    Widget* selected = ui_tree_selected(g_demo.tree);
    expect(selected == g_demo.groups[3], "six nodes down from the music category: documents");
    expect(selected && selected->shown, "the selected node is in view");

    if (options.rotate) {
        demo_push_key(SDLK_F11);
        step_done("rotated");
        expect(g_demo.list->widget.width == g_demo.window->widget.width,
               "the list follows the turned screen");
    }
    turns(4);
    if (!demo_shoot_and_wait(g_demo.host, options, "toolkit_lists_demo"))
        return 1;
    return g_demo.script.failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    DemoOptions options;
    if (!demo_read_options(argc, argv, "toolkit_lists_demo", true, &options))
        return 2;
    g_demo.script.steps = options.steps;
    fill_model();
    g_demo.host = demo_start(options, "toolkit_lists_demo", "Korvane lists demo", steered);
    g_demo.script.host = g_demo.host;
    g_demo.script.program = "toolkit_lists_demo";
    if (!g_demo.host)
        return 1;
    int rc = 1;
    if (!build(options))
        std::fprintf(stderr, "toolkit_lists_demo: the screen cannot be built\n");
    else if (options.script)
        rc = script(options);
    else {
        sdl_host_run(g_demo.host);
        rc = 0;
    }
    demo_stop(g_demo.host, g_demo.window ? &g_demo.window->widget : nullptr);
    return rc;
}
