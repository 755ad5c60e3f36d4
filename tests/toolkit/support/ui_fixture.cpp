/*
 * Builds a user-interface context on a null host for each test and records what its widgets are
 * told as short text entries. Messages arrive through handlers registered by watch(),
 * notifications through the callback table, and both append to one shared log in order of arrival.
 * A test reads the log and empties it in the same call. Painting gives each widget a colour made
 * from its id, which lets the back buffer be read back as characters.
 */
#include "tests/toolkit/support/ui_fixture.h"

#include "tests/toolkit/support/surfaces.h"

#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"

#include "base/memory/pool.h"
#include "base/thread/thread.h"

#include <string>

namespace {

// Shared by the whole test binary, as the callbacks are plain functions with no fixture to reach;
// SetUp and TearDown empty it.
std::vector<std::string> g_log;

std::string point_text(int32_t x, int32_t y)
{
    return std::to_string(x) + "," + std::to_string(y);
}

void add(const Widget* w, const std::string& entry)
{
    g_log.push_back(name_of(w) + entry);
}

void slot(const Widget* w, int32_t n, const std::string& value)
{
    add(w, "/" + std::to_string(n) + (value.empty() ? "" : "=" + value));
}

// param carries a record's address only for some messages, so it is read as a Size or PenEvent by
// the id, and not at all when zero.
int32_t log_handler(Widget* target, int32_t id, uintptr_t param, int32_t*)
{
    std::string entry = "." + std::to_string(id);
    if (id == UI_MSG_SIZE && param) {
        const auto* size = reinterpret_cast<const Size*>(param);
        entry += ":" + std::to_string(size->width) + "x" + std::to_string(size->height);
    } else if (ui_msg_class(id) == UI_CLASS_PEN && param) {
        const auto* pen = reinterpret_cast<const PenEvent*>(param);
        entry += "@" + point_text(pen->x, pen->y);
    }
    add(target, entry);
    return 0;
}

}  // namespace

// The entries are positional: each number passed to slot() is the entry's place in the table, and
// the two must move together.
const WidgetCallbacks kLoggingCallbacks = {
    [](Widget* w, const Size* s) { slot(w, 0, std::to_string(s->width) + "x" + std::to_string(s->height)); },
    [](Widget* w, const Point* p) { slot(w, 1, point_text(p->x, p->y)); },
    [](Widget* w, int32_t enabled) { slot(w, 2, std::to_string(enabled)); },
    [](Widget* w, int32_t shown) { slot(w, 3, std::to_string(shown)); },
    [](Widget* w, int32_t focused) { slot(w, 4, std::to_string(focused)); },
    [](Widget* w, uint32_t bits) { slot(w, 5, std::to_string(bits)); },
    [](Widget* w, uintptr_t value) { slot(w, 6, std::to_string(value)); },
    [](Widget* w, const Rect* r) {
        slot(w, 7, r ? point_text(r->left, r->top) + "," + point_text(r->right, r->bottom) : "-");
    },
    [](Widget* w, int32_t z) { slot(w, 8, std::to_string(z)); },
    [](Widget* w) { slot(w, 9, ""); },
    [](Widget* w) { slot(w, 10, ""); },
    [](Widget* w) { slot(w, 11, ""); },
};

std::vector<std::string>& ui_log()
{
    return g_log;
}

void watch(Widget* widget, std::initializer_list<int32_t> ids)
{
    // A failed ASSERT leaves only this function, with the remaining ids unregistered; the calling
    // test goes on unless it checks for the failure.
    for (int32_t id : ids)
        ASSERT_EQ(ui_register_handler(widget, id, nullptr, log_handler, 0), TK_OK);
}

std::string name_of(const Widget* widget)
{
    return widget ? std::string(1, char(widget->id)) : std::string("?");
}

std::string pen_text(int32_t id, const PenEvent* pen)
{
    return std::to_string(id) + "@" + point_text(pen->x, pen->y);
}

void paint_own_colour(Widget* widget, Image* image, const Rect* dirty)
{
    (void)gfx_fill_rect(image, own_colour(char(widget->id)), dirty);
}

void UiTest::SetUp()
{
    g_log.clear();
    host = null_host_create(screen_size);
    ASSERT_NE(host, nullptr);
    context = ui_context_create(null_host_port(host));
    ASSERT_NE(context, nullptr);
}

void UiTest::TearDown()
{
    // Newest first, the reverse of their creation, passing over windows whose serial is no longer
    // live.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
        if (ui_serial_is_live((*it)->widget.serial))
            (void)ui_widget_destroy(&(*it)->widget);
    windows.clear();
    // Messages still queued (the "created" ones) finish without delivery.
    null_host_close(host);
    // The context was created on the host's port, so it goes before the host is freed. The log is
    // cleared last to drop whatever the destruction added.
    ui_context_destroy();
    null_host_free(host);
    g_log.clear();
}

Window* UiTest::make_window(char id, Rect rect)
{
    auto* window = tk_pool_new<Window>();
    if (!window)
        return nullptr;
    (void)ui_widget_init(&window->widget, id, nullptr, &rect, 1, 0, WIDGET_WINDOW);
    window->takes_activation = 1;
    window->owner_thread = vz_get_current_thread_id();
    EXPECT_EQ(ui_window_make_canvas(window), TK_OK);
    (void)ui_widget_set_paint_callback(&window->widget, paint_own_colour);
    (void)ui_widget_set_callbacks(&window->widget, &kLoggingCallbacks);
    // Recorded for TearDown to destroy. A window refused by the pool returns earlier and leaves no
    // entry here.
    windows.push_back(window);
    return window;
}

// The panel is not added to windows, so TearDown does not destroy it by a call of its own.
Widget* UiTest::panel(char id, Widget* parent, Rect rect, int32_t shown)
{
    Widget* w = ui_widget_create(id, parent, &rect, shown, 0, WIDGET_PANEL);
    if (w) {
        (void)ui_widget_set_paint_callback(w, paint_own_colour);
        (void)ui_widget_set_callbacks(w, &kLoggingCallbacks);
    }
    return w;
}

std::string UiTest::screen_art(Rect area)
{
    const Surface* screen = ui_get_screen_image()->surface;
    std::string art;
    // The right and bottom edges are exclusive: a rect from 0 to 3 gives three characters.
    for (int32_t y = area.top; y < area.bottom; ++y) {
        for (int32_t x = area.left; x < area.right; ++x) {
            uint32_t value = pixel_colour(screen, x, y);
            // Only an opaque colour with no red or green and a blue of at least 0x20 counts as a
            // name: 0xFF000061 reads as 'a', while 0xFF102030 becomes '.'.
            bool named = (value & 0xFFFFFF00u) == 0xFF000000u && (value & 0xFF) >= ' ';
            art += named ? char(value & 0xFF) : '.';
        }
        art += '\n';
    }
    return art;
}

std::string UiTest::log(std::initializer_list<const char*> prefixes)
{
    std::string joined;
    for (const std::string& entry : g_log) {
        bool keep = prefixes.size() == 0;
        // Comparing from position 1 skips the one-character name. It is a plain prefix test: ".5"
        // also keeps "a.527@3,4", and "/1" keeps slots 10 and 11, so "/1=" is the way to ask for
        // slot 1 alone.
        for (const char* prefix : prefixes)
            keep = keep || entry.compare(1, std::string(prefix).size(), prefix) == 0;
        if (!keep)
            continue;
        if (!joined.empty())
            joined += ' ';
        joined += entry;
    }
    // Entries the prefixes left out are dropped too, so a second call cannot fetch them.
    g_log.clear();
    return joined;
}
