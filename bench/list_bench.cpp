// The list widget over the largest screen class (480 x 800): a list filling the screen, with a
// scroll bar and rows of 40 pixels (twenty in view), each row two cells whose texts come from
// the model (an array the cells index when they paint). The goal: a full repaint and a one-row
// scroll each under 2 ms, and a list of ten thousand rows as fast as a short one. A scroll is
// measured alone (the layout) and with the repaint of the area it changed.
//
//   list_bench --benchmark_filter=...   (Arg: the number of rows)
#include <benchmark/benchmark.h>

#include "tests/base/support/pools.h"

#include "tests/toolkit/support/gbk.h"
#include "toolkit/host/null_host.h"
#include "toolkit/text/text_renderer.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/widget_paint.h"
#include "toolkit/window/window.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int32_t kWidth = 480;
constexpr int32_t kHeight = 800;
constexpr int32_t kRowHeight = 40;
constexpr int32_t kNameWidth = 320;

// The model: what each row shows, by row index.
struct Model {
    std::vector<std::string> names;
    std::vector<std::string> sizes;
};

Model g_model;

// A cell paints its text from the model when it is painted: cell id 0 the name, 1 the size.
void paint_cell(Widget* cell, Image* image, const Rect* dirty)
{
    (void)paint_widget_background(cell, image, dirty);
    auto index = size_t(reinterpret_cast<uintptr_t>(cell->parent->user_data));
    bool name = cell->id == 0;
    const std::string& text = name ? g_model.names[index] : g_model.sizes[index];
    Rect r{6, 0, cell->width - 6, cell->height};
    (void)paint_text(cell, image, &r, text.c_str(), cell->text_color,
                     name ? TEXT_ALIGN_LEFT : TEXT_ALIGN_RIGHT);
}

void paint_window(Widget* widget, Image* image, const Rect* dirty)
{
    (void)gfx_fill_rect(image, widget->bg_color, dirty);
}

struct Screen {
    NullHost* host = nullptr;
    Window* window = nullptr;
    ListWidget* list = nullptr;
    bool up = false;

    explicit Screen(int32_t rows)
    {
        const char* kinds[] = {"ubuntu-22.04-desktop-amd64.iso", "周杰伦 - 稻香.mp3",
                               "下载管理器安装包 v2.1.exe", "电影 第三部 1080p.mkv"};
        g_model = Model{};
        for (int32_t i = 0; i < rows; ++i) {
            g_model.names.push_back(gbk(std::to_string(i + 1) + ". " + kinds[i % 4]));
            g_model.sizes.push_back(gbk(std::to_string(i * 13 % 997) + ".5MB"));
        }
        if (test_pools_up() != 0)
            return;
        host = null_host_create(Size{kWidth, kHeight});
        if (!host || !ui_context_create(null_host_port(host)))
            return;
        Rect all{0, 0, kWidth, kHeight};
        window = ui_window_create(1, &all, 1, 0);
        list =
            window ? ui_list_create(2, &window->widget, &all, 1, LIST_STYLE_LINE_BELOW) : nullptr;
        if (!list)
            return;
        (void)ui_widget_set_bg_color(&window->widget, 0xffffffff);
        (void)ui_widget_set_paint_callback(&window->widget, paint_window);
        (void)ui_list_add_column(list, kNameWidth, 0, "name");
        (void)ui_list_add_column(list, kWidth - kNameWidth, 0, "size");
        (void)ui_list_add_scrollbar(list, 0, SCROLL_BAR_LIST_STYLE);
        for (int32_t i = 0; i < rows; ++i) {
            Rect row_rect{0, 0, kWidth, kRowHeight};
            Widget* row = ui_widget_create(100 + i, &list->widget, &row_rect, 1, 0, WIDGET_PANEL);
            if (!row)
                return;
            (void)ui_widget_set_user_data(row, reinterpret_cast<void*>(uintptr_t(i)));
            (void)ui_widget_set_paint_callback(row, paint_window);
            Rect cells[2] = {{0, 0, kNameWidth, kRowHeight},
                             {kNameWidth, 0, kWidth - 7, kRowHeight}};
            for (int32_t c = 0; c < 2; ++c) {
                Widget* cell = ui_widget_create(c, row, &cells[c], 1, 0, WIDGET_LABEL);
                if (!cell)
                    return;
                (void)ui_widget_set_paint_callback(cell, paint_cell);
            }
            if (ui_list_add_row(list, row) != TK_OK)
                return;
        }
        // Half way down (a short list from its top).
        (void)ui_list_layout(list, rows > 100 ? rows / 2 : 0);
        (void)null_host_take_dirty(host);
        paint(Rect{0, 0, kWidth, kHeight});  // glyphs cached
        up = true;
    }

    ~Screen()
    {
        if (window)
            (void)ui_widget_destroy(&window->widget);
        if (host) {
            null_host_close(host);
            ui_context_destroy();
            null_host_free(host);
        }
        test_pools_down();
    }

    void paint(Rect area) const
    {
        (void)ui_window_paint_area(window, &area);
    }
};

// A full repaint of the screen: the window, the list, twenty rows of two texts, the bar.
void repaint(benchmark::State& state)
{
    Screen screen(int32_t(state.range(0)));
    if (!screen.up) {
        state.SkipWithError("no screen");
        return;
    }
    for (auto _ : state) {
        screen.paint(Rect{0, 0, kWidth, kHeight});
        benchmark::ClobberMemory();
    }
}

// One row down, then one row up (a thumb drag step each way), layout only.
void scroll_one_row(benchmark::State& state, bool with_paint)
{
    Screen screen(int32_t(state.range(0)));
    if (!screen.up) {
        state.SkipWithError("no screen");
        return;
    }
    int32_t step = 100 / screen.list->row_count + 1;
    int32_t start = screen.list->first_visible;
    bool down = true;
    for (auto _ : state) {
        ui_list_on_scroll(&screen.list->widget, down ? step : -step);
        down = !down;
        Rect dirty = null_host_take_dirty(screen.host);
        if (with_paint)
            screen.paint(dirty);
        benchmark::ClobberMemory();
    }
    int32_t now = screen.list->first_visible;
    if (now != start && now != start + 1)
        state.SkipWithError("the list did not scroll by one row");
}

void scroll_layout(benchmark::State& state)
{
    scroll_one_row(state, false);
}

void scroll_and_repaint(benchmark::State& state)
{
    scroll_one_row(state, true);
}

}  // namespace

BENCHMARK(repaint)->Arg(40)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(scroll_layout)->Arg(40)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(scroll_and_repaint)->Arg(40)->Arg(10000)->Unit(benchmark::kMillisecond);
