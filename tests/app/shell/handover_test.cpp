// Links handed over by other programs: the text format (records closed by three TABs, header
// lines of their own record), the byte-length rule, the requests' order, the wait for the page
// view, and portal links. UTF-16 texts are made by iconv, base64 by coreutils' base64 and
// percent-encoding by Python's urllib: none of them by the code under test.
#include "app/shell/app_state.h"
#include "app/shell/handover.h"
#include "app/shell/request.h"
#include "base/status.h"

#include "tests/app/support/app_env.h"
#include "tests/base/support/pools.h"
#include "tests/base/support/run_command.h"
#include "tests/toolkit/support/gbk.h"

#include "toolkit/host/null_host.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/window/window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Single quotes keep the shell from reading anything inside, so CR LF, TABs, & and | reach the
// command as they are. A quote in the text closes the string, adds an escaped quote and opens it
// again: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& text)
{
    std::string out = "'";
    for (char ch : text)
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// The UTF-16LE bytes of a UTF-8 text, by iconv.
std::string utf16le(const std::string& utf8)
{
    return run_command("printf %s " + shell_quote(utf8) + " | iconv -f UTF-8 -t UTF-16LE");
}

// printf %s adds no line end that would be encoded with the text, and -w0 keeps base64 from
// breaking long output into lines, which would put line ends inside the link.
std::string base64_of(const std::string& text)
{
    std::string out = run_command("printf %s " + shell_quote(text) + " | base64 -w0");
    return out;
}

// quote leaves "/" alone unless safe is empty. Base64 may hold "+", "/" and "=", and all three
// must be encoded to pass through a query unchanged. write is used since print would add a line
// end.
std::string percent_encoded(const std::string& text)
{
    std::string out = run_command(python3() + " -c 'import sys, urllib.parse; "
                                  "sys.stdout.write(urllib.parse.quote(sys.argv[1], safe=\"\"))' " +
                                  shell_quote(text));
    return out;
}

// The GBK bytes of a UTF-8 text, percent-encoded (a portal's choose_key), by iconv and Python.
std::string gbk_percent_encoded(const std::string& utf8)
{
    return run_command("printf %s " + shell_quote(utf8) +
                       " | iconv -f UTF-8 -t GBK | " + python3() + " -c 'import sys, urllib.parse; "
                       "sys.stdout.write(urllib.parse.quote(sys.stdin.buffer.read(), safe=\"\"))'");
}

struct Seen {
    std::string url, referer, cookie;
};

// Keeps a null field apart from an empty one: a missing header shows as "-", while the URL of an
// empty record shows as nothing.
std::string text_or(const char* text, const char* none)
{
    return text ? text : none;
}

// Copies the strings in chain order, so the result stays valid after the chain is freed. A null
// chain gives an empty list.
std::vector<Seen> listed(const DownloadRequest* first)
{
    std::vector<Seen> out;
    for (; first; first = first->next)
        out.push_back({text_or(first->url, "-"), text_or(first->referer, "-"),
                       text_or(first->cookie, "-")});
    return out;
}

// "none" stands for no request at all. One request with an empty URL gives "[ | - | -]" instead,
// so the two can't be confused.
std::string describe(const std::vector<Seen>& seen)
{
    std::string out;
    for (const Seen& s : seen)
        out += "[" + s.url + " | " + s.referer + " | " + s.cookie + "]";
    return out.empty() ? "none" : out;
}

// Hands a UTF-8 text over as another program would: UTF-16LE bytes with their byte length.
void hand_over(const std::string& utf8)
{
    std::string bytes = utf16le(utf8);
    // The record only points into bytes, which must therefore live until the call returns. The
    // size is in bytes, twice the number of UTF-16 values.
    AppCopyData record{0, uint32_t(bytes.size()), bytes.data()};
    EXPECT_EQ(app_on_copy_data(&record), 0);
}

class Handover : public PoolsTest {
protected:
    void TearDown() override
    {
        // The waiting text belongs to the process, not to the fixture, so one left by a test would
        // be joined to the text of the next.
        app_drop_forwarded_text();
        PoolsTest::TearDown();
    }
};

}  // namespace

