// The system services and the size text: sizes against coreutils' numfmt, free space against
// df -B1, the storage cards and the best card, the opener recorded by a stand-in program (one
// argument, never a shell), the access points, vibration, the handler table. The clipboard
// (xclip) and the sound (SDL's disk audio driver, measured by sox) need an X server or an audio
// file and run from tests/CMakeLists.txt with their environment; without it those cases skip.
#include "app/app_status.h"
#include "app/shell/os_services.h"
#include "app/shell/storage.h"
#include "app/window/ui_helpers.h"

#include "tests/app/support/app_env.h"
#include "tests/base/support/pools.h"
#include "tests/base/support/run_command.h"
#include "tests/toolkit/support/gbk.h"

#include "platform/sim_device.h"

#include "toolkit/dialog/file_dialog.h"
#include "toolkit/host/null_host.h"
#include "toolkit/host/sound_library.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/window/window.h"

#include "base/containers/list.h"
#include "base/file/path.h"

#include <SDL.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

std::string format(uint64_t value, int32_t min_unit, int32_t decimals, size_t size = 32)
{
    std::vector<char> buffer(size, 'x');
    EXPECT_EQ(app_format_size(value, min_unit, buffer.data(), buffer.size(), decimals), 0);
    return std::string(buffer.data());
}

std::vector<std::string> texts_of(List* list)
{
    std::vector<std::string> texts;
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next)
        texts.emplace_back(static_cast<const char*>(n->data));
    return texts;
}

class Services : public ::testing::Test {
protected:
    void SetUp() override { folders_ = std::make_unique<AppFolders>(); }
    void TearDown() override
    {
        app_free_access_point_list();
        app_set_opener(nullptr);
        folders_.reset();
    }
    std::string linux_of(const char* phone)
    {
        std::string path;
        EXPECT_EQ(vz_path_to_linux(phone, &path), 0);
        return path;
    }
    std::unique_ptr<AppFolders> folders_;
};

}  // namespace

// A null host of 240x320 with the UI context on it and a window over the screen; all of it goes
// with the record.
struct NullScreen {
    NullHost* host = null_host_create(Size{240, 320});
    bool context = false;
    Window* window = nullptr;

    bool ready()
    {
        context = host && ui_context_create(null_host_port(host)) != nullptr;
        Rect all{0, 0, 240, 320};
        window = context ? ui_window_create(1, &all, 1, 0) : nullptr;
        return window != nullptr;
    }
    ~NullScreen()
    {
        if (window)
            (void)ui_window_destroy(window);
        if (host)
            null_host_close(host);
        if (context)
            ui_context_destroy();
        if (host)
            null_host_free(host);
    }
};

TEST(SizeText, GivenCasesAndLimits)
{
    struct Case {
        uint64_t value;
        int32_t min_unit;
        int32_t decimals;
        const char* text;
    } const cases[] = {
        {1536, APP_UNIT_B, 1, "1.5K"},
        {1023, APP_UNIT_B, 1, "1023.0B"},
        {500, APP_UNIT_M, 1, "0M"},
        {2047, APP_UNIT_B, 1, "1.9K"},     // the fraction of 1023/1024, not "1.10K"
        {2047, APP_UNIT_B, 2, "1.99K"},
        {2047, APP_UNIT_B, 3, "1.999K"},
        {1025, APP_UNIT_B, 3, "1.000K"},   // leading zeros of the fraction are kept
        {1126, APP_UNIT_B, 2, "1.09K"},
        {0, APP_UNIT_B, 1, "0.0B"},
        {0, APP_UNIT_K, 1, "0K"},
        {1048576, APP_UNIT_B, 0, "1M"},
        {5ull << 30, APP_UNIT_M, 1, "5.0G"},
        {1ull << 50, APP_UNIT_B, 1, "1024.0T"},  // the largest unit is T
        {UINT64_MAX, APP_UNIT_B, 1, "16777215.9T"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format(c.value, c.min_unit, c.decimals), c.text) << c.value << " " << c.decimals;
    // Bounded by the buffer; a null buffer is refused.
    EXPECT_EQ(format(123456789, APP_UNIT_B, 1, 4), "117");
    EXPECT_EQ(app_format_size(1, 0, nullptr, 8, 1), INVALID_ARGUMENT);
}

TEST(SizeText, AgreesWithNumfmtRoundingDown)
{
    std::vector<uint64_t> values = {1024, 1535, 2047, 10239, 1048575, 1048576, 123456789, 999999999999ull,
                                    (1ull << 40) - 1, 3ull << 40};
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 40; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        values.push_back(1024 + x % (1ull << (10 + i % 30)));
    }
    std::string list;
    for (uint64_t v : values)
        list += std::to_string(v) + " ";
    for (int decimals : {1, 2, 3}) {
        std::string expected = run_command("numfmt --to=iec --round=down --format=%." + std::to_string(decimals) +
                                           "f " + list);
        std::string ours;
        for (uint64_t v : values)
            ours += format(v, APP_UNIT_B, decimals) + "\n";
        EXPECT_EQ(ours, expected) << decimals << " decimals";
    }
}

