// The program's life on the null host: the splash and its logo, the first tick (manager started,
// download folder settled, interface built, links handed over meanwhile shown), rotation, a
// network callback from the manager thread reaching the UI thread, and the shut-down writing the
// stores. The manager runs for real (its own thread: TSan watches the hand-offs).
#include "app/shell/app_start.h"
#include "app/shell/app_state.h"
#include "app/shell/handover.h"
#include "app/window/layout.h"
#include "app/shell/request.h"
#include "app/window/screen_class.h"
#include "app/shell/storage.h"

#include "tests/app/support/app_env.h"
#include "tests/base/support/run_command.h"
#include "tests/base/support/trace_capture.h"

#include "toolkit/host/null_host.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/text/text_renderer.h"
#include "toolkit/ui/ui_context.h"

#include "base/memory/pool.h"
#include "manager/qvm_api.h"
#include "platform/sim_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// A device tree with the generated resource folder; the platform started by the code under test.
class Shell : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_resource_folder_set(generated_resource_folder().c_str());
        ASSERT_EQ(app_platform_start(), 0);
    }
    void TearDown() override
    {
        app_platform_stop();
    }
    DeviceTree tree_;
};

Size image_size(const Image* image)
{
    Size size{-1, -1};
    if (image)
        (void)gfx_image_get_size(image, &size);
    return size;
}

void hand_over(const std::string& utf8)
{
    std::string bytes = run_command("printf %s '" + utf8 + "' | iconv -f UTF-8 -t UTF-16LE");
    AppCopyData record{0, uint32_t(bytes.size()), bytes.data()};
    ASSERT_EQ(app_on_copy_data(&record), 0);
}

}  // namespace

TEST_F(Shell, TheSplashShowsTheLogoOfTheScreensOrientation)
{
    struct Case {
        Size screen;
        Size logo;  // portrait logo of the class, or its landscape one
    } const cases[] = {
        {{240, 320}, {240, 320}},
        {{240, 400}, {240, 400}},
        {{400, 240}, {400, 240}},  // a screen wider than high: the landscape logo
        {{320, 240}, {320, 240}},
        {{800, 480}, {800, 480}},
        {{176, 208}, {176, 208}},
    };
    for (const Case& c : cases) {
        NullHost* host = null_host_create(c.screen);
        ASSERT_NE(host, nullptr);
        ASSERT_EQ(app_ui_start(null_host_port(host)), 0);
        Window* splash = app_splash_window();
        ASSERT_NE(splash, nullptr);
        Size logo = image_size(static_cast<Image*>(ui_widget_get_user_data(&splash->widget)));
        EXPECT_EQ(logo.width, c.logo.width) << c.screen.width << "x" << c.screen.height;
        EXPECT_EQ(logo.height, c.logo.height) << c.screen.width << "x" << c.screen.height;
        app_ui_stop();
        null_host_free(host);
    }
}