// Each text goes through store and take directly, without the copy-data record, and the whole
// chain is compared as one string. The wanted string is in chain order: for h/1 followed by h/2 it
// begins with h/2.
TEST_F(Handover, RecordsBecomeRequestsLastRecordFirst)
{
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    } const cases[] = {
        {"one record with both headers",
         "http://127.0.0.1/a.zip\r\nReferer: http://127.0.0.1/\r\nCookie: k=v; s=1\r\n\t\t\t",
         "[http://127.0.0.1/a.zip | http://127.0.0.1/ | k=v; s=1]"},
        {"two records: the second first, headers stay in their record",
         "http://h/1\r\nReferer: r1\r\n\t\t\thttp://h/2\r\nCookie: c2\r\n\t\t\t",
         "[http://h/2 | - | c2][http://h/1 | r1 | -]"},
        {"other header lines are ignored, the last of a kind wins",
         "ed2k://|file|a.bin|10|0123456789ABCDEF0123456789ABCDEF|/\r\nAccept: x\r\n"
         "Referer: one\r\nReferer: two\r\n\t\t\t",
         "[ed2k://|file|a.bin|10|0123456789ABCDEF0123456789ABCDEF|/ | two | -]"},
        {"a header line without its line end is not read",
         "http://h/x\r\nCookie: cut\t\t\t", "[http://h/x | - | -]"},
        {"text after the last close is ignored", "http://h/x\r\n\t\t\thttp://h/y\r\n",
         "[http://h/x | - | -]"},
        {"no close at all", "http://h/x\r\nReferer: r\r\n", "none"},
        {"a record without a line end drops the whole text",
         "http://h/1\r\n\t\t\thttp://h/2\t\t\t", "none"},
        {"a line end only after the close is not the record's", "http://h/1\t\t\tx\r\n", "none"},
        {"Chinese in a path", "http://h/下载/文件.zip\r\n\t\t\t",
         "[http://h/下载/文件.zip | - | -]"},
        {"an empty record", "\r\n\t\t\t", "[ | - | -]"},
    };
    for (const Case& c : cases) {
        std::string bytes = utf16le(c.text);
        ASSERT_EQ(bytes.size() % 2, 0u) << c.name;
        // This call counts UTF-16 values, unlike the copy-data record, which counts bytes:
        // "\r\n\t\t\t" is 10 bytes and is passed as 5.
        ASSERT_EQ(app_store_forwarded_text(reinterpret_cast<const uint16_t*>(bytes.data()),
                                           bytes.size() / 2),
                  0)
            << c.name;
        // Taking uses the text up even when no request comes of it, so nothing may be pending
        // afterwards in the "none" cases either. The chain then belongs to the caller; it is null
        // in those cases, and is still passed to the free call.
        DownloadRequest* chain = app_take_forwarded_requests();
        EXPECT_EQ(describe(listed(chain)), c.want) << c.name;
        EXPECT_FALSE(app_forwarded_text_pending()) << c.name;
        app_request_free_chain(chain);
    }
}

TEST_F(Handover, TheSizeCountsBytesAndOnlyUtf16IsTaken)
{
    // 15 UTF-16 values, so 30 bytes. One more byte makes the odd length of 31; the lone surrogate
    // D800 makes an even 32, so that case is refused for its content and not for its length.
    std::string bytes = utf16le("http://h/x\r\n\t\t\t");
    struct Case {
        const char* name;
        std::string data;
        uint32_t size;
        bool taken;
    } const cases[] = {
        {"whole", bytes, uint32_t(bytes.size()), true},
        {"odd length", bytes + "A", uint32_t(bytes.size() + 1), false},
        {"a lone surrogate", bytes + std::string("\x00\xD8", 2), uint32_t(bytes.size() + 2), false},
        {"empty", "", 0, false},
    };
    for (const Case& c : cases) {
        AppCopyData record{7, c.size, c.data.data()};
        // The answer is 0 for a refused text too; only the pending state tells whether it was
        // taken.
        EXPECT_EQ(app_on_copy_data(&record), 0) << c.name;
        // No page view yet: a taken text waits.
        EXPECT_EQ(app_forwarded_text_pending(), c.taken) << c.name;
        // Without this the text taken in the first case would still be pending in the next ones,
        // which expect none.
        app_drop_forwarded_text();
    }
    EXPECT_EQ(app_on_copy_data(nullptr), 0);
    // The size is never read as a count of UTF-16 values: half the text stops mid-record.
    AppCopyData half{0, uint32_t(bytes.size() / 2), bytes.data()};
    ASSERT_EQ(app_on_copy_data(&half), 0);
    EXPECT_EQ(app_take_forwarded_requests(), nullptr);
}

