// The portal's rules against oracles of their own: the search address against Python's
// urllib.parse.quote of the query's UTF-8 (iconv turns it into GBK first), the links of a page
// against base64(1)'s encoding, the greeting's hours and the home page of each screen class.
#include "app/shell/app_start.h"
#include "app/portal/portal_page.h"
#include "app/shell/request.h"

#include "tests/app/support/app_env.h"
#include "tests/base/support/run_command.h"
#include "tests/toolkit/support/gbk.h"

#include "toolkit/host/null_host.h"
#include "toolkit/ui/ui_context.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string url_quoted(const std::string& utf8)
{
    return run_command(python3() + " -c 'import sys, urllib.parse; "
                                   "sys.stdout.write(urllib.parse.quote(sys.argv[1], safe=\"\"))' '" + utf8 + "'");
}

std::string base64_of(const std::string& text)
{
    return run_command("printf %s '" + text + "' | base64 -w0");
}

class Portal : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(app_platform_start(), 0);
        host_ = null_host_create(Size{240, 320});
        ASSERT_NE(host_, nullptr);
        ASSERT_NE(ui_context_create(null_host_port(host_)), nullptr);
    }
    void TearDown() override
    {
        ui_context_destroy();
        null_host_free(host_);
        app_platform_stop();
    }
    DeviceTree tree_;
    NullHost* host_ = nullptr;
};

}  // namespace

TEST_F(Portal, SearchAddressOfAQueryAndAScreen)
{
    const std::string query = "周杰伦 晴天&x";
    std::string base = "http://127.0.0.1:8080/wap_search?search=" + url_quoted(query);
    struct Case {
        int32_t digit;
        Size screen;
        const char* sr;
    } const cases[] = {
        {1, {240, 400}, "240x320"}, {2, {400, 240}, "240x320"}, {3, {480, 800}, "360x640"},
        {4, {176, 208}, "176x208"}, {1, {177, 208}, "240x320"}, {1, {240, 401}, "360x640"},
    };
    for (const Case& c : cases) {
        char url[APP_SEARCH_URL_SIZE] = {};
        ASSERT_EQ(app_portal_search_url("127.0.0.1:8080", gbk(query).c_str(), c.digit, c.screen, url, sizeof url), 0);
        EXPECT_EQ(std::string(url), base + "&c=" + std::to_string(c.digit) + "&x=1&sr=" + c.sr)
            << c.screen.width << "x" << c.screen.height;
    }
    char url[APP_SEARCH_URL_SIZE] = {};
    EXPECT_EQ(app_portal_search_url("h", "q", 5, Size{240, 320}, url, sizeof url), INVALID_ARGUMENT);
    EXPECT_EQ(app_portal_search_url("h", "q", 0, Size{240, 320}, url, sizeof url), INVALID_ARGUMENT);

    // What the page view's failure box takes for a search: the addresses made here and no other.
    ASSERT_EQ(app_portal_search_url("127.0.0.1:8080", "q", 1, Size{240, 320}, url, sizeof url), 0);
    EXPECT_TRUE(app_portal_is_search_url(url));
    for (const char* other : {"http://127.0.0.1:8080/wap_index?sr=240x320&x=1", "http://h/wap_searchx?q",
                              "http://h/a/wap_search?search=q", "https://h/wap_search?search=q",
                              "http://h", "", static_cast<const char*>(nullptr)})
        EXPECT_FALSE(app_portal_is_search_url(other)) << (other ? other : "null");
}

// A 200-byte query (100 Chinese characters) encodes to 900 bytes: the address keeps the part that
// ends at a whole escape early enough for the parameters after it, and the whole address is one
// the page view takes (at most PAGE_URL_MAX bytes).
TEST_F(Portal, LongQueryIsCutAtAWholeEscape)
{
    std::string query;
    for (int i = 0; i < 100; ++i)
        query += "搜";
    std::string whole = "http://search.example/wap_search?search=" + url_quoted(query);
    char url[APP_SEARCH_URL_SIZE] = {};
    ASSERT_EQ(app_portal_search_url("search.example", gbk(query).c_str(), 1, Size{240, 320}, url, sizeof url), 0);
    std::string got(url);
    size_t end = got.find("&c=1&x=1&sr=240x320");
    ASSERT_NE(end, std::string::npos) << got;
    EXPECT_EQ(got.substr(end), "&c=1&x=1&sr=240x320");
    EXPECT_LE(end, APP_SEARCH_QUERY_END);
    EXPECT_LE(got.size(), PAGE_URL_MAX);
    EXPECT_GE(got.size(), PAGE_URL_MAX - 2);
    EXPECT_EQ(whole.substr(0, end), got.substr(0, end));
    EXPECT_EQ((end - std::string("http://search.example/wap_search?search=").size()) % 3, 0u);
}

