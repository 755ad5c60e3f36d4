// Fetching for the page view through a transport that completes on a thread of its own: the
// cache (second visit without a download, a new one after a day on the steered clock), gzip and
// deflate replies, every kind of failed download, arrivals for pages the user has left, pictures
// from the transport and from the cache, reloads, and a view destroyed before its page arrives.
#include "tests/base/support/pools.h"
#include "tests/toolkit/page/support/fake_transport.h"
#include "tests/toolkit/page/support/page_fixture.h"
#include "tests/toolkit/support/programs.h"
#include "tests/toolkit/support/surfaces.h"

#include "toolkit/image/png_writer.h"
#include "toolkit/page/page_cache.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/widget/widget_kind.h"

#include "platform/sim_device.h"

#include "base/file/file.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

std::vector<PageFetchError> g_errors;

int32_t record_error(Widget*, int32_t, uintptr_t param, int32_t*)
{
    g_errors.push_back(*reinterpret_cast<const PageFetchError*>(param));
    return 0;
}

class PageFetchTest : public PageTest {
protected:
    void SetUp() override
    {
        PageTest::SetUp();
        page_set_transport(view, FakeTransport::transport());
        g_errors.clear();
        ASSERT_EQ(ui_register_handler(&view->widget, PAGE_MSG_ERROR, nullptr, record_error, 0), TK_OK);
    }
    void TearDown() override
    {
        sim_clock_reset();
        PageTest::TearDown();
    }