// A handler the registry refuses (a null one, or a null widget) ends the registration with the
// app's code: the ones before it stay registered, the ones after it are not tried.
TEST(HandlerTable, TheFirstRefusedHandlerEndsIt)
{
    NullScreen screen;
    ASSERT_TRUE(screen.ready());
    Widget* w = &screen.window->widget;
    UiHandler h = [](Widget*, int32_t, uintptr_t, int32_t*) { return 0; };
    EXPECT_EQ(app_register_handlers(w, {{0x6101, h}, {0x6102, h}}, "a window"), 0);
    EXPECT_EQ(app_register_handlers(w, {{0x6103, h}, {0x6104, nullptr}, {0x6105, h}}, "a window"),
              APP_HANDLER_NOT_REGISTERED);
    HandlerRegistry* registry = ui_context()->registry;
    for (auto [id, count] :
         {std::pair{0x6101, 1}, {0x6102, 1}, {0x6103, 1}, {0x6104, 0}, {0x6105, 0}})
        EXPECT_EQ(registry_count(registry, w, id), count) << id;
    EXPECT_EQ(app_register_handlers(nullptr, {{0x6101, h}}, "no widget"),
              APP_HANDLER_NOT_REGISTERED);
}

TEST_F(Services, FreeSpaceAgreesWithDf)
{
    const char* phone = "\\Storage Card";
    std::string linux_path = linux_of(phone);
    uint64_t available = app_free_space(phone);
    uint64_t total = app_total_space(phone);
    std::string df = run_command("df -B1 --output=avail,size '" + linux_path + "' | tail -1");
    unsigned long long df_available = 0, df_total = 0;
    ASSERT_EQ(std::sscanf(df.c_str(), "%llu %llu", &df_available, &df_total), 2) << df;
    EXPECT_EQ(total, df_total);
    // Other programs write to the same disk meanwhile: within 256 MiB.
    uint64_t drift = available > df_available ? available - df_available : df_available - available;
    EXPECT_LT(drift, 256ull << 20) << available << " vs " << df_available;
    EXPECT_GT(available, 0u);
    EXPECT_EQ(app_free_space("\\Storage Card\\no such folder\\"), 0u);
    EXPECT_EQ(app_free_space(""), 0u);
}