TEST_F(Handover, PortalLinksAreDecodedFromTheirQuery)
{
    std::string url = "http://127.0.0.1:8080/dl/a b.mp3";
    // The decoded link carries two marker characters on each side of the URL. Here 36 characters
    // are decoded and 32 remain, the length reported. "AAZ" has only three characters, fewer than
    // the four markers, so it yields length 0.
    std::string link = "korvane%3A%2F%2F" + percent_encoded(base64_of("AA" + url + "ZZ"));
    std::string key = "choose_key=" + gbk_percent_encoded("歌曲.mp3");
    std::string cid = "choose_cid=0123456789abcdef0123456789ABCDEF01234567";
    struct Case {
        const char* name;
        std::string text;
        size_t length;  // of the URL found; 0: none
        std::string url, file_name, content_id;
    } const cases[] = {
        {"link, name and content id", "http://portal/x?" + link + "&" + key + "&" + cid,
         url.size(), url, gbk("歌曲.mp3"), "0123456789abcdef0123456789ABCDEF01234567"},
        {"a name before the link is not read",
         "http://portal/x?choose_key=before&" + link, url.size(), url, "-", "-"},
        {"upper-case scheme: found, but no segment begins with it",
         "http://portal/x?KORVANE%3A%2F%2F" + percent_encoded(base64_of("AA" + url + "ZZ")), 0,
         "-", "-", "-"},
        {"a link too short for its markers", "http://p/?korvane%3A%2F%2F" + base64_of("AAZ"), 0,
         "-", "-", "-"},
        {"a content id that is not 40 hex digits", "http://p/?" + link + "&choose_cid=12xz",
         url.size(), url, "-", "-"},
        {"no link", "http://h/plain.zip", 0, "", "", ""},
    };
    for (const Case& c : cases) {
        DownloadRequest request{};
        // Starts at a value no case expects, so a length of 0 must have been written by the call.
        size_t length = 99;
        ASSERT_EQ(app_parse_portal_link(c.text.data(), c.text.size(), &request, &length), 0)
            << c.name;
        EXPECT_EQ(length, c.length) << c.name;
        // The "no link" case has an empty wanted URL and leaves the fields unchecked, unless a
        // length is reported after all; then the comparison runs and fails. The other cases of
        // length 0 want "-", so their fields must be null.
        if (!c.url.empty() || length) {
            EXPECT_EQ(text_or(request.url, "-"), c.url) << c.name;
            EXPECT_EQ(text_or(request.file_name, "-"), c.file_name) << c.name;
            EXPECT_EQ(text_or(request.content_id, "-"), c.content_id) << c.name;
        }
        app_request_clear(&request);
    }
    // Handed over, the upper-case form is taken as a plain URL; the portal link is decoded.
    DownloadRequest request{};
    size_t length = 0;
    std::string upper = "http://p/?KORVANE%3A%2F%2Fxyz";
    ASSERT_EQ(app_request_fill(upper.data(), upper.size(), "r", 1, nullptr, 0, &request, &length), 0);
    EXPECT_EQ(text_or(request.url, "-"), upper);
    EXPECT_EQ(text_or(request.referer, "-"), "r");
    EXPECT_EQ(request.cookie, nullptr);
    std::string portal = "http://portal/x?" + link;
    // The same request is filled again without a clear between. The referer from the first fill
    // must be gone, and the one passed here isn't kept for a portal link.
    ASSERT_EQ(app_request_fill(portal.data(), portal.size(), "r", 1, "c", 1, &request, &length), 0);
    EXPECT_EQ(text_or(request.url, "-"), url);
    EXPECT_EQ(request.referer, nullptr);
    app_request_clear(&request);
    // A null text is an error, whereas a text without a link returns 0 with length 0.
    EXPECT_EQ(app_parse_portal_link(nullptr, 0, &request, &length), INVALID_ARGUMENT);
}

