// The media player over SDL2_mixer with SDL's disk audio driver (run from tests/CMakeLists.txt
// with SDL_AUDIODRIVER=disk; without it the device cases skip): WAV and OGG files made by sox
// play to their end, the end leaves the mixer's thread only through the poster and reaches the
// callback once on the delivering (UI) thread; a commanded stop raises none, an end still on its
// way when the user stops is dropped; a failed open names its cause (missing, no format the mixer
// reads, damaged, no sound device). The calls without a player, the formats by their first bytes
// and the volume steps need no device.
#include "app/shell/os_services.h"
#include "app/player/media_player.h"

#include "tests/app/support/app_env.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/base/support/run_command.h"

#include "platform/vz_errno.h"

#include <SDL.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

struct Posted {
    uint32_t id;
    uint32_t generation;
    std::thread::id thread;
};
std::mutex g_mu;
std::vector<Posted> g_posted;

int32_t record_post(uint32_t id, uint32_t generation)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_posted.push_back({id, generation, std::this_thread::get_id()});
    return 0;
}

size_t posted_count()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_posted.size();
}

struct Ends {
    int calls = 0;
    std::thread::id thread;
};

void on_end(void* user, int32_t code)
{
    auto* ends = static_cast<Ends*>(user);
    EXPECT_EQ(code, 0);
    ++ends->calls;
    ends->thread = std::this_thread::get_id();
}

// Waits (the mixer plays in real time) until n ends were posted; bounded at 20 s.
bool wait_posted(size_t n)
{
    for (int i = 0; i < 2000 && posted_count() < n; ++i)
        SDL_Delay(10);
    return posted_count() >= n;
}

class Media : public ::testing::Test {
protected:
    void SetUp() override
    {
        folders_ = std::make_unique<AppFolders>();
        std::lock_guard<std::mutex> lock(g_mu);
        g_posted.clear();
        player_set_poster(record_post);
    }
    void TearDown() override
    {
        player_set_poster(nullptr);
        app_sound_close();
        folders_.reset();
    }
    bool device() const { return std::getenv("KV_MEDIA_DEVICE") != nullptr; }
    // A sine tone of seconds made by sox on the card; its phone path.
    std::string tone(const std::string& name, const char* seconds)
    {
        std::string linux_path = folders_->tree.card + "/" + name;
        run_command("sox -n -r 44100 -c 2 '" + linux_path + "' synth " + seconds + " sine 440 2>&1");
        EXPECT_TRUE(linux_exists(linux_path)) << linux_path;
        return "\\Storage Card\\" + name;
    }
    std::unique_ptr<AppFolders> folders_;
};