TEST_F(Portal, GreetingByTheHourAndHomeByTheScreenClass)
{
    struct Case {
        int32_t hour;
        const char* text;
    } const cases[] = {
        {5, "亲爱的Korvane友,晚上好!:)"}, {6, "亲爱的Korvane友,早上好!:)"}, {11, "亲爱的Korvane友,早上好!:)"},
        {12, "亲爱的Korvane友,中午好!:)"}, {13, "亲爱的Korvane友,中午好!:)"}, {14, "亲爱的Korvane友,下午好!:)"},
        {19, "亲爱的Korvane友,下午好!:)"}, {20, "亲爱的Korvane友,晚上好!:)"}, {0, "亲爱的Korvane友,晚上好!:)"},
    };
    for (const Case& c : cases) {
        std::string expected = gbk(c.text);
        EXPECT_EQ(app_portal_greeting(c.hour, false), expected) << c.hour;
        EXPECT_EQ(app_portal_greeting(c.hour, true), expected.substr(expected.find(',') + 1)) << c.hour;
    }
    struct Home {
        int32_t screen_class;
        const char* file;
        const char* query;
        int32_t drag;
    } const homes[] = {
        {1, "pelbim_home_176_208.xml", "sr=176x208&x=1", 5},  {2, "pelbim_home_240_320.xml", "sr=240x320&x=1", 8},
        {3, "pelbim_home_240_320.xml", "sr=240x320&x=1", 8},  {5, "pelbim_home_360_640.xml", "sr=360x640&x=1", 15},
        {7, "pelbim_home_360_640.xml", "sr=360x640&x=1", 20},
    };
    for (const Home& h : homes) {
        PortalHome home = app_portal_home(h.screen_class);
        EXPECT_STREQ(home.file, h.file);
        EXPECT_STREQ(home.query, h.query);
        EXPECT_EQ(home.drag_threshold, h.drag);
    }
    // Without a manager the host is the default one that never resolves.
    char host[64] = {};
    EXPECT_EQ(app_portal_host(host, sizeof host), std::strlen(APP_DEFAULT_PORTAL_HOST));
    EXPECT_STREQ(host, APP_DEFAULT_PORTAL_HOST);
}

// Three checked boxes of a form: the korvane link decoded between its markers, a record naming no
// file skipped (also as the first), the content id kept; the batch holds them last first and
// waits on the view above the batch that waited before.
TEST_F(Portal, LinksOfAPageBecomeOneBatch)
{
    Rect rect{0, 0, 200, 200};
    PageView* view = page_view_create(0, nullptr, &rect, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    std::string link = "korvane://" + base64_of("[[http://127.0.0.1/a b.mp3]]");
    const std::string cid(40, 'a');
    DownloadLinkRecord records[] = {
        {"", "", "", ""},
        {"", "a b.mp3", link.c_str(), "http://127.0.0.1/page"},
        {cid.c_str(), "c.bin", "", ""},
    };
    EXPECT_EQ(app_portal_links_to_batch(view, records, 0), 1);
    EXPECT_EQ(app_portal_links_to_batch(view, records, 1), 1);  // nothing to download
    EXPECT_EQ(ui_widget_get_user_data(&view->widget), nullptr);
    ASSERT_EQ(app_portal_links_to_batch(view, records, 3), 0);
    auto* batch = static_cast<RequestBatch*>(ui_widget_get_user_data(&view->widget));
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->forwarded, 0u);
    const DownloadRequest* first = batch->first;
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->content_id, cid.c_str());
    EXPECT_EQ(first->url, nullptr);
    EXPECT_STREQ(first->file_name, "c.bin");
    const DownloadRequest* second = first->next;
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->url, "http://127.0.0.1/a b.mp3");
    EXPECT_STREQ(second->file_name, "a b.mp3");
    EXPECT_STREQ(second->referer, "http://127.0.0.1/page");
    EXPECT_EQ(second->next, nullptr);
    // A second batch goes on top of the first.
    ASSERT_EQ(app_portal_links_to_batch(view, records + 1, 1), 0);
    auto* top = static_cast<RequestBatch*>(ui_widget_get_user_data(&view->widget));
    EXPECT_EQ(top->previous, batch);
    (void)null_host_pump(host_);
    app_request_free_batches(top);
    (void)ui_widget_set_user_data(&view->widget, nullptr);
    (void)ui_widget_destroy(&view->widget);
}
