#include "tests/toolkit/widget/support/kind_fixture.h"

#include "tests/toolkit/support/surfaces.h"

#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_message.h"

void KindTest::SetUp()
{
    UiTest::SetUp();
    w = make_window('W', {0, 0, screen_size.width, screen_size.height});
    ASSERT_NE(w, nullptr);
}

void KindTest::pen(int32_t id, int32_t x, int32_t y)
{
    ASSERT_EQ(null_host_pen(host, w, id, x, y, 0), TK_OK);
}

void KindTest::key(int32_t code, int32_t id)
{
    ASSERT_EQ(null_host_key(host, w, id, code, 0), TK_OK);
}

namespace {

int32_t g_result;
PenEvent g_no_pen;

}  // namespace

int32_t KindTest::send(Widget* target, int32_t id)
{
    // The message is freed when it is finished: its result comes back through a completion,
    // which runs only with a parameter. The parameter is a blank PenEvent, which a click (a pen
    // message) reads and the other messages sent here do not read at all.
    g_result = TK_FAILED;
    g_no_pen = PenEvent{};
    UiMessage* msg = ui_msg_create(target, id, reinterpret_cast<uintptr_t>(&g_no_pen),
                                   [](uintptr_t, int32_t r) { g_result = r; });
    if (!msg)
        return TK_FAILED;
    (void)ui_send_msg(msg);
    return g_result;
}

void KindTest::paint()
{
    Rect all{0, 0, w->widget.width, w->widget.height};
    ASSERT_EQ(ui_widget_paint_tree(&w->widget, &all), TK_OK);
}

std::string KindTest::art(Rect area, const Legend& legend)
{
    const Surface* screen = ui_get_screen_image()->surface;
    std::string text;
    for (int32_t y = area.top; y < area.bottom; ++y) {
        for (int32_t x = area.left; x < area.right; ++x) {
            uint32_t colour = pixel_colour(screen, x, y);
            char c = '.';
            for (const auto& [value, mark] : legend)
                if (value == colour)
                    c = mark;
            text += c;
        }
        text += '\n';
    }
    return text;
}

Widget* KindTest::plain(int32_t id, Widget* parent, int32_t width, int32_t height)
{
    Rect rect{0, 0, width, height};
    return ui_widget_create(id, parent, &rect, 1, 0, WIDGET_PANEL);
}
