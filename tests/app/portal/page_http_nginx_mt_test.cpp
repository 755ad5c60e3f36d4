// The page view end to end: the manager's HTTP service (the real manager thread and engine, the
// simulated connection) fetches a portal page and its pictures from nginx on loopback with gzip
// on; the page lays out by the rules before and after its pictures arrive, draws, opens a
// sub-block, is shown again from the cache without a request, is fetched again a day later on
// the steered clock, and a page that cannot be fetched shows the failure page.
#include "app/portal/page_http.h"
#include "manager/http/http_service.h"
#include "manager/mgr_start.h"
#include "manager/qvm_api.h"
#include "platform/sim_conn_manager.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/engine/net/support/servers.h"
#include "tests/manager/support/manager_env.h"
#include "toolkit/gfx/pixel.h"
#include "toolkit/host/null_host.h"
#include "toolkit/page/page_cache.h"
#include "toolkit/page/page_layout.h"
#include "toolkit/page/page_view.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/window/window.h"

#include "base/file/file.h"
#include "base/file/path.h"
#include "base/settings/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr uint32_t kLogo = 0xff1040c0;
constexpr uint32_t kTile = 0xffe0e8f0;

// A picture made by ImageMagick: w x h in one colour, in the file's format.
bool make_picture(const std::string& path, int32_t w, int32_t h, uint32_t colour)
{
    char spec[32];
    std::snprintf(spec, sizeof spec, "xc:#%06x", colour & 0xffffff);
    return run_program({"convert", "-size", std::to_string(w) + "x" + std::to_string(h), spec, path});
}

Size label_size(const char* text, int32_t font_size)
{
    PageElement e{};
    e.font.key = "xfont";
    e.font_size = font_size;
    e.text = const_cast<char*>(text);
    PageTextStyle style;
    page_text_style(&e, &style);
    Size s{};
    EXPECT_EQ(font_measure_text(&style.style, text, int32_t(std::strlen(text)), &s), TK_OK);
    return s;
}

std::string rect_text(const Rect& r)
{
    return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + ")";
}

uint32_t screen_pixel(int32_t x, int32_t y)
{
    const Surface* s = ui_get_screen_image()->surface;
    return pixel_decode_layout(s->layout, pixel_load_depth(surface_pixel_address(s, x, y), surface_bytes(s)));
}

class PageOverHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir((tree_.program + "/resource").c_str(), 0755), 0);
        ASSERT_EQ(vz_init_app_dirs(), 0);
        std::string logs = nginx_.root() + "/..";
        NginxOptions options;
        options.extra_http_config = "  gzip on;\n  gzip_static on;\n  gzip_types *;\n  gzip_min_length 1;\n"
                                    "  gzip_http_version 1.0;\n"
                                    "  log_format coding '$uri $status $sent_http_content_encoding';\n";
        options.extra_server_config = "    access_log " + logs + "/access.log;\n    access_log " + logs +
                                      "/coding.log coding;\n";
        ASSERT_TRUE(make_picture(tree_.top + "/logo.png", 60, 40, kLogo));
        ASSERT_TRUE(make_picture(tree_.top + "/photo.jpg", 50, 30, 0xff30a050));
        ASSERT_TRUE(make_picture(tree_.top + "/tile.bmp", 8, 8, kTile));
        for (const char* name : {"logo.png", "photo.jpg", "tile.bmp"})
            ASSERT_TRUE(nginx_.put(name, read_linux_file(tree_.top + "/" + name)));
        ASSERT_TRUE(nginx_.start(options)) << nginx_.error();
        base_ = "http://127.0.0.1:" + std::to_string(nginx_.http_port()) + "/";
        ASSERT_TRUE(nginx_.put("portal.xml", portal()));
        ASSERT_TRUE(nginx_.put("next.xml", "<minihtml><element><text>next</text></element></minihtml>"));

        start_manager_online(tree_.card, "netconn.connection=simulated\\n");
        ASSERT_FALSE(HasFatalFailure());
        host_ = null_host_create(Size{240, 320});
        ASSERT_NE(host_, nullptr);
        ASSERT_NE(ui_context_create(null_host_port(host_)), nullptr);
        Rect screen{0, 0, 240, 320};
        window_ = ui_window_create(1, &screen, 1, 0);
        ASSERT_NE(window_, nullptr);
        view_ = page_view_create(2, &window_->widget, &screen, 0, 1, 0);
        ASSERT_NE(view_, nullptr);
        checked_ = solid(12, 12, 0xff00a000);
        unchecked_ = solid(12, 12, 0xffa00000);
        page_set_checked_image(view_, checked_);
        page_set_unchecked_image(view_, unchecked_);
        page_set_transport(view_, app_page_transport());
        ASSERT_EQ(ui_window_set_focused(window_, &view_->widget), TK_OK);
    }

    void TearDown() override
    {
        if (mgr_is_started()) {
            EXPECT_EQ(qvm_uninit(), 0);
        }
        if (host_)
            null_host_pump(host_);
        if (window_)
            (void)ui_widget_destroy(&window_->widget);
        (void)gfx_image_free(checked_);
        (void)gfx_image_free(unchecked_);
        ui_context_destroy();
        null_host_free(host_);
        vz_uninit_app_dirs();
        settings_preset_clear();
        sim_conn_reset();
        sim_clock_reset();
    }

    static Image* solid(int32_t w, int32_t h, uint32_t colour)
    {
        Image* image = gfx_image_create(Size{w, h}, 32, IMAGE_BLIT_SOURCE | IMAGE_DRAWABLE);
        if (image)
            (void)gfx_fill_rect(image, colour, nullptr);
        return image;
    }

    std::string portal() const
    {
        return "<minihtml>"
               "<element><url>" + base_ + "tile.bmp</url><text color=\"13519d\" fontsize=\"16\">Korvane portal</text></element>"
               "<element><img><url>" + base_ + "logo.png</url></img><link><text>next page</text><url>" + base_ +
               "next.xml</url></link></element>"
               "<element><text>Films</text>"
               "<element><link><text>film one</text><url>" + base_ + "one.xml</url></link></element>"
               "<element><img position=\"2\"><url>" + base_ + "photo.jpg</url></img></element></element>"
               "<element><checkbox><dlink>file.bin</dlink><cid>C1</cid><url>" + base_ + "file.bin</url></checkbox>"
               "<submit>download</submit></element>"
               "</minihtml>";
    }

    PageDocument* doc() const { return view_->current; }

    // Pumps the UI queue while the manager's HTTP requests run, until done() holds.
    bool pump_until(const std::function<bool()>& done)
    {
        return run_http_until([this, &done] {
            null_host_pump(host_);
            return done();
        });
    }
    // Until the page is on show and no download of the view is in flight.
    bool settled()
    {
        return pump_until([this] { return doc() && !doc()->loading && http_service_pending_count() == 0; }) &&
               pump_until([this] { return null_host_queued(host_) == 0; });
    }
    // A log's lines with every request answered so far in it (the server's own log read first
    // waits for that; its marker request is left out).
    std::vector<std::string> log_lines(const std::string& name) const
    {
        (void)nginx_.access_log();
        std::istringstream in(read_linux_file(nginx_.root() + "/../" + name));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line.find("/.kv-log-sync") == std::string::npos)
                lines.push_back(line);
        return lines;
    }
    PageElement* item(const char* label) const
    {
        for (PageBlock* b = doc()->first_block; b; b = page_block_next(b))
            for (PageElement* e = b->first_element; e; e = e->next)
                if (e->text && std::strcmp(e->text, label) == 0)
                    return e;
        return nullptr;
    }
    std::vector<std::string> all_rects() const
    {
        std::vector<std::string> out;
        for (PageBlock* b = doc()->first_block; b; b = page_block_next(b)) {
            out.push_back("B" + rect_text(b->rect) + (b->shown ? "" : "h"));
            for (PageElement* e = b->first_element; e; e = e->next)
                out.push_back(rect_text(e->rect));
        }
        return out;
    }

    DeviceTree tree_;
    NginxServer nginx_;
    std::string base_;
    NullHost* host_ = nullptr;
    Window* window_ = nullptr;
    PageView* view_ = nullptr;
    Image* checked_ = nullptr;
    Image* unchecked_ = nullptr;
};

