// The page demo: a 240x320 phone screen on the SDL host filled by a page view that shows a portal
// page: a title on a tiled background, a logo beside a wrapped text, links, two groups that open
// (one with a picture against the right edge), check boxes with a submit item, a download link
// and a long paragraph. The page and its pictures (drawn here) come through a transport of the
// demo's own that serves them from memory on worker threads, as the manager's HTTP service
// completes on the manager thread; the page cache lives in a temporary device tree. The up and
// down keys move the focus, Enter or a tap activates, a drag scrolls; F11 turns the screen, 'S'
// writes a PNG of the back buffer, the right soft key (F2 or Escape) ends.
//
//   toolkit_page_demo [--screen WxH] [--zoom N] [--shot FILE] [--steps DIR] [--script]
//                     [--rotate] [--wait-for FILE]
//
// --script plays a fixed session (the loading text, the page and its pictures arriving, the focus
// down to a group that Enter opens, a tap on a link that is not served and the failure page, back,
// a drag that scrolls) and checks after each step what a person would see; with --steps every step
// leaves a PNG in DIR (NN-name.png). Then it writes --shot and ends (1 when a check failed); with
// --rotate the session ends turned; with --wait-for it stays up after the shot until FILE exists
// (at most 20 s), so that a test can grab the screen.
#include "tests/base/file/support/device_tree.h"
#include "tests/toolkit/demo/demo_support.h"

#include "toolkit/host/sdl_host.h"
#include "toolkit/image/png_writer.h"
#include "toolkit/page/page_view.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/window/window.h"

#include "base/file/file.h"
#include "base/file/path.h"

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

constexpr const char kHost[] = "http://portal.demo/";

struct Demo {
    SdlHost* host;
    Window* window;
    PageView* view;
    Image* boxes[2];
    std::unique_ptr<DeviceTree> tree;
    std::map<std::string, std::string> files;  // address -> bytes the transport serves
    std::mutex lock;
    std::vector<std::thread> workers;
    bool hold;                       // the script holds what the transport serves until it lets go
    std::atomic<int32_t> started{0};
    std::atomic<int32_t> finished{0};
    DemoScript script;  // clock, steps and failures of the scripted session
};

Demo g_demo;

std::string address(const char* name)
{
    return std::string(kHost) + name;
}

// ---- Pictures -----------------------------------------------------------------------------------

Image* canvas(int32_t w, int32_t h, uint32_t colour)
{
    Image* image = gfx_image_create(Size{w, h}, 32, IMAGE_BLIT_SOURCE | IMAGE_DRAWABLE);
    if (image)
        (void)gfx_fill_rect(image, colour, nullptr);
    return image;
}

// The PNG bytes of an image (through a file of the tree); the image is freed.
std::string png_of(Image* image, const std::string& dir)
{
    std::string path = dir + "/picture.png";
    std::string bytes;
    if (image && gfx_save_png(image->surface, path.c_str()) == TK_OK)
        bytes = read_linux_file(path);
    (void)gfx_image_free(image);
    return bytes;
}

Image* logo()
{
    Image* image = canvas(48, 48, 0xffffffff);
    if (!image)
        return nullptr;
    (void)gfx_fill_gradient(image, 0, 0, 48, 48, 0xff2a6fd0, 0xff123a78);
    // A white arrow into a tray: the download manager's sign.
    Rect shaft{21, 8, 27, 26};
    (void)gfx_fill_rect(image, 0xffffffff, &shaft);
    for (int32_t i = 0; i < 8; ++i) {
        Rect row{16 + i, 24 + i, 32 - i, 25 + i};
        (void)gfx_fill_rect(image, 0xffffffff, &row);
    }
    Rect tray[3] = {{10, 36, 38, 39}, {10, 30, 13, 39}, {35, 30, 38, 39}};
    for (const Rect& r : tray)
        (void)gfx_fill_rect(image, 0xfff0c040, &r);
    return image;
}

Image* photo()
{
    Image* image = canvas(96, 54, 0xff80b0e0);
    if (!image)
        return nullptr;
    (void)gfx_fill_gradient(image, 0, 0, 96, 34, 0xff5080c0, 0xffc0e0f8);
    Rect ground{0, 34, 96, 54};
    (void)gfx_fill_rect(image, 0xff4a8a3a, &ground);
    for (int32_t i = 0; i < 14; ++i) {
        Rect hill{20 + i, 34 - i, 60 - i, 35 - i};
        (void)gfx_fill_rect(image, 0xff3a6a2a, &hill);
    }
    Rect sun{72, 8, 82, 18};
    (void)gfx_fill_rect(image, 0xfff8e060, &sun);
    return image;
}