TEST_F(Services, StorageCardsListAndBestCard)
{
    std::string top = folders_->tree.top;
    ASSERT_EQ(mkdir((top + "/sd1").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((top + "/sd2").c_str(), 0700), 0);
    // No card: an empty list, the best folder not written.
    sim_storage_cards_clear();
    List* list = app_storage_folder_list();
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(texts_of(list).empty());
    app_free_text_list(list);
    char best[64] = "untouched";
    size_t length = sizeof best;
    app_best_storage_folder(best, &length);
    EXPECT_STREQ(best, "untouched");

    sim_storage_card_add("SD One", (top + "/sd1").c_str());
    sim_storage_card_add("SD Two", (top + "/sd2").c_str());
    list = app_storage_folder_list();
    std::vector<std::string> texts = texts_of(list);
    app_free_text_list(list);
    ASSERT_EQ(texts.size(), 2u);
    std::string df = run_command("df -B1 --output=avail,size '" + top + "/sd1' | tail -1");
    unsigned long long avail = 0, size = 0;
    ASSERT_EQ(std::sscanf(df.c_str(), "%llu %llu", &avail, &size), 2);
    std::string prefix = "\\SD One\\KXDownload\\  ";
    ASSERT_EQ(texts[0].substr(0, prefix.size()), prefix);
    std::string sizes = texts[0].substr(prefix.size());
    EXPECT_EQ(sizes.substr(sizes.find('/') + 1), format(size, APP_UNIT_B, 1)) << texts[0];
    std::string second = "\\SD Two\\KXDownload\\  ";
    EXPECT_EQ(texts[1].substr(0, second.size()), second);

    struct Case {
        uint64_t one, two;
        const char* best;
    } const cases[] = {
        {10 << 20, 20 << 20, "\\SD Two\\"},
        {30 << 20, 20 << 20, "\\SD One\\"},
        {20 << 20, 20 << 20, "\\SD One\\"},  // a tie keeps the first card
    };
    for (const Case& c : cases) {
        sim_free_space_set("\\SD One", c.one);
        sim_free_space_set("\\SD Two", c.two);
        char out[64] = {};
        size_t n = sizeof out;
        app_best_storage_folder(out, &n);
        EXPECT_STREQ(out, c.best) << c.one << " " << c.two;
    }
}

TEST_F(Services, OpenerGetsOneArgumentAndNoShell)
{
    std::string dir = folders_->tree.top;
    std::string record = dir + "/opened.txt";
    std::string opener = dir + "/opener";
    ASSERT_TRUE(write_linux_file(opener, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" + record +
                                             "'; done\nexit ${OPENER_STATUS:-0}\n"));
    ASSERT_EQ(chmod(opener.c_str(), 0700), 0);
    app_set_opener(opener.c_str());

    // A file name a server chose: quotes, a semicolon, a command substitution.
    const char* name = "a'; touch pwned; $(touch pwned2) `x`.mp3";
    ASSERT_TRUE(write_linux_file(folders_->tree.card + "/" + name, "x"));
    std::string phone = std::string("\\Storage Card\\") + name;
    EXPECT_EQ(app_shell_open(phone.c_str()), 0);
    EXPECT_EQ(app_shell_open("http://example.invalid/a b?c=d&e"), 0);
    std::string gbk_url = "http://example.invalid/" + gbk("文件");
    EXPECT_EQ(app_shell_open(gbk_url.c_str()), 0);
    EXPECT_EQ(read_linux_file(record), "[" + folders_->tree.card + "/" + name +
                                           "]\n[http://example.invalid/a b?c=d&e]\n"
                                           "[http://example.invalid/文件]\n");
    EXPECT_FALSE(linux_exists(dir + "/pwned"));
    EXPECT_FALSE(linux_exists("pwned"));
    EXPECT_FALSE(linux_exists("pwned2"));

    // xdg-open's answers when it finds no program (3) or the one it found fails (4), and another.
    for (auto [status, rc] : {std::pair{"3", APP_NO_OPENER}, std::pair{"4", APP_NO_OPENER}, std::pair{"1", APP_OPEN_FAILED}}) {
        setenv("OPENER_STATUS", status, 1);
        EXPECT_EQ(app_shell_open("http://example.invalid/"), rc) << status;
    }
    unsetenv("OPENER_STATUS");
    app_set_opener("korvane-no-such-opener");
    EXPECT_EQ(app_shell_open("http://example.invalid/"), APP_NO_OPENER) << "no opener at all";
    EXPECT_EQ(app_shell_open(""), INVALID_ARGUMENT);
}

TEST_F(Services, AccessPointsBeginWithTheSystemDefault)
{
    List* list = app_access_point_list();
    ASSERT_NE(list, nullptr);
    ASSERT_GE(list_size(list), 1u);
    auto* first = static_cast<const AccessPoint*>(list_first(list)->data);
    EXPECT_EQ(first->index, -1);
    EXPECT_EQ(std::string(first->name, first->name_length), gbk("系统默认"));
    // The machine's own network is the connection manager's one destination, named in Chinese.
    const AccessPoint* host = app_find_access_point(0);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(std::string(host->name, host->name_length), gbk("本机网络"));
    EXPECT_EQ(app_find_access_point(7), nullptr);
    EXPECT_EQ(app_find_access_point(-1), first);
}

// The torrent chooser on the null host: the browser opens in the first card's folder and walks
// the device from its root; the chosen file comes back as the phone path that names it (through
// the card, else from the root), in GBK as iconv writes it. A file the phone paths cannot name
// (a folder of the root shadowed by a card's name), a cancel and a buffer too small leave the
// caller's buffer untouched.
namespace {

std::function<void()> g_chooser_steps;

int32_t run_chooser_steps(Widget*, int32_t, uintptr_t, int32_t*)
{
    if (g_chooser_steps)
        g_chooser_steps();
    return 0;
}

}  // namespace

TEST_F(Services, TorrentChooserGivesThePhonePath)
{
    NullScreen screen;
    ASSERT_TRUE(screen.ready());
    NullHost* host = screen.host;
    Window* owner = screen.window;
    constexpr int32_t kSteps = 0x6102;
    ASSERT_EQ(ui_register_handler(&owner->widget, kSteps, nullptr, run_chooser_steps, 0), TK_OK);

    std::string root = folders_->tree.root;
    for (const char* dir : {"/Downloads", "/Documents", "/Storage Card"})
        ASSERT_EQ(mkdir((root + dir).c_str(), 0755), 0);
    for (const char* file : {"/Downloads/种子.torrent", "/Documents/a b.torrent",
                             "/Storage Card/shadow.torrent"})
        ASSERT_TRUE(write_linux_file(root + file, "d4:infode"));
    sim_storage_cards_clear();
    sim_storage_card_add("Storage Card", (root + "/Downloads").c_str());

    enum Step { UP, DOWN, ENTER, BACK, CANCEL };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        size_t room;
        int32_t result;
        const char* phone;  // UTF-8; null: untouched; from '/': a Linux path under the root
    } const cases[] = {
        {"in the card's folder", {DOWN, ENTER}, 64, 1, "\\Storage Card\\种子.torrent"},
        {"from the root", {BACK, UP, ENTER, DOWN, ENTER}, 64, 1, "\\Documents\\a b.torrent"},
        {"a folder shadowed by the card: its Linux path", {BACK, DOWN, ENTER, DOWN, ENTER}, 256, 1,
         "/Storage Card/shadow.torrent"},
        {"cancelled", {DOWN, CANCEL}, 64, 0, nullptr},
        {"a buffer one byte too small", {DOWN, ENTER}, 26, 0, nullptr},
        {"a buffer just large enough", {DOWN, ENTER}, 27, 1, "\\Storage Card\\种子.torrent"},
    };
    std::vector<std::string> headers;  // the browser's header before each step (UTF-8)
    auto run = [&](const Case& c) {
        headers.clear();
        g_chooser_steps = [&] {
            for (Step s : c.steps) {
                char header[256] = {};
                if (file_dialog_header_text(header, sizeof header))
                    headers.push_back(run_command("printf %s '" + std::string(header) + "' | iconv -f GBK -t UTF-8"));
                int32_t code = s == UP ? 38 : s == DOWN ? 40 : s == ENTER ? 14 : s == BACK ? 8 : 3;
                ASSERT_EQ(null_host_key(host, nullptr, UI_MSG_HOST_KEY_DOWN, code, 0), TK_OK);
            }
        };
        UiMessage* msg = ui_msg_create(&owner->widget, kSteps, 0, nullptr);
        ASSERT_NE(msg, nullptr);
        ASSERT_EQ(ui_post_msg(msg), TK_OK);
        NullHostAnswer cancel{0, nullptr, 0};
        ASSERT_EQ(null_host_push_answer(host, &cancel), TK_OK);
        std::vector<char> buffer(c.room, 'x');
        buffer.back() = '\0';
        size_t length = c.room;
        EXPECT_EQ(app_choose_torrent_file(buffer.data(), &length), c.result) << c.what;
        if (c.phone) {
            std::string want = c.phone[0] == '/' ? root + c.phone : gbk(c.phone);
            EXPECT_EQ(std::string(buffer.data()), want) << c.what;
            EXPECT_EQ(length, want.size()) << c.what;
        } else {
            EXPECT_EQ(std::string(buffer.data()), std::string(c.room - 1, 'x')) << c.what;
            EXPECT_EQ(length, c.room) << c.what;
        }
    };
    for (const Case& c : cases)
        run(c);
    // The card's folder is named as the dialogs name it, not by its path below the device root.
    run(cases[1]);
    EXPECT_EQ(headers, (std::vector<std::string>{"\\Storage Card\\", "\\", "\\", "\\Documents\\", "\\Documents\\"}));
    // A card outside the device root (a removable card mounted elsewhere) is reached too: the
    // browser starts in it.
    std::string outside = folders_->tree.top + "/removable";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(write_linux_file(outside + "/far.torrent", "d4:infode"));
    sim_storage_cards_clear();
    sim_storage_card_add("Storage Card", outside.c_str());
    run({"in a card outside the root", {DOWN, ENTER}, 64, 1, "\\Storage Card\\far.torrent"});
    EXPECT_EQ(headers.at(0), "\\Storage Card\\");
    g_chooser_steps = nullptr;
}

