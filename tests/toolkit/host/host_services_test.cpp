// What the host port forwards besides windows: hand-overs from another program to start-up's
// handler (null host; the SDL host's queue is in sdl_host_test), and the media calls to the
// application's player, with the player's floating-point times as whole microseconds.
#include "tests/toolkit/support/ui_fixture.h"

#include "tests/base/support/pools.h"

#include "toolkit/host/media_port.h"
#include "toolkit/toolkit_status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

using HostServices = UiTest;

// The handler below captures nothing, so what it receives reaches the test through this global.
std::string g_seen;

TEST_F(HostServices, HandOversReachTheHandler)
{
    EXPECT_EQ(null_host_copy_data(host, 7, "abc", 3), 0);  // no handler: answer 0
    host_port_set_copy_data(null_host_port(host),
                            [](void* window, uintptr_t sender, const HostCopyData* data) -> intptr_t {
                                // Building the string from the given size keeps a zero byte inside
                                // the data, and a non-null window or sender appends "?", which
                                // makes the comparison below fail.
                                g_seen = std::to_string(data->word) + ":" +
                                         std::string(static_cast<const char*>(data->data),
                                                     data->size) +
                                         (window || sender ? "?" : "");
                                return 42;
                            });
    EXPECT_EQ(null_host_copy_data(host, 7, "a\0c", 3), 42);
    // Five characters are expected: "7", ":" and the three data bytes. Without the explicit length
    // the literal would end at its inner zero byte.
    EXPECT_EQ(g_seen, std::string("7:a\0c", 5));
    // The handler is still set and would answer 42, so 0 shows that a call with a null port does
    // not get to it.
    EXPECT_EQ(host_copy_data(nullptr, nullptr, 0, nullptr), 0);
    host_port_set_copy_data(null_host_port(host), nullptr);
    EXPECT_EQ(null_host_copy_data(host, 1, "x", 1), 0);
}

// A player that logs each call and answers from a table.
std::vector<std::string> g_calls;
int g_player = 5;
double g_time = 0;

// The entries are positional and must keep the member order of MediaOps. Unlike results such as
// -1, 1 and 50 show that the player's own answer is passed back; the last three entries log
// nothing.
const MediaOps kFake = {
    [](void* user, MediaEndCallback end) -> void* {
        g_calls.push_back("create");
        // The end callback runs before create returns, so the caller's user data must already be
        // valid by then.
        end(user, 0);
        return &g_player;
    },
    [](void*) { g_calls.push_back("destroy"); },
    [](void*, const char* path) { g_calls.push_back(std::string("open ") + path); return 0; },
    [](void*) { g_calls.push_back("pause"); return -1; },
    [](void*) { g_calls.push_back("resume"); return 0; },
    [](void*) { g_calls.push_back("stop"); return 0; },
    [](void*) { g_calls.push_back("up"); return 1; },
    [](void*) { g_calls.push_back("down"); return 0; },
    [](void*) { g_calls.push_back("volume"); return 50; },
    [](void*, MediaVolumeCallback callback) { callback(nullptr, 95, 100); },
    [](void*) { return g_time; },
    [](void*) { return 2.5e6; },
};

TEST_F(HostServices, MediaCallsForwardToThePlayer)
{
    ui_media_set_ops(nullptr);
    EXPECT_EQ(ui_media_create(nullptr, nullptr), nullptr);
    EXPECT_EQ(ui_media_open(&g_player, "a.mp3"), -1);
    EXPECT_EQ(ui_media_get_position(&g_player), -1);

    ui_media_set_ops(&kFake);
    // The log is global and outlives a test run, so it is emptied before the exact comparison
    // below.
    g_calls.clear();
    static int ended = 0;
    void* player = ui_media_create(&ended, [](void* user, int32_t code) {
        *static_cast<int*>(user) += 1 + code;
    });
    EXPECT_EQ(player, &g_player);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(ui_media_open(player, "/music/a.mp3"), 0);
    EXPECT_EQ(ui_media_pause(player), -1);
    EXPECT_EQ(ui_media_resume(player), 0);
    EXPECT_EQ(ui_media_stop(player), 0);
    EXPECT_EQ(ui_media_volume_up(player), 1);
    EXPECT_EQ(ui_media_volume_down(player), 0);
    EXPECT_EQ(ui_media_get_volume(player), 50);
    // Static, because the callback has no captures and no user pointer of its own to write
    // through.
    static int32_t reported = 0;
    ui_media_report_volume(player, [](void*, int32_t volume, int32_t maximum) {
        // Packs both values into one number: 95 * 1000 + 100 = 95100, while swapped arguments
        // would give 100095.
        reported = volume * 1000 + maximum;
    });
    EXPECT_EQ(reported, 95100);
    ui_media_destroy(player);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"create", "open /music/a.mp3", "pause", "resume",
                                                 "stop", "up", "down", "volume", "destroy"}));
    // Times: truncated towards zero; what is not a time is -1.
    struct Case {
        double player;
        // 64 bits wide because the last case, 3600000000, does not fit in int32_t.
        int64_t seen;
    } const times[] = {{0, 0},           {1234567.9, 1234567}, {-1.0, -1},
                       {-0.5, 0},        {NAN, -1},            {INFINITY, -1},
                       {3.6e9, 3600000000}};
    for (const Case& c : times) {
        g_time = c.player;
        EXPECT_EQ(ui_media_get_position(player), c.seen) << c.player;
    }
    EXPECT_EQ(ui_media_get_duration(player), 2500000);
    // Without a player every call answers as the player does without one.
    EXPECT_EQ(ui_media_stop(nullptr), -1);
    EXPECT_EQ(ui_media_get_duration(nullptr), -1);
    ui_media_destroy(nullptr);
    // Still the nine entries compared above: the null stop and destroy did not reach the fake,
    // though its table is still set.
    EXPECT_EQ(g_calls.size(), 9u);
    ui_media_set_ops(nullptr);
}

}  // namespace