    // Completes download i and delivers what it posted.
    void complete(size_t i, const FakeReply& reply)
    {
        fake.complete(i, reply);
        (void)null_host_pump(host);
    }
    std::string cache_dir() const { return tree->program + "/cache/page/"; }
    std::string cached_page(const std::string& url) const
    {
        char hash[PAGE_CACHE_HASH_CHARS + 1];
        page_cache_hash(url.data(), url.size(), hash);
        return cache_dir() + hash + ".xml";
    }
    // The names in a folder of the cache, sorted.
    std::vector<std::string> files_in(const std::string& dir) const
    {
        std::vector<std::string> out;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_type == DT_REG)
                    out.push_back(e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The labels of the current page's items, in document order.
    std::vector<std::string> labels() const
    {
        std::vector<std::string> out;
        for (PageElement* e : items_of(doc()))
            out.push_back(e->text ? e->text : "-");
        return out;
    }
    std::vector<std::string> labels_of(const PageDocument* d) const
    {
        std::vector<std::string> out;
        for (PageElement* e : items_of(d))
            out.push_back(e->text ? e->text : "-");
        return out;
    }

    FakeTransport fake;
};

using Labels = std::vector<std::string>;

const std::string kA = "http://127.0.0.1/a.xml";
const std::string kB = "http://127.0.0.1/b.xml";
const std::string kPageA = "<minihtml><element><text>page a</text><link><text>to b</text><url>" + kB +
                           "</url></link></element></minihtml>";
const std::string kPageB = "<minihtml><element><text>page b</text></element></minihtml>";

// What "at" seconds since 1970 needs as the wall clock's offset: the middle of that second.
void steer_wall_clock_to(int64_t seconds)
{
    sim_clock_set_wall_offset(0);
    sim_clock_set_wall_offset(seconds * 1000 + 500 - sim_clock_wall_ms());
}

TEST_F(PageFetchTest, APageIsDownloadedIntoTheCacheAndServedFromItForADay)
{
    ASSERT_EQ(page_follow_link(view, kA.c_str()), 0);
    ASSERT_EQ(fake.started.size(), 1u);
    const StartedDownload& first = fake.started[0];
    EXPECT_EQ(first.url, kA);
    EXPECT_EQ(first.folder, "\\Program Files\\korvane\\cache\\page\\");
    char hash[PAGE_CACHE_HASH_CHARS + 1];
    page_cache_hash(kA.data(), kA.size(), hash);
    EXPECT_EQ(first.file_name.rfind(std::string(hash) + ".xml.", 0), 0u) << first.file_name;
    EXPECT_EQ(first.file_name.substr(first.file_name.size() - 5), ".part");
    EXPECT_EQ(first.timeout_s, 60u);
    EXPECT_EQ(first.accept_compressed, 1u);
    // Meanwhile the loading text.
    EXPECT_EQ(labels(), (Labels{PAGE_TEXT_LOADING}));
    EXPECT_EQ(items_of(doc())[0]->font_size, PAGE_NOTICE_FONT_SIZE);
    EXPECT_EQ(doc()->loading, 1);

    complete(0, FakeReply{0, kPageA});
    EXPECT_EQ(labels(), (Labels{"page a", "to b"}));
    EXPECT_EQ(doc()->loading, 0);
    EXPECT_STREQ(doc()->focused->text, "to b");
    EXPECT_EQ(read_linux_file(cached_page(kA)), kPageA);
    EXPECT_EQ(files_in(cache_dir()), (std::vector<std::string>{std::string(hash) + ".xml"}));
    EXPECT_TRUE(g_errors.empty());

    // Enter follows the link; back, and following the link to A again: from the cache.
    key(TK_KEY_ENTER);
    ASSERT_EQ(fake.started.size(), 2u);
    complete(1, FakeReply{0, kPageB});
    EXPECT_EQ(labels(), (Labels{"page b"}));
    ASSERT_EQ(page_follow_link(view, kA.c_str()), 0);
    EXPECT_EQ(fake.started.size(), 2u);
    EXPECT_EQ(labels(), (Labels{"page a", "to b"}));
    EXPECT_EQ(view->history_count, 3);

    // A day after it was written the copy is stale: deleted, and downloaded again.
    uint32_t written = 0;
    char path[VZ_PATH_SIZE];
    ASSERT_TRUE(page_cached_page_path(kA.data(), kA.size(), path, nullptr));
    ASSERT_EQ(vz_get_file_info(path, nullptr, &written), 0);
    steer_wall_clock_to(int64_t(written) + 86399);
    ASSERT_EQ(page_follow_link(view, kB.c_str()), 0);
    EXPECT_EQ(fake.started.size(), 2u);  // B is still fresh
    steer_wall_clock_to(int64_t(written) + 86400);
    ASSERT_EQ(page_follow_link(view, kA.c_str()), 0);
    ASSERT_EQ(fake.started.size(), 3u);
    EXPECT_FALSE(linux_exists(cached_page(kA)));
    EXPECT_EQ(labels(), (Labels{PAGE_TEXT_LOADING}));
    complete(2, FakeReply{0, kPageA});
    EXPECT_EQ(labels(), (Labels{"page a", "to b"}));

    // Back and forth through what was seen.
    std::vector<Labels> seen;
    while (page_history_back(view) == 0)
        seen.push_back(labels());
    EXPECT_EQ(seen, (std::vector<Labels>{{"page b"}, {"page a", "to b"}, {"page b"}, {"page a", "to b"}}));
    ASSERT_EQ(page_history_forward(view), 0);
    EXPECT_EQ(labels(), (Labels{"page b"}));
}

TEST_F(PageFetchTest, CompressedRepliesAreUnpackedIntoTheCache)
{
    ASSERT_TRUE(write_linux_file(tree->top + "/page.xml", kPageA));
    std::string gzip_n;
    std::string gzip_named;
    std::string zlib;
    ASSERT_TRUE(run_program({"gzip", "-c", "-n", tree->top + "/page.xml"}, &gzip_n));
    ASSERT_TRUE(run_program({"gzip", "-c", "-N", tree->top + "/page.xml"}, &gzip_named));
    ASSERT_TRUE(run_program({"/usr/bin/python3", "-c",
                             "import sys, zlib; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1], 'rb').read()))",
                             tree->top + "/page.xml"},
                            &zlib));
    const std::pair<std::string, std::string> replies[] = {
        {"gzip", gzip_n}, {"gzip", gzip_named}, {"GZIP", gzip_n}, {"deflate", zlib}, {"identity", kPageA}};
    size_t i = 0;
    for (const auto& [coding, body] : replies) {
        SCOPED_TRACE(coding + " " + std::to_string(i));
        std::string address = kA + "?" + std::to_string(i);
        ASSERT_EQ(page_follow_link(view, address.c_str()), 0);
        complete(i++, FakeReply{0, body, 200, coding});
        EXPECT_EQ(labels(), (Labels{"page a", "to b"}));
        EXPECT_EQ(read_linux_file(cached_page(address)), kPageA);
    }
    // Only the cache files remain: no part or unpacking files.
    EXPECT_EQ(files_in(cache_dir()).size(), std::size(replies));
}

TEST_F(PageFetchTest, AFailedDownloadShowsTheFailurePageOrTheTimeOutAndCachesNothing)
{
    ASSERT_TRUE(write_linux_file(tree->top + "/page.xml", kPageA));
    std::string packed;
    ASSERT_TRUE(run_program({"gzip", "-c", "-n", tree->top + "/page.xml"}, &packed));
    struct Failure {
        const char* what;
        FakeReply reply;
        Labels shown;
        bool error_posted;
    };
    const Labels failure{PAGE_TEXT_FAILED, PAGE_TEXT_BACK, PAGE_TEXT_REFRESH};
    const Failure cases[] = {
        {"time-out", FakeReply{-1, ""}, Labels{PAGE_TEXT_TIMEOUT}, true},
        {"time-out after part of the page", FakeReply{-1, kPageA.substr(0, 20)}, Labels{PAGE_TEXT_TIMEOUT}, true},
        {"connection refused", FakeReply{2058, ""}, failure, true},
        {"nothing received", FakeReply{0, ""}, failure, true},
        {"no response header", FakeReply{0, kPageA, 200, "", false}, failure, true},
        {"an error status", FakeReply{0, "<html>not found</html>", 404}, failure, true},
        {"a server error", FakeReply{0, kPageA, 500}, failure, true},
        {"an unknown coding", FakeReply{0, kPageA, 200, "br"}, failure, false},
        {"a cut gzip reply", FakeReply{0, packed.substr(0, packed.size() - 4), 200, "gzip"}, failure, false},
        {"gzip that is not gzip", FakeReply{0, kPageA, 200, "gzip"}, failure, false},
    };
    size_t i = 0;
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.what);
        g_errors.clear();
        std::string address = kA + "?" + std::to_string(i);
        ASSERT_EQ(page_follow_link(view, address.c_str()), 0);
        complete(i++, c.reply);
        EXPECT_EQ(labels(), c.shown);
        EXPECT_EQ(g_errors.size(), c.error_posted ? 1u : 0u);
        if (c.error_posted && !g_errors.empty()) {
            EXPECT_EQ(g_errors[0].received, int32_t(c.reply.body.size()));
            EXPECT_EQ(g_errors[0].error, c.reply.error);
        }
        // Neither the page nor a part file is left in the cache.
        EXPECT_FALSE(linux_exists(cached_page(address)));
        for (const std::string& name : files_in(cache_dir()))
            EXPECT_EQ(name.find(".part"), std::string::npos) << name;
        // Refresh on the failure page downloads the page again.
        if (c.shown == failure) {
            EXPECT_STREQ(doc()->focused->text, PAGE_TEXT_BACK);
            key(TK_KEY_DOWN);
            key(TK_KEY_ENTER);
            ASSERT_EQ(fake.started.size(), i + 1);
            complete(i++, FakeReply{0, kPageA});
            EXPECT_EQ(labels(), (Labels{"page a", "to b"}));
        }
    }
    // A transport that refuses to start: the failure page at once.
    fake.refuse_with = -1;
    EXPECT_EQ(page_follow_link(view, (kA + "?refused").c_str()), -1);
    EXPECT_EQ(labels(), failure);
}