// A desktop has no vibrator: the window asks for attention (its urgency hint) instead.
TEST_F(Services, VibrationAsksForTheWindowsAttention)
{
    NullScreen screen;
    ASSERT_TRUE(screen.ready());
    EXPECT_EQ(null_host_attention(screen.host), 0);
    uint32_t before = app_vibration_count();
    EXPECT_EQ(app_vibrate(), 0);
    EXPECT_EQ(app_vibration_count(), before + 1);
    EXPECT_EQ(null_host_attention(screen.host), 1);
}

// Under an X server (SDL's x11 driver): the clipboard as xclip set it.
TEST_F(Services, ClipboardAsXclipSetIt)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs an X server (run by the xvfb test)";
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("clip", 0, 0, 16, 16, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr);
    struct Case {
        std::string utf8;
        std::string expected;  // GBK
    } const cases[] = {
        {"http://example.invalid/下载 a.mp3", gbk("http://example.invalid/下载 a.mp3")},
        {"ed2k://|file|歌.mp3|1|", gbk("ed2k://|file|歌.mp3|1|")},
        {"", ""},
        {"\xF0\x9F\x98\x80 no GBK", ""},  // not convertible: cleared
    };
    std::vector<int> xclips;
    for (const Case& c : cases) {
        // xclip keeps the selection until the next one takes it over (and then ends).
        std::string pid = run_command("printf %s '" + c.utf8 +
                                      "' | xclip -selection clipboard -i >/dev/null 2>&1 & echo $!");
        xclips.push_back(std::atoi(pid.c_str()));
        // Wait until the selection is xclip's.
        std::string seen;
        for (int i = 0; i < 200; ++i) {
            char* text = SDL_GetClipboardText();
            seen = text ? text : "";
            SDL_free(text);
            if (seen == c.utf8)
                break;
            SDL_Delay(10);
        }
        char buffer[128];
        std::memset(buffer, 'x', sizeof buffer);
        size_t length = sizeof buffer;
        app_clipboard_text(buffer, &length);
        EXPECT_EQ(std::string(buffer), c.expected) << c.utf8;
        EXPECT_EQ(length, c.expected.size());
    }
    for (int pid : xclips)
        if (pid > 0)
            kill(pid, SIGTERM);
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// With SDL's disk audio driver (SDL_AUDIODRIVER=disk, SDL_DISKAUDIOFILE=KV_SOUND_OUT): the chime
// reaches the device whole, as sox measures it.
TEST_F(Services, CompletionSoundReachesTheDevice)
{
    const char* out = std::getenv("KV_SOUND_OUT");
    if (!out)
        GTEST_SKIP() << "needs SDL's disk audio driver (run by the sound test)";
    std::string wav = generated_resource_folder() + "/audios/download-complete.wav";
    ASSERT_EQ(app_completion_sound(), 0);
    // The mixer plays in real time; the chime is short.
    const SoundLibrary* mix = host_sound_library();
    ASSERT_NE(mix, nullptr) << host_sound_failure();
    for (int i = 0; i < 500 && mix->playing(-1); ++i)
        SDL_Delay(10);
    EXPECT_EQ(mix->playing(-1), 0);
    app_sound_close();
    auto stat = [](const std::string& args, const char* field) {
        std::string line = run_command("sox " + args + " -n stat 2>&1 | grep '^" + field + "'");
        return std::strtod(line.substr(line.find(':') + 1).c_str(), nullptr);
    };
    std::string raw = std::string("-t raw -r ") + std::to_string(MIX_DEFAULT_FREQUENCY) +
                      " -e signed -b 16 -c 2 '" + out + "'";
    double wav_max = stat("'" + wav + "'", "Maximum amplitude");
    double wav_length = stat("'" + wav + "'", "Length");
    double out_max = stat(raw, "Maximum amplitude");
    double out_length = stat(raw, "Length");
    EXPECT_GT(wav_max, 0.05);
    EXPECT_NEAR(out_max, wav_max, 0.02 + wav_max * 0.05);
    EXPECT_GE(out_length + 0.05, wav_length);
}
