// The portal's history and the memory of its pictures: nine searches, each a page of 300
// pictures of 2048 x 2048 pixels (4 MP, a few kilobytes each as PNG files made by the toolkit's
// writer), followed one after another in a page view on the null host (a transport of the tests'
// own serves them). Each search's pictures are decoded within the page's budget; what the whole
// history keeps is bounded by the view's picture budget. The counters give the process's
// resident memory (VmRSS) after the last search and the pixels the history holds, with the
// default budget (64 MiB of pixels) and, as the history was bounded before, with none.
//
//   page_history_bench --benchmark_filter=...   (Arg: the budget in MiB; 0: unbounded)
#include <benchmark/benchmark.h>

#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/toolkit/page/support/fake_transport.h"

#include "toolkit/gfx/draw.h"
#include "toolkit/host/null_host.h"
#include "toolkit/image/image.h"
#include "toolkit/image/png_writer.h"
#include "toolkit/page/page_fetch.h"
#include "toolkit/page/page_view.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/window/window.h"

#include "base/file/path.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

constexpr int32_t kSearches = 9;
constexpr int32_t kPictures = 300;
constexpr int32_t kSide = 2048;

// The process's resident memory in KiB (VmRSS of /proc/self/status).
int64_t resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6));
    return -1;
}

std::string picture_png(const std::string& dir)
{
    Image* image = gfx_image_create(Size{kSide, kSide}, 32, IMAGE_BLIT_SOURCE | IMAGE_DRAWABLE);
    if (!image)
        return {};
    Rect all{0, 0, kSide, kSide};
    (void)gfx_fill_rect(image, 0xff3366cc, &all);
    std::string path = dir + "/picture.png";
    std::string bytes;
    if (gfx_save_png(image->surface, path.c_str()) == 0) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        bytes = s.str();
    }
    (void)gfx_image_free(image);
    return bytes;
}

void Searches(benchmark::State& state)
{
    if (test_pools_up() != 0) {
        state.SkipWithError("no pools");
        return;
    }
    auto tree = std::make_unique<DeviceTree>();
    NullHost* host = null_host_create(Size{240, 320});
    if (!host || !ui_context_create(null_host_port(host)) || vz_init_app_dirs() != 0) {
        state.SkipWithError("no screen");
        return;
    }
    Rect all{0, 0, 240, 320};
    Window* window = ui_window_create(1, &all, 1, 0);
    PageView* view = window ? page_view_create('P', &window->widget, &all, 0, 1, 0) : nullptr;
    const std::string png = picture_png(tree->top);
    if (!view || png.empty()) {
        state.SkipWithError("no view");
        return;
    }
    FakeTransport fake;
    page_set_transport(view, FakeTransport::transport());
    if (state.range(0) > 0)
        page_set_picture_budget(view, state.range(0) * 1024 * 1024 / 4);
    else
        page_set_picture_budget(view, INT64_MAX);
    int64_t history_pixels = 0;
    for (auto _ : state) {
        for (int32_t search = 0; search < kSearches; ++search) {
            std::string page = "<minihtml>";
            for (int32_t i = 0; i < kPictures; ++i)
                page += "<element><img><url>http://127.0.0.1/s" + std::to_string(search) + "/p" + std::to_string(i) +
                        ".png</url></img></element>";
            page += "</minihtml>";
            size_t first = fake.started.size();
            (void)page_follow_link(view, ("http://127.0.0.1/search?q=" + std::to_string(search)).c_str());
            fake.complete(first, FakeReply{0, page});
            (void)null_host_pump(host);
            for (size_t i = first + 1; i < fake.started.size(); ++i) {
                fake.complete(i, FakeReply{0, png});
                (void)null_host_pump(host);
            }
        }
        history_pixels = 0;
        for (int32_t i = 0; i < view->history_count; ++i)
            history_pixels += view->history[i]->picture_pixels;
    }
    state.counters["resident_MiB"] = double(resident_kib()) / 1024;
    state.counters["history_picture_MiB"] = double(history_pixels) * 4 / (1024 * 1024);
    (void)ui_widget_destroy(&window->widget);
    null_host_close(host);
    ui_context_destroy();
    null_host_free(host);
    vz_uninit_app_dirs();
}
BENCHMARK(Searches)->Arg(64)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