TEST_F(Media, CallsWithoutPlayerAndVolumeSteps)
{
    EXPECT_EQ(player_open_url(nullptr, "x"), INVALID_ARGUMENT);
    EXPECT_EQ(player_pause(nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(player_play(nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(player_stop(nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(player_volume_up(nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(player_play_state(nullptr), PLAYER_STATE_STOPPED);
    EXPECT_EQ(player_get_volume(nullptr), PLAYER_NONE);
    EXPECT_EQ(player_get_position(nullptr), PLAYER_NONE);
    EXPECT_EQ(player_get_duration(nullptr), PLAYER_NONE);
    EXPECT_EQ(player_noop(nullptr), PLAYER_NONE);
    player_destroy(nullptr);

    Ends ends;
    MediaPlayer* player = player_create(nullptr, &ends, on_end);
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player_play_state(player), PLAYER_STATE_STOPPED);
    EXPECT_EQ(player_pause(player), APP_NOT_PLAYING);
    EXPECT_EQ(player_play(player), 0);    // nothing to resume
    EXPECT_EQ(player_noop(player), 0.0);
    EXPECT_EQ(player_get_position(player), 0.0);
    // From full volume: +11 stops at 100, -9 at 0 (100 - 11 x 9 = 1, then 0).
    EXPECT_EQ(player_get_volume(player), 100);
    ASSERT_EQ(player_volume_up(player), 0);
    EXPECT_EQ(player_get_volume(player), 100);
    for (int i = 0; i < 11; ++i)
        ASSERT_EQ(player_volume_down(player), 0);
    EXPECT_EQ(player_get_volume(player), 1);
    ASSERT_EQ(player_volume_down(player), 0);
    EXPECT_EQ(player_get_volume(player), 0);
    ASSERT_EQ(player_volume_up(player), 0);
    EXPECT_EQ(player_get_volume(player), 11);
    int32_t reported = -1, maximum = -1;
    static int32_t* out[2];
    out[0] = &reported;
    out[1] = &maximum;
    player_report_volume(player, [](void*, int32_t v, int32_t m) {
        *out[0] = v;
        *out[1] = m;
    });
    EXPECT_EQ(reported, player_get_volume(player));
    EXPECT_EQ(maximum, 100);
    player_destroy(player);
}

TEST_F(Media, WavAndOggEndOnceOnTheDeliveringThread)
{
    if (!device())
        GTEST_SKIP() << "needs SDL's disk audio driver (run by the media test)";
    struct File {
        const char* name;
    } files[] = {{"tone.wav"}, {"tone.ogg"}};
    for (const File& f : files) {
        std::string path = tone(f.name, "0.3");
        double seconds = std::strtod(run_command("soxi -D '" + folders_->tree.card + "/" + f.name + "'").c_str(), nullptr);
        Ends ends;
        MediaPlayer* player = player_create(nullptr, &ends, on_end);
        ASSERT_NE(player, nullptr);
        size_t before = posted_count();
        ASSERT_EQ(player_open_url(player, path.c_str()), 0) << f.name;
        EXPECT_NEAR(player_get_duration(player) / 1e6, seconds, 0.05) << f.name;
        ASSERT_TRUE(wait_posted(before + 1)) << f.name;
        Posted end;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            end = g_posted.back();
        }
        EXPECT_NE(end.thread, std::this_thread::get_id()) << "the hook posts from the mixer's thread";
        EXPECT_EQ(end.id, player_id(player));
        EXPECT_EQ(player_play_state(player), PLAYER_STATE_ENDED);
        EXPECT_EQ(ends.calls, 0) << "nothing is called before the UI thread delivers";
        player_deliver_end(end.id, end.generation);
        EXPECT_EQ(ends.calls, 1);
        EXPECT_EQ(ends.thread, std::this_thread::get_id());
        // Delivered twice (a duplicate message) it still ends once per open: the callback is the
        // caller's to count, the hook posted once.
        EXPECT_EQ(posted_count(), before + 1);
        player_destroy(player);
    }
}

TEST_F(Media, StopRaisesNoEndAndAStaleEndIsDropped)
{
    if (!device())
        GTEST_SKIP() << "needs SDL's disk audio driver (run by the media test)";
    std::string long_tone = tone("long.wav", "5");
    std::string short_tone = tone("short.ogg", "0.2");
    Ends ends;
    MediaPlayer* player = player_create(nullptr, &ends, on_end);
    ASSERT_NE(player, nullptr);
    ASSERT_EQ(player_open_url(player, long_tone.c_str()), 0);
    EXPECT_EQ(player_play_state(player), PLAYER_STATE_PLAYING);
    ASSERT_EQ(player_pause(player), 0);
    EXPECT_EQ(player_play_state(player), PLAYER_STATE_PAUSED);
    ASSERT_EQ(player_play(player), 0);
    EXPECT_EQ(player_play_state(player), PLAYER_STATE_PLAYING);
    ASSERT_EQ(player_stop(player), 0);
    EXPECT_EQ(player_play_state(player), PLAYER_STATE_STOPPED);
    // Opening over a playing file is a commanded stop too.
    ASSERT_EQ(player_open_url(player, long_tone.c_str()), 0);
    ASSERT_EQ(player_open_url(player, short_tone.c_str()), 0);
    // The only end posted is the short file's own.
    ASSERT_TRUE(wait_posted(1));
    EXPECT_EQ(posted_count(), 1u);
    Posted end = g_posted[0];
    // The user stops before the end arrives: dropped.
    ASSERT_EQ(player_stop(player), 0);
    player_deliver_end(end.id, end.generation);
    EXPECT_EQ(ends.calls, 0);
    // An end of another player is dropped as well.
    player_deliver_end(end.id + 1000, end.generation);
    EXPECT_EQ(ends.calls, 0);
    player_destroy(player);
}

// Each failed open names its cause: a missing file, a format no decoder reads, and a file of a
// format the mixer decodes that is cut short (damaged).
TEST_F(Media, FailedOpensNameTheirCause)
{
    if (!device())
        GTEST_SKIP() << "needs SDL's disk audio driver (run by the media test)";
    ASSERT_TRUE(write_linux_file(folders_->tree.card + "/song.wma", std::string(4096, 'x')));
    // A WAV file sox made, and a copy cut within its header.
    std::string wav = folders_->tree.card + "/whole.wav";
    (void)tone("whole.wav", "0.2");
    ASSERT_TRUE(write_linux_file(folders_->tree.card + "/cut.wav", read_linux_file(wav).substr(0, 30)));
    Ends ends;
    MediaPlayer* player = player_create(nullptr, &ends, on_end);
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player_open_url(player, "\\Storage Card\\song.wma"), APP_MEDIA_UNPLAYABLE);
    EXPECT_EQ(player_open_url(player, "\\Storage Card\\none.mp3"), VZ_WIN_FILE_NOT_FOUND);
    EXPECT_EQ(player_open_url(player, "\\Storage Card\\cut.wav"), APP_MEDIA_DAMAGED);
    EXPECT_EQ(player_play_state(player), PLAYER_STATE_STOPPED);
    EXPECT_EQ(player_open_url(player, "\\Storage Card\\whole.wav"), 0) << "the positive control";
    ASSERT_EQ(player_stop(player), 0);
    EXPECT_EQ(posted_count(), 0u);
    player_destroy(player);
}

// Without a sound device a whole, valid file is not called unplayable: the cause is the device.
TEST_F(Media, NoSoundDeviceIsTheCauseWhateverTheFile)
{
    std::string mp3 = tone("song.mp3", "0.2");
    const char* driver = std::getenv("SDL_AUDIODRIVER");
    std::string kept = driver ? driver : "";
    ASSERT_EQ(setenv("SDL_AUDIODRIVER", "kv-no-such-device", 1), 0);
    Ends ends;
    MediaPlayer* player = player_create(nullptr, &ends, on_end);
    ASSERT_NE(player, nullptr);
    int32_t rc = player_open_url(player, mp3.c_str());
    if (driver)
        (void)setenv("SDL_AUDIODRIVER", kept.c_str(), 1);
    else
        (void)unsetenv("SDL_AUDIODRIVER");
    EXPECT_EQ(rc, APP_NO_SOUND);
    EXPECT_EQ(player_open_url(player, "\\Storage Card\\none.mp3"), VZ_WIN_FILE_NOT_FOUND)
        << "a missing file is the file's fault first";
    player_destroy(player);
}

// The format of a file's first bytes, for files sox wrote and the heads of formats no decoder of
// the mixer reads.
TEST_F(Media, TheFormatIsToldByTheFirstBytes)
{
    struct Made {
        const char* name;
        const char* decoder;
    };
    for (const Made& made : {Made{"a.mp3", "MP3"}, Made{"a.ogg", "OGG"}, Made{"a.wav", "WAVE"},
                             Made{"a.aiff", "WAVE"}, Made{"a.flac", "FLAC"}}) {
        (void)tone(made.name, "0.1");
        std::string head = read_linux_file(folders_->tree.card + "/" + made.name).substr(0, PLAYER_HEAD_SIZE);
        const char* decoder = player_media_decoder(reinterpret_cast<const uint8_t*>(head.data()), head.size());
        EXPECT_STREQ(decoder ? decoder : "(none)", made.decoder) << made.name;
    }
    struct Head {
        std::string bytes;
        const char* decoder;  // null: none
    };
    const Head heads[] = {
        {"ID3\x04\x00", "MP3"},
        {"MThd\x00\x00\x00\x06", "MIDI"},
        {std::string("OggS") + std::string(24, '\0') + "OpusHead", "OPUS"},
        // WMA: the ASF header object's GUID.
        {"\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", nullptr},
        {"\xFF\xF1\x50\x80", nullptr},  // AAC's ADTS header: the sync with layer 0
        {"\xFF\xEA\x90\x64", nullptr},  // the sync with the reserved version
        {"MAC \x96\x0F", nullptr},        // APE
        {"RIFF\x24\x00\x00\x00AVI ", nullptr},
        {"", nullptr},
    };
    for (const Head& h : heads) {
        const char* decoder = player_media_decoder(reinterpret_cast<const uint8_t*>(h.bytes.data()), h.bytes.size());
        EXPECT_STREQ(decoder ? decoder : "(none)", h.decoder ? h.decoder : "(none)") << h.bytes;
    }
}

}  // namespace