TEST_F(PageFetchTest, APageArrivesInItsHistoryEntryAfterTheUserMovedOn)
{
    ASSERT_EQ(page_follow_link(view, kA.c_str()), 0);
    ASSERT_EQ(page_follow_link(view, kB.c_str()), 0);
    // A arrives while B is shown: B keeps its loading text, A's entry gets its page.
    complete(0, FakeReply{0, kPageA});
    EXPECT_EQ(labels(), (Labels{PAGE_TEXT_LOADING}));
    EXPECT_EQ(labels_of(view->history[0]), (Labels{"page a", "to b"}));
    ASSERT_EQ(page_history_back(view), 0);
    EXPECT_EQ(labels(), (Labels{"page a", "to b"}));
    // B fails while A is shown: its entry shows the failure page; A is untouched.
    complete(1, FakeReply{2058, ""});
    EXPECT_EQ(labels(), (Labels{"page a", "to b"}));
    EXPECT_EQ(labels_of(view->history[1]), (Labels{PAGE_TEXT_FAILED, PAGE_TEXT_BACK, PAGE_TEXT_REFRESH}));
    ASSERT_EQ(page_history_forward(view), 0);
    EXPECT_STREQ(doc()->focused->text, PAGE_TEXT_BACK);
}

TEST_F(PageFetchTest, AReloadDeletesTheCachedCopyAndReplacesThePageWhenTheNewOneArrives)
{
    ASSERT_EQ(page_follow_link(view, kA.c_str()), 0);
    complete(0, FakeReply{0, kPageA});
    ASSERT_TRUE(linux_exists(cached_page(kA)));
    ASSERT_EQ(page_follow_link(view, PAGE_LINK_REFRESH), 0);
    EXPECT_FALSE(linux_exists(cached_page(kA)));
    ASSERT_EQ(fake.started.size(), 2u);
    // The page stays on show while the new one comes (no loading text).
    EXPECT_EQ(labels(), (Labels{"page a", "to b"}));
    // A reload that fails leaves the page as it was.
    complete(1, FakeReply{2058, ""});
    EXPECT_EQ(labels(), (Labels{"page a", "to b"}));
    ASSERT_EQ(page_follow_link(view, kA.c_str()), 0);  // the page's own address reloads too
    EXPECT_EQ(view->history_count, 1);
    complete(2, FakeReply{0, "<minihtml><element><text>new a</text></element></minihtml>"});
    EXPECT_EQ(labels(), (Labels{"new a"}));
}