namespace {

// A global, because the handler is a plain function and can't capture the test's variables. Holds
// one entry per handler call, empty if the view had no batch.
std::vector<std::vector<Seen>> g_batches;

// The batch comes from the view's user data, not from the message, so a call records whichever
// batch is on top when it runs.
int32_t on_forwarded(Widget* view, int32_t, uintptr_t, int32_t*)
{
    auto* batch = static_cast<RequestBatch*>(ui_widget_get_user_data(view));
    g_batches.push_back(batch ? listed(batch->first) : std::vector<Seen>{});
    return 0;
}

}  // namespace

TEST_F(Handover, TextWaitsForThePageViewThenBatchesStackOnIt)
{
    NullHost* host = null_host_create(Size{240, 320});
    ASSERT_NE(host, nullptr);
    ASSERT_NE(ui_context_create(null_host_port(host)), nullptr);
    AppShell* table = app_shell();
    // Before the user interface exists the texts wait, a later one joined to the earlier.
    hand_over("http://h/early\r\n\t\t\t");
    hand_over("http://h/later\r\nReferer: r\r\n\t\t\t");
    EXPECT_TRUE(app_forwarded_text_pending());
    Rect all{0, 0, 240, 320};
    Window* window = ui_window_create(1, &all, 1, 0);
    ASSERT_NE(window, nullptr);
    Widget* view = ui_widget_create(2, &window->widget, &all, 0, 0, WIDGET_PANEL);
    ASSERT_NE(view, nullptr);
    // From here on a text no longer has to wait. Those stored earlier are still only moved by the
    // forward call below, made after the handler is registered so that its message finds one.
    table->page_view = view;
    ASSERT_EQ(ui_register_handler(view, APP_MSG_BATCH_WAITING, nullptr, on_forwarded, 0), 0);
    g_batches.clear();
    EXPECT_EQ(app_forward_pending_requests(), 0);
    EXPECT_FALSE(app_forwarded_text_pending());
    hand_over("http://h/1\r\n\t\t\thttp://h/2\r\nReferer: r2\r\n\t\t\t");
    (void)null_host_pump(host);
    ASSERT_EQ(g_batches.size(), 2u);
    // Only the last entry is compared: the first shows what was on top when the handler ran, so
    // the earlier batch is checked through the previous link instead.
    EXPECT_EQ(describe(g_batches[1]), "[http://h/2 | r2 | -][http://h/1 | - | -]");
    auto* top = static_cast<RequestBatch*>(ui_widget_get_user_data(view));
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->forwarded, 1u);
    ASSERT_NE(top->previous, nullptr);
    EXPECT_EQ(describe(listed(top->previous->first)),
              "[http://h/later | r | -][http://h/early | - | -]");
    // The two early texts were joined before forwarding, so they form one batch of two requests
    // and nothing lies beneath it.
    EXPECT_EQ(top->previous->previous, nullptr);
    // A text without requests pushes nothing.
    hand_over("no close here");
    (void)null_host_pump(host);
    EXPECT_EQ(g_batches.size(), 2u);
    EXPECT_EQ(ui_widget_get_user_data(view), top);
    // The view's user data is a bare pointer to the top batch, and the earlier batch is reached
    // only through it, so the stack is freed from the top.
    app_request_free_batches(top);
    // The shell table outlives this test. Its pointer is reset before the view goes, or a later
    // hand-over would use a dead view. The host goes last, since the context was created on its
    // port.
    table->page_view = nullptr;
    ui_context_destroy();
    null_host_free(host);
}