// The portal page's rectangles for a content width of 228 (240 minus the 12-pixel bar), with the
// logo (60 x 40) and the photo (50 x 30) in place or not yet.
std::vector<std::string> portal_layout(bool logo, bool photo, bool films_open)
{
    const int32_t cw = 228;
    Size title = label_size("Korvane portal", 16);
    Size next = label_size("next page", 14);
    Size films = label_size("Films", 14);
    Size film = label_size("film one", 14);
    Size file = label_size("file.bin", 14);
    Size download = label_size("download", 14);
    int32_t r1 = title.height + 6;
    int32_t row = next.height + 6;
    std::vector<std::string> out;
    out.push_back("B" + rect_text({0, 0, cw, r1}));
    out.push_back(rect_text({10, 3, 10 + title.width, 3 + title.height}));
    int32_t y = r1;
    if (logo) {
        int32_t down = (46 - row) / 2;
        out.push_back("B" + rect_text({0, y, cw, y + 46}));
        out.push_back(rect_text({10, y + 3, 70, y + 43}));
        out.push_back(rect_text({80, y + 3 + down, 80 + next.width, y + 3 + down + next.height}));
        y += 46;
    } else {
        out.push_back("B" + rect_text({0, y, cw, y + row}));
        out.push_back(rect_text({10, y + 3, 10, y + 3}));
        out.push_back(rect_text({10, y + 3, 10 + next.width, y + 3 + next.height}));
        y += row;
    }
    out.push_back("B" + rect_text({0, y, cw, y + row}));
    out.push_back(rect_text({10, y + 3, 10 + films.width, y + 3 + films.height}));
    y += row;
    // The sub-blocks: hidden at the top of the page, or stacked under "Films".
    int32_t sub = films_open ? y : 0;
    const char* hidden = films_open ? "" : "h";
    out.push_back("B" + rect_text({0, sub, cw, sub + row}) + hidden);
    out.push_back(rect_text({10, sub + 3, 10 + film.width, sub + 3 + film.height}));
    sub = films_open ? sub + row : 0;
    int32_t tall = photo ? 36 : 0;
    out.push_back("B" + rect_text({0, sub, cw, sub + tall}) + hidden);
    out.push_back(photo ? rect_text({cw - 10 - 50, sub + 3, cw - 10, sub + 33}) : rect_text({cw - 10, 3, cw - 10, 3}));
    if (films_open)
        y = sub + tall;
    out.push_back("B" + rect_text({0, y, cw, y + 2 * row}));
    out.push_back(rect_text({32, y + 3, 32 + file.width, y + 3 + file.height}));
    out.push_back(rect_text({10, y + row + 3, 10 + download.width, y + row + 3 + download.height}));
    return out;
}

TEST_F(PageOverHttp, APortalPageComesFromNginxGzippedLaysOutDrawsAndReflowsAsItsPicturesArrive)
{
    const std::string portal_url = base_ + "portal.xml";
    ASSERT_EQ(page_follow_link(view_, portal_url.c_str()), 0);
    // The page first: laid out without its pictures.
    ASSERT_TRUE(pump_until([this] { return !doc()->loading; }));
    EXPECT_EQ(all_rects(), portal_layout(false, false, false));
    // Then every picture: the logo widens its row and moves what follows.
    ASSERT_TRUE(settled());
    EXPECT_EQ(all_rects(), portal_layout(true, true, false));
    EXPECT_NE(doc()->first_block->background, nullptr);

    // nginx sent the page and the pictures gzipped; the cache holds them plain.
    std::vector<std::string> coding = log_lines("coding.log");
    EXPECT_NE(std::find(coding.begin(), coding.end(), "/portal.xml 200 gzip"), coding.end());
    EXPECT_NE(std::find(coding.begin(), coding.end(), "/logo.png 200 gzip"), coding.end());
    char hash[PAGE_CACHE_HASH_CHARS + 1];
    page_cache_hash(portal_url.data(), portal_url.size(), hash);
    EXPECT_EQ(read_linux_file(tree_.program + "/cache/page/" + hash + ".xml"), portal());

    // Drawn: the logo where the layout put it, the tile under the title.
    Rect all{0, 0, 240, 320};
    ASSERT_EQ(ui_widget_paint_tree(&window_->widget, &all), TK_OK);
    const Rect& l = doc()->first_block->next->first_element->rect;
    for (int32_t y = l.top; y < l.bottom; ++y)
        for (int32_t x = l.left; x < l.right; ++x)
            ASSERT_EQ(screen_pixel(x, y), kLogo) << x << "," << y;
    EXPECT_EQ(screen_pixel(1, 1), kTile);
    EXPECT_EQ(screen_pixel(224, doc()->first_block->rect.bottom - 1), kTile);

    // Down to "Films" and Enter: its sub-blocks open under it.
    EXPECT_STREQ(doc()->focused->text, "next page");
    ASSERT_EQ(null_host_key(host_, window_, UI_MSG_KEY_DOWN, 40, 0), TK_OK);
    EXPECT_STREQ(doc()->focused->text, "Films");
    ASSERT_EQ(null_host_key(host_, window_, UI_MSG_KEY_DOWN, 14, 0), TK_OK);
    EXPECT_EQ(all_rects(), portal_layout(true, true, true));
}