// A PNG of w x h in one colour, made by the toolkit's own writer.
std::string png_bytes(const std::string& dir, int32_t w, int32_t h, uint32_t colour)
{
    Image* image = solid_image(w, h, colour);
    std::string path = dir + "/picture.png";
    EXPECT_EQ(gfx_save_png(image->surface, path.c_str()), 0);
    (void)gfx_image_free(image);
    return read_linux_file(path);
}

TEST_F(PageFetchTest, PicturesArriveLaterFromTheTransportOrTheCacheAndReflowThePage)
{
    const std::string picture = "http://127.0.0.1/pic.PNG?v=1";
    const std::string background = "http://127.0.0.1/tile.bmp";
    const std::string page = "<minihtml><element><url>" + background + "</url><img><url>" + picture +
                             "</url></img></element><element><text>below</text></element></minihtml>";
    ASSERT_EQ(page_follow_link(view, kA.c_str()), 0);
    complete(0, FakeReply{0, page});
    ASSERT_EQ(fake.started.size(), 3u);
    EXPECT_EQ(fake.started[1].url, background);
    EXPECT_EQ(fake.started[2].url, picture);
    char hash[PAGE_CACHE_HASH_CHARS + 1];
    page_cache_hash(picture.data(), picture.size(), hash);
    EXPECT_EQ(fake.started[2].folder, "\\Program Files\\korvane\\cache\\page\\image\\");
    EXPECT_EQ(fake.started[2].file_name.rfind(std::string(hash) + ".png.", 0), 0u);
    PageBlock* first = doc()->first_block;
    PageElement* img = first->first_element;
    int32_t below_top = first->next->rect.top;
    EXPECT_EQ(below_top, 0);  // the picture has not arrived: the first block is empty

    complete(2, FakeReply{0, png_bytes(tree->top, 40, 30, 0xff0000ff)});
    EXPECT_EQ(rect_text(img->rect), rect_text({10, 3, 50, 33}));
    EXPECT_EQ(first->next->rect.top, 36);
    EXPECT_EQ(doc()->height, first->next->rect.bottom);
    EXPECT_EQ(read_linux_file(tree->program + "/cache/page/image/" + std::string(hash) + ".png").substr(1, 3), "PNG");
    // The background fails: only a download error; the block keeps no background.
    complete(1, FakeReply{0, "missing", 404});
    EXPECT_EQ(first->background, nullptr);
    EXPECT_EQ(g_errors.size(), 1u);

    // The next visit finds the picture in the cache: no download, it arrives with the next pump.
    ASSERT_EQ(page_follow_link(view, kB.c_str()), 0);
    ASSERT_EQ(page_follow_link(view, kA.c_str()), 0);
    ASSERT_EQ(fake.started.size(), 5u);  // B, and the background again
    EXPECT_EQ(fake.started[4].url, background);
    EXPECT_EQ(doc()->first_block->next->rect.top, 0);
    (void)null_host_pump(host);
    EXPECT_EQ(doc()->first_block->next->rect.top, 36);
}