Image* tile()
{
    Image* image = canvas(8, 8, 0xff1e5aa8);
    if (image) {
        Rect stripe{0, 6, 8, 8};
        (void)gfx_fill_rect(image, 0xff174a8c, &stripe);
    }
    return image;
}

Image* box(bool checked)
{
    Image* image = canvas(13, 13, 0xffffffff);
    if (!image)
        return nullptr;
    Rect edges[4] = {{0, 0, 13, 1}, {0, 12, 13, 13}, {0, 0, 1, 13}, {12, 0, 13, 13}};
    for (const Rect& e : edges)
        (void)gfx_fill_rect(image, 0xff404850, &e);
    if (checked) {
        Rect tick[5] = {{3, 6, 5, 8}, {4, 7, 6, 9}, {5, 8, 7, 10}, {7, 6, 9, 8}, {8, 4, 10, 6}};
        for (const Rect& t : tick)
            (void)gfx_fill_rect(image, 0xff2a8a2a, &t);
    }
    return image;
}

std::string portal()
{
    return "<minihtml>"
           "<element><url>" + address("tile.png") + "</url>"
           "<text color=\"ffffff\" fontsize=\"18\">Korvane \xe9\x97\xa8\xe6\x88\xb7</text></element>"
           "<element><img><url>" + address("logo.png") + "</url></img>"
           "<text>\xe6\xac\xa2\xe8\xbf\x8e\xe4\xbd\xbf\xe7\x94\xa8 Korvane \xe4\xb8\x8b\xe8\xbd\xbd\xe7\xae\xa1\xe7\x90\x86"
           "\xe5\x99\xa8\xe3\x80\x82Pages, links, pictures and groups that open.</text></element>"
           "<element><link><text underline=\"true\" color=\"13519d\">\xe7\x83\xad\xe9\x97\xa8\xe4\xb8\x8b\xe8\xbd\xbd</text>"
           "<url>" + address("hot.xml") + "</url></link>"
           "<link><text underline=\"true\" color=\"13519d\">\xe6\x9c\x80\xe6\x96\xb0\xe8\xbd\xaf\xe4\xbb\xb6</text>"
           "<url>" + address("new.xml") + "</url></link></element>"
           "<element><text color=\"c04000\">\xe7\x94\xb5\xe5\xbd\xb1 Films</text>"
           "<element><link><text color=\"13519d\">\xe7\x94\xb5\xe5\xbd\xb1\xe4\xb8\x80 The first film</text>"
           "<url>" + address("one.xml") + "</url></link></element>"
           "<element><img position=\"2\"><url>" + address("photo.png") + "</url></img></element></element>"
           "<element><text color=\"c04000\">\xe9\x9f\xb3\xe4\xb9\x90 Music</text>"
           "<element><text>(closed)</text></element></element>"
           "<form><checkbox><dlink>korvane-setup.bin</dlink><cid>C1</cid></checkbox>"
           "<checkbox><dlink>readme.txt</dlink><cid>C2</cid></checkbox>"
           "<submit><text color=\"1e5aa8\" underline=\"true\">\xe4\xb8\x8b\xe8\xbd\xbd\xe6\x89\x80\xe9\x80\x89</text></submit></form>"
           "<element><dlink><text color=\"008000\">manual.pdf</text><cid>C3</cid></dlink></element>"
           "<element><text>Korvane downloads over HTTP, FTP, BitTorrent and ed2k, resumes what was "
           "cut off, and keeps a tree of categories for what is done. \xe8\xbf\x99\xe6\x98\xaf"
           "\xe4\xb8\x80\xe6\xae\xb5\xe8\xbe\x83\xe9\x95\xbf\xe7\x9a\x84\xe6\x96\x87"
           "\xe5\xad\x97\xef\xbc\x8c\xe6\x8a\x98\xe8\xa1\x8c\xe6\x98\xbe\xe7\xa4\xba"
           "\xe3\x80\x82</text></element>"
           "</minihtml>";
}

// ---- The demo's transport -----------------------------------------------------------------------