TEST_F(PageOverHttp, TheCacheAnswersTheSecondVisitAndADayLaterThePageIsFetchedAgain)
{
    const std::string portal_url = base_ + "portal.xml";
    ASSERT_EQ(page_follow_link(view_, portal_url.c_str()), 0);
    ASSERT_TRUE(settled());
    size_t requests = log_lines("access.log").size();
    EXPECT_EQ(requests, 4u);  // the page, the tile, the logo, the photo
    ASSERT_EQ(page_follow_link(view_, (base_ + "next.xml").c_str()), 0);
    ASSERT_TRUE(settled());
    ASSERT_EQ(log_lines("access.log").size(), requests + 1);

    // Again: the page and its pictures from the cache, no request.
    ASSERT_EQ(page_follow_link(view_, portal_url.c_str()), 0);
    EXPECT_EQ(doc()->loading, 0);
    ASSERT_TRUE(settled());
    EXPECT_EQ(log_lines("access.log").size(), requests + 1);
    EXPECT_EQ(all_rects(), portal_layout(true, true, false));
    // Back and forth through the three pages.
    ASSERT_EQ(page_history_back(view_), 0);
    EXPECT_NE(item("next"), nullptr);
    ASSERT_EQ(page_history_back(view_), 0);
    EXPECT_EQ(all_rects(), portal_layout(true, true, false));
    ASSERT_EQ(page_history_forward(view_), 0);
    EXPECT_NE(item("next"), nullptr);

    // A day later (the steered wall clock) the page and its pictures are fetched again.
    sim_clock_set_wall_offset(int64_t(86400 + 60) * 1000);
    ASSERT_EQ(page_follow_link(view_, portal_url.c_str()), 0);
    EXPECT_EQ(doc()->loading, 1);
    ASSERT_TRUE(settled());
    EXPECT_EQ(log_lines("access.log").size(), requests + 1 + 4);
    EXPECT_EQ(all_rects(), portal_layout(true, true, false));
}

TEST_F(PageOverHttp, APageThatCannotBeFetchedShowsTheFailurePage)
{
    ASSERT_EQ(page_follow_link(view_, (base_ + "missing.xml").c_str()), 0);
    ASSERT_TRUE(settled());
    ASSERT_NE(doc()->first_block, nullptr);
    EXPECT_STREQ(doc()->first_block->first_element->text, PAGE_TEXT_FAILED);
    EXPECT_STREQ(doc()->focused->text, PAGE_TEXT_BACK);
    EXPECT_FALSE(linux_exists(tree_.program + "/cache/page/" + [&] {
        char hash[PAGE_CACHE_HASH_CHARS + 1];
        std::string u = base_ + "missing.xml";
        page_cache_hash(u.data(), u.size(), hash);
        return std::string(hash) + ".xml";
    }()));
    // Enter on "后退" goes back.
    ASSERT_EQ(page_follow_link(view_, (base_ + "missing2.xml").c_str()), 0);
    ASSERT_TRUE(settled());
    ASSERT_EQ(null_host_key(host_, window_, UI_MSG_KEY_DOWN, 14, 0), TK_OK);
    EXPECT_EQ(view_->history_index, 1);
    EXPECT_STREQ(doc()->focused->text, PAGE_TEXT_BACK);

    // A server that takes the request and never answers: the loading text stays until the
    // download times out a minute later on the manager's clock. (A server that is gone refuses
    // the connection, and the engine's attempts end the download with the failure page after a
    // time that depends on how fast the engine runs against the steered clock.)
    ScriptedServer silent;
    ASSERT_TRUE(silent.start([&silent](int fd) { (void)silent.hold_open(fd, 120000); }, true));
    std::string never = "http://127.0.0.1:" + std::to_string(silent.port()) + "/next.xml";
    ASSERT_EQ(page_follow_link(view_, never.c_str()), 0);
    ASSERT_EQ(silent.wait_accepted(1), 1);
    EXPECT_EQ(doc()->loading, 1);
    for (int i = 0; i < 59; ++i) {
        advance(1000);
        null_host_pump(host_);
    }
    EXPECT_EQ(doc()->loading, 1);
    ASSERT_TRUE(pump_until([this] { return doc()->loading == 0; }));
    advance(2000);
    null_host_pump(host_);
    EXPECT_STREQ(doc()->first_block->first_element->text, PAGE_TEXT_TIMEOUT);
}

}  // namespace