// A server's pictures are decoded within a budget checked from their headers: a PNG declaring
// 4096 x 4096 (a few kilobytes made by ImageMagick, 64 MiB once decoded) stays missing, four of
// 2048 x 2048 fill the page's budget exactly and show, and a one-pixel picture past it is missing.
TEST_F(PageFetchTest, PicturesAreDecodedWithinAPixelBudgetPerPictureAndPerPage)
{
    auto magick_png = [&](const char* size) {
        std::string out;
        EXPECT_TRUE(run_program({magick_convert(), "-size", size, "xc:red", "png:-"}, &out)) << size;
        return out;
    };
    const std::string huge = magick_png("4096x4096");
    const std::string fits = magick_png("2048x2048");
    const std::string dot = magick_png("1x1");
    ASSERT_LT(huge.size(), 256u * 1024);
    std::string page = "<minihtml>";
    for (int i = 0; i < 6; ++i)
        page += "<element><img><url>http://127.0.0.1/p" + std::to_string(i) + ".png</url></img></element>";
    page += "</minihtml>";
    ASSERT_EQ(page_follow_link(view, kA.c_str()), 0);
    complete(0, FakeReply{0, page});
    ASSERT_EQ(fake.started.size(), 7u);
    const std::string replies[] = {huge, fits, fits, fits, fits, dot};
    const bool shown[] = {false, true, true, true, true, false};
    for (size_t i = 0; i < 6; ++i)
        complete(i + 1, FakeReply{0, replies[i]});
    std::vector<PageElement*> items = items_of(doc());
    ASSERT_EQ(items.size(), 6u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(items[i]->image != nullptr, shown[i]) << "picture " << i;
    EXPECT_EQ(doc()->picture_pixels, PAGE_PICTURES_MAX_PIXELS);
    // The budget is the page's: another page starts afresh.
    ASSERT_EQ(page_follow_link(view, kB.c_str()), 0);
    complete(7, FakeReply{0, "<minihtml><element><img><url>http://127.0.0.1/q.png</url></img></element></minihtml>"});
    ASSERT_EQ(fake.started.size(), 9u);
    complete(8, FakeReply{0, dot});
    ASSERT_EQ(items_of(doc()).size(), 1u);
    EXPECT_NE(items_of(doc())[0]->image, nullptr);
}

// The pictures of the whole history keep within one budget (3000 pixels here): a page's pictures
// let an older page's go, and that page asks for them again (from the cache) when the user goes
// back to it, letting the other's go in turn. A picture larger than the whole budget stays missing.
TEST_F(PageFetchTest, ThePicturesOfTheWholeHistoryKeepWithinOneBudget)
{
    page_set_picture_budget(view, 3000);
    auto page_of = [](const std::string& name) {
        return "<minihtml><element><img><url>http://127.0.0.1/" + name + "1.png</url></img><img><url>http://127.0.0.1/" +
               name + "2.png</url></img></element></minihtml>";
    };
    auto pictures = [](const PageDocument* d) {
        std::string shown;
        for (PageElement* e : items_of(d))
            shown += e->image ? "P" : "-";
        return shown;
    };
    const std::string picture = png_bytes(tree->top, 40, 30, 0xff0000ff);  // 1200 pixels
    ASSERT_EQ(page_follow_link(view, kA.c_str()), 0);
    complete(0, FakeReply{0, page_of("a")});
    complete(1, FakeReply{0, picture});
    complete(2, FakeReply{0, picture});
    PageDocument* a = doc();
    EXPECT_EQ(pictures(a), "PP");
    EXPECT_EQ(a->picture_pixels, 2400);

    ASSERT_EQ(page_follow_link(view, kB.c_str()), 0);
    complete(3, FakeReply{0, page_of("b")});
    complete(4, FakeReply{0, picture});
    PageDocument* b = doc();
    EXPECT_EQ(pictures(b), "P-");
    EXPECT_EQ(pictures(a), "--") << "the older page's pictures went for the newer one's";
    EXPECT_EQ(a->picture_pixels, 0);
    complete(5, FakeReply{0, picture});
    EXPECT_EQ(pictures(b), "PP");
    ASSERT_EQ(fake.started.size(), 6u);

    // Back to A: its pictures come again from the cache, no download; B's go for them.
    ASSERT_EQ(page_history_back(view), 0);
    (void)null_host_pump(host);
    EXPECT_EQ(fake.started.size(), 6u);
    EXPECT_EQ(pictures(a), "PP");
    EXPECT_EQ(pictures(b), "--");
    EXPECT_LE(a->picture_pixels + b->picture_pixels, 3000);
    ASSERT_EQ(page_history_forward(view), 0);
    (void)null_host_pump(host);
    EXPECT_EQ(pictures(b), "PP");
    EXPECT_EQ(pictures(a), "--");

    // A picture of more pixels than the whole budget: missing, and the other pages keep theirs.
    ASSERT_EQ(page_follow_link(view, (kA + "?big").c_str()), 0);
    complete(6, FakeReply{0, "<minihtml><element><img><url>http://127.0.0.1/big.png</url></img></element></minihtml>"});
    complete(7, FakeReply{0, png_bytes(tree->top, 60, 60, 0xff00ff00)});
    EXPECT_EQ(pictures(doc()), "-");
    EXPECT_EQ(pictures(b), "PP");
}

TEST_F(PageFetchTest, APictureWhosePageLeftTheHistoryIsDropped)
{
    const std::string page = "<minihtml><element><img><url>http://127.0.0.1/p.png</url></img></element></minihtml>";
    ASSERT_EQ(page_follow_link(view, kA.c_str()), 0);
    complete(0, FakeReply{0, page});
    ASSERT_EQ(fake.started.size(), 2u);
    // Six more pages push A out of the history.
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(page_follow_link(view, (kB + "?" + std::to_string(i)).c_str()), 0);
    ASSERT_FALSE(page_history_has_url(view, kA.c_str()));
    complete(1, FakeReply{0, png_bytes(tree->top, 4, 4, 0xff00ff00)});
    EXPECT_EQ(labels(), (Labels{PAGE_TEXT_LOADING}));

    // A reload replaces the document: the pictures the old one asked for are dropped too.
    const std::string kC = "http://127.0.0.1/c.xml";
    const std::string other = "<minihtml><element><img><url>http://127.0.0.1/q.png</url></img></element></minihtml>";
    size_t n = fake.started.size();
    ASSERT_EQ(page_follow_link(view, kC.c_str()), 0);
    complete(n, FakeReply{0, other});
    ASSERT_EQ(fake.started.size(), n + 2);
    ASSERT_EQ(page_follow_link(view, PAGE_LINK_REFRESH), 0);
    complete(n + 2, FakeReply{0, other});
    ASSERT_EQ(fake.started.size(), n + 4);
    complete(n + 1, FakeReply{0, png_bytes(tree->top, 4, 4, 0xff00ff00)});
    EXPECT_EQ(doc()->first_block->first_element->image, nullptr);
    complete(n + 3, FakeReply{0, png_bytes(tree->top, 4, 4, 0xff00ff00)});
    EXPECT_NE(doc()->first_block->first_element->image, nullptr);
}

TEST_F(PageFetchTest, APageArrivingAfterItsViewIsGoneIsDropped)
{
    ASSERT_EQ(page_follow_link(view, kA.c_str()), 0);
    ASSERT_EQ(ui_widget_destroy(&view->widget), TK_OK);
    view = nullptr;
    complete(0, FakeReply{0, kPageA});
    EXPECT_TRUE(linux_exists(cached_page(kA)));
}

}  // namespace