TEST_F(Shell, FirstTickStartsEverythingAndShutDownWritesTheStores)
{
    TraceCapture trace("app");
    NullHost* host = null_host_create(Size{240, 320});
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(app_ui_start(null_host_port(host), APP_SPLASH_TICK_MS), 0);
    // The splash comes without the text renderer: the face is loaded by the tick.
    EXPECT_EQ(text_renderer_current(), nullptr);
    AppTheme* table = app_theme();
    AppShell* shell = app_shell();
    // A link handed over while the splash shows waits for the interface.
    hand_over("http://127.0.0.1/early.zip\r\n\t\t\t");
    EXPECT_TRUE(app_forwarded_text_pending());
    (void)null_host_pump(host);
    EXPECT_EQ(null_host_advance(host, APP_SPLASH_TICK_MS - 1), 0);
    EXPECT_EQ(shell->main_window, nullptr);
    EXPECT_EQ(null_host_advance(host, 1), 1);
    EXPECT_EQ(app_splash_window(), nullptr);
    EXPECT_NE(text_renderer_current(), nullptr);
    EXPECT_EQ(app_ui_status(), 0);
    ASSERT_NE(shell->main_window, nullptr);
    ASSERT_NE(shell->page_view, nullptr);
    EXPECT_TRUE(shell->page_view->shown);
    EXPECT_EQ(app_get_current_tab(), 0u);
    EXPECT_EQ(app_get_screen_info()->screen_class, 2);
    EXPECT_EQ(image_size(table->page_background).width, 240);
    EXPECT_NE(table->soft_key_menu, nullptr);
    // The download folder: KXDownload on the tree's one storage card.
    std::string folder = qvm_get_download_path();
    EXPECT_EQ(folder, "\\Storage Card\\KXDownload");
    EXPECT_TRUE(linux_exists(tree_.card + "/KXDownload"));
    (void)null_host_pump(host);
    auto* batch = static_cast<RequestBatch*>(ui_widget_get_user_data(shell->page_view));
    ASSERT_NE(batch, nullptr);
    ASSERT_NE(batch->first, nullptr);
    EXPECT_STREQ(batch->first->url, "http://127.0.0.1/early.zip");
    EXPECT_NE(trace.text().find("handed over: http://127.0.0.1/early.zip"), std::string::npos);

    // Turning the screen switches the record and the background.
    ASSERT_EQ(null_host_rotate(host), 0);
    EXPECT_TRUE(layout_is_landscape());
    EXPECT_EQ(image_size(table->page_background).width, 320);
    ASSERT_EQ(null_host_rotate(host), 0);
    EXPECT_FALSE(layout_is_landscape());

    // A network callback the manager thread makes arrives on the UI thread.
    trace.clear();
    ASSERT_EQ(qvm_connect_network(-1), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (trace.text().find("network of access point") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        (void)null_host_pump(host);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(trace.text().find("network of access point"), std::string::npos) << trace.text();

    app_ui_stop();
    null_host_free(host);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(app_stop_manager(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    std::string cfg = read_linux_file(tree_.program + "/qvm.cfg");
    EXPECT_NE(cfg.find("KXDownload"), std::string::npos) << cfg;
    // The manager's start and stop are recorded under this client's version.
    std::string usage = read_linux_file(tree_.program + "/uac");
    EXPECT_NE(usage.find(APP_CLIENT_VERSION), std::string::npos);
}

// With the user-interface pool full and the heap refusing, no window can be made: the building
// of the interface reports the main window's failure and stops there instead of going on with
// pages that have no window to live on (the program then ends with the code, app_on_splash_tick);
// the shut-down frees what was made.
TEST_F(Shell, AMainWindowThatCannotBeMadeEndsTheStart)
{
    TraceCapture trace("app");
    NullHost* host = null_host_create(Size{240, 320});
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(app_ui_start(null_host_port(host)), 0);
    ASSERT_EQ(ui_context_load_text(), TK_OK);
    sim_heap_fail_after(0);
    std::vector<void*> taken;
    for (size_t n : {size_t(4000), size_t(2048), size_t(1024), size_t(512), size_t(256), size_t(128),
                     size_t(64), size_t(32), size_t(16), size_t(8), size_t(4)}) {
        void* block = nullptr;
        while (ui_pool_alloc(n, &block) == VZ_OK)
            taken.push_back(block);
    }
    int32_t rc = app_build_ui();
    for (void* block : taken)
        (void)ui_pool_free(block);
    sim_heap_fail_after(-1);
    EXPECT_EQ(rc, TK_NOT_DONE);
    EXPECT_EQ(app_shell()->main_window, nullptr);
    EXPECT_NE(trace.text().find("the main window cannot be built"), std::string::npos) << trace.text();
    // Nothing after the main window was tried: no page, no result messages bound.
    EXPECT_EQ(trace.text().find("interface built"), std::string::npos) << trace.text();
    EXPECT_EQ(trace.text().find("results cannot reach"), std::string::npos) << trace.text();
    app_ui_stop();
    null_host_free(host);
}

TEST_F(Shell, WithoutStorageCardsTheDownloadFolderIsRelative)
{
    sim_storage_cards_clear();
    NullHost* host = null_host_create(Size{240, 320});
    ASSERT_EQ(app_ui_start(null_host_port(host)), 0);
    ASSERT_EQ(app_start_manager(), 0);
    EXPECT_STREQ(qvm_get_download_path(), "KXDownload");
    // Below the program folder, where the file calls take a relative folder.
    EXPECT_TRUE(linux_exists(tree_.program + "/KXDownload"));
    app_ui_stop();
    null_host_free(host);
    EXPECT_EQ(app_stop_manager(), 0);
}

TEST_F(Shell, TheBestStorageCardHasTheMostFreeSpaceAndTheFirstWinsATie)
{
    struct Case {
        uint64_t first, second;  // free bytes
        const char* want;
    } const cases[] = {
        {1 << 30, 1 << 30, "\\SD1\\"},
        {1 << 20, 1 << 30, "\\SD2\\"},
        {1 << 30, 1 << 20, "\\SD1\\"},
    };
    for (const Case& c : cases) {
        sim_storage_cards_clear();
        sim_storage_card_add("SD1", tree_.card.c_str());
        sim_storage_card_add("SD2", tree_.root.c_str());
        sim_free_space_set("\\SD1\\", c.first);
        sim_free_space_set("\\SD2\\", c.second);
        char buffer[64] = "untouched";
        size_t length = sizeof buffer;
        app_best_storage_folder(buffer, &length);
        EXPECT_STREQ(buffer, c.want) << c.first << " " << c.second;
        sim_free_space_reset();
    }
    sim_storage_cards_clear();
    char buffer[64] = "untouched";
    size_t length = sizeof buffer;
    app_best_storage_folder(buffer, &length);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(length, sizeof buffer);
}