// Worker thread: the bytes into the request's file, then the view's completion (a 404 for what
// the demo does not serve).
void serve(std::string path, std::string bytes, bool found, PageHttpDone done, void* user)
{
    if (found) {
        VzFile file = VZ_INVALID_FILE;
        if (vz_open_file(path.c_str(), 0, &file) == 0) {
            size_t count = 0;
            (void)vz_truncate_file(file, 0);
            (void)vz_write_file(file, bytes.data(), bytes.size(), &count);
            (void)vz_close_file(file);
        }
    }
    PageHttpReply reply{};
    reply.status_code = found ? 200 : 404;
    done(user, 0, uint32_t(found ? bytes.size() : 0), &reply);
    ++g_demo.finished;
}

int32_t demo_get(const PageHttpRequest* r)
{
    std::string url(r->url, r->url_length);
    auto it = g_demo.files.find(url);
    bool found = it != g_demo.files.end();
    std::string path = std::string(r->folder, r->folder_length) + std::string(r->file_name, r->file_name_length);
    ++g_demo.started;
    std::string bytes = found ? it->second : std::string();
    PageHttpDone done = r->done;
    void* user = r->user;
    std::lock_guard<std::mutex> guard(g_demo.lock);
    if (!g_demo.hold) {
        g_demo.workers.emplace_back(serve, path, bytes, found, done, user);
        return 0;
    }
    // Held: a thread that waits for the script's word before it serves.
    g_demo.workers.emplace_back([path, bytes, found, done, user] {
        for (;;) {
            {
                std::lock_guard<std::mutex> wait(g_demo.lock);
                if (!g_demo.hold)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        serve(path, bytes, found, done, user);
    });
    return 0;
}

// Lets the held downloads be served, and those that come later at once.
void let_go()
{
    std::lock_guard<std::mutex> guard(g_demo.lock);
    g_demo.hold = false;
}

constexpr PageTransport kDemoTransport = {
    demo_get,  // get: served from memory by a worker thread
};

// ---- The screen ---------------------------------------------------------------------------------

int32_t fill_parent(void*, const Rect* parent, Rect* rect)
{
    *rect = Rect{0, 0, parent->right - parent->left, parent->bottom - parent->top};
    return 0;
}

bool build(const DemoOptions& options)
{
    g_demo.tree = std::make_unique<DeviceTree>();
    if (mkdir((g_demo.tree->program + "/resource").c_str(), 0755) != 0 || vz_init_app_dirs() != 0)
        return false;
    const std::string& dir = g_demo.tree->top;
    g_demo.files[address("portal.xml")] = portal();
    g_demo.files[address("logo.png")] = png_of(logo(), dir);
    g_demo.files[address("photo.png")] = png_of(photo(), dir);
    g_demo.files[address("tile.png")] = png_of(tile(), dir);
    g_demo.window = demo_make_window(g_demo.host, options, 0xffffffff);
    if (!g_demo.window)
        return false;
    Rect all{0, 0, options.screen.width, options.screen.height};
    g_demo.view = page_view_create(30, &g_demo.window->widget, &all, 0, 1, 0);
    if (!g_demo.view)
        return false;
    (void)ui_widget_set_rect_callback(&g_demo.view->widget, fill_parent);
    g_demo.boxes[0] = box(true);
    g_demo.boxes[1] = box(false);
    page_set_checked_image(g_demo.view, g_demo.boxes[0]);
    page_set_unchecked_image(g_demo.view, g_demo.boxes[1]);
    page_set_transport(g_demo.view, &kDemoTransport);
    (void)ui_window_set_focused(g_demo.window, &g_demo.view->widget);
    return page_follow_link(g_demo.view, address("portal.xml").c_str()) == 0;
}

// Waits for the worker threads, destroys the view (it borrows the check-box pictures) and removes
// the page cache.
void finish()
{
    let_go();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(g_demo.lock);
        workers.swap(g_demo.workers);
    }
    for (std::thread& t : workers)
        t.join();
    if (g_demo.view)
        (void)ui_widget_destroy(&g_demo.view->widget);
    g_demo.view = nullptr;
    for (Image*& image : g_demo.boxes) {
        (void)gfx_image_free(image);
        image = nullptr;
    }
    vz_uninit_app_dirs();
    g_demo.tree.reset();
}

// ---- The scripted session -----------------------------------------------------------------------

uint64_t steered(void*)
{
    return g_demo.script.clock_ms;
}

void turns(int32_t n)
{
    demo_turns(&g_demo.script, n);
}

// Turns until every download started so far has been served and its arrival handled.
bool settle()
{
    for (int32_t i = 0; i < 400; ++i) {
        if (g_demo.started.load() == g_demo.finished.load() && !g_demo.view->current->loading) {
            turns(4);
            if (g_demo.started.load() == g_demo.finished.load())
                return true;
        }
        g_demo.script.clock_ms += 10;
        (void)sdl_host_turn(g_demo.host, 10);
    }
    return false;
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

PageDocument* doc()
{
    return g_demo.view->current;
}

const PageElement* focused()
{
    return doc() ? doc()->focused : nullptr;
}

PageElement* item_starting(const char* prefix)
{
    for (PageBlock* b = doc()->first_block; b; b = page_block_next(b))
        for (PageElement* e = b->first_element; e; e = e->next)
            if (e->text && std::strstr(e->text, prefix))
                return e;
    return nullptr;
}

int script(const DemoOptions& options)
{
    int32_t zoom = options.zoom;
    step_done("loading");
    expect(doc() && doc()->loading == 1, "the loading text while the page comes");
    let_go();
    expect(settle(), "the page and its pictures arrive");
    step_done("loaded");
    PageBlock* second = doc()->first_block ? doc()->first_block->next : nullptr;
    expect(second && second->first_element && second->first_element->image, "the logo arrived");
    expect(second && second->first_element->rect.right - second->first_element->rect.left == 48,
           "the logo is laid out at its size");
    expect(doc()->first_block->background != nullptr, "the title's tile arrived");

    // Down twice: past the two links to the films group; Enter opens it under its title.
    demo_push_key(SDLK_DOWN);
    demo_push_key(SDLK_DOWN);
    demo_push_key(SDLK_RETURN);
    step_done("group-open");
    PageElement* films = item_starting("Films");
    expect(films && films->focused, "the films group has the focus");
    expect(films && films->block->first_child->shown, "the films group is open");

    // A tap on the first film's link: the demo does not serve it: the failure page.
    PageElement* film = item_starting("The first film");
    if (film) {
        Rect r = film->rect;
        (void)rect_offset(&r, 0, -doc()->viewport.top);
        demo_push_touch((r.left + 4) * zoom, ((r.top + r.bottom) / 2) * zoom);
    }
    turns(2);
    expect(settle(), "the link's download ends");
    step_done("failure-page");
    expect(doc()->first_block && doc()->first_block->first_element &&
               std::strcmp(doc()->first_block->first_element->text, PAGE_TEXT_FAILED) == 0,
           "the failure page");
    expect(focused() && std::strcmp(focused()->text, PAGE_TEXT_BACK) == 0, "its back link has the focus");

    // Enter on the back link: the portal as it was left, the group still open.
    demo_push_key(SDLK_RETURN);
    step_done("back");
    films = item_starting("Films");
    expect(g_demo.view->history_index == 1 && films && films->block->first_child->shown,
           "back on the portal with the group open");

    // A drag upward scrolls the page by as much.
    int32_t before = doc()->viewport.top;
    demo_push_drag(120 * zoom, 280 * zoom, 120 * zoom, 180 * zoom, 10);
    step_done("dragged");
    expect(doc()->height > g_demo.view->widget.height, "the page is taller than the screen");
    expect(doc()->viewport.top > before, "the drag scrolled the page");
    expect(g_demo.view->scroll_bar->position == doc()->viewport.top, "the bar follows");

    if (options.rotate) {
        demo_push_key(SDLK_F11);
        step_done("rotated");
        expect(g_demo.view->widget.width == g_demo.window->widget.width, "the page follows the turned screen");
        expect(page_content_width(g_demo.view) == g_demo.window->widget.width - g_demo.view->bar_width,
               "laid out again for the new width");
    }
    turns(4);
    if (!demo_shoot_and_wait(g_demo.host, options, "toolkit_page_demo"))
        return 1;
    return g_demo.script.failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    DemoOptions options;
    if (!demo_read_options(argc, argv, "toolkit_page_demo", true, &options))
        return 2;
    g_demo.script.steps = options.steps;
    g_demo.hold = options.script;
    g_demo.host = demo_start(options, "toolkit_page_demo", "Korvane page demo", steered);
    g_demo.script.host = g_demo.host;
    g_demo.script.program = "toolkit_page_demo";
    if (!g_demo.host)
        return 1;
    int rc = 1;
    if (!build(options))
        std::fprintf(stderr, "toolkit_page_demo: the screen cannot be built\n");
    else if (options.script)
        rc = script(options);
    else {
        sdl_host_run(g_demo.host);
        rc = 0;
    }
    finish();
    demo_stop(g_demo.host, g_demo.window ? &g_demo.window->widget : nullptr);
    return rc;
}