// A reply past the bound ends its download and leaves nothing in the cache: 4 MiB of text that
// gzip shrinks only to 3 MiB (unpacked, it would be a page the view reads) shows the failure
// page, and a small page after it is cached as ever.
TEST_F(PageOverHttp, AReplyPastTheBoundIsNotCached)
{
    std::string text;
    uint32_t seed = 12345;
    while (text.size() < 4u * 1024 * 1024) {
        seed = seed * 1103515245u + 12345u;
        text += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(seed >> 16) & 63];
    }
    ASSERT_TRUE(nginx_.put("huge.xml", "<minihtml><element><text>" + text + "</text></element></minihtml>"));
    auto cached = [&](const std::string& name) {
        char hash[PAGE_CACHE_HASH_CHARS + 1];
        std::string u = base_ + name;
        page_cache_hash(u.data(), u.size(), hash);
        return linux_exists(tree_.program + "/cache/page/" + hash + ".xml");
    };
    ASSERT_EQ(page_follow_link(view_, (base_ + "huge.xml").c_str()), 0);
    ASSERT_TRUE(settled());
    ASSERT_NE(doc()->first_block, nullptr);
    // (Only the start of the text is compared: the page, shown whole, would flood the log.)
    EXPECT_EQ(std::string(doc()->first_block->first_element->text).substr(0, 32), PAGE_TEXT_FAILED);
    EXPECT_FALSE(cached("huge.xml"));
    ASSERT_EQ(page_follow_link(view_, (base_ + "next.xml").c_str()), 0);
    ASSERT_TRUE(settled());
    EXPECT_STREQ(doc()->first_block->first_element->text, "next");
    EXPECT_TRUE(cached("next.xml"));
}

// Pages nginx sends as they lie on disk, made by gzip without and with the name and time in the
// header: each shows, and the cache holds it unpacked.
TEST_F(PageOverHttp, PagesGzippedOnDiskWithAndWithoutTheNameShow)
{
    for (const char* flag : {"-n", "-N"}) {
        SCOPED_TRACE(flag);
        std::string name = std::string("packed") + flag + ".xml";
        std::string page = std::string("<minihtml><element><text>packed ") + flag + "</text></element></minihtml>";
        ASSERT_TRUE(write_linux_file(tree_.top + "/" + name, page));
        std::string packed;
        ASSERT_TRUE(run_program({"gzip", "-c", flag, tree_.top + "/" + name}, &packed));
        // The plain file says otherwise: only the packed one may show.
        ASSERT_TRUE(nginx_.put(name, "<minihtml><element><text>plain</text></element></minihtml>"));
        ASSERT_TRUE(nginx_.put(name + ".gz", packed));
        ASSERT_EQ(page_follow_link(view_, (base_ + name).c_str()), 0);
        ASSERT_TRUE(settled());
        std::string label = std::string("packed ") + flag;
        EXPECT_NE(item(label.c_str()), nullptr);
        std::vector<std::string> coding = log_lines("coding.log");
        EXPECT_NE(std::find(coding.begin(), coding.end(), "/" + name + " 200 gzip"), coding.end());
    }
}
