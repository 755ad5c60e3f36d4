// Without the sound library (its file not there, as on a system without SDL2_mixer) the program
// goes on without sound: the chime plays nothing, the music player's open fails and leaves it
// stopped and usable, each try traces that nothing can play and why, and the shut-down's close
// has nothing to close.
#include "app/player/media_player.h"
#include "app/shell/os_services.h"

#include "tests/app/support/app_env.h"
#include "tests/base/support/pools.h"

#include "toolkit/host/sound_library.h"

#include "base/trace/trace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr char kMissing[] = "libkorvane-no-such-mixer.so.0";

class NoSoundLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        folders_ = std::make_unique<AppFolders>();
        trace_ = folders_->tree.top + "/trace";
        ASSERT_EQ(trace_set_output(trace_.c_str()), 0);
        ASSERT_EQ(trace_configure("app,ui"), 0);
        ASSERT_TRUE(host_sound_use_file(kMissing)) << "the library was loaded before the test";
    }
    void TearDown() override
    {
        (void)trace_configure(nullptr);
        (void)trace_set_output(nullptr);
        (void)host_sound_use_file(nullptr);
        folders_.reset();
    }
    std::string traced() const
    {
        std::ifstream in(trace_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    size_t count(const std::string& words) const
    {
        std::string text = traced();
        size_t n = 0;
        for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1))
            ++n;
        return n;
    }
    std::unique_ptr<AppFolders> folders_;
    std::string trace_;
};

}  // namespace

TEST_F(NoSoundLibrary, TheChimeAndThePlayerSayWhyAndTheProgramGoesOn)
{
    // The chime: nothing plays, the call itself succeeds (a completion is not a failure).
    EXPECT_FALSE(app_audio_open());
    EXPECT_EQ(app_completion_sound(), 0);
    EXPECT_EQ(app_play_sound("\\Storage Card\\any.wav"), 0);

    // The player: an open of a file that is there fails for the device, the player stays stopped
    // and answers every other call.
    ASSERT_TRUE(write_linux_file(folders_->tree.card + "/song.mp3", "ID3"));
    MediaPlayer* player = player_create(nullptr, nullptr, nullptr);
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player_open_url(player, "\\Storage Card\\song.mp3"), APP_NO_SOUND);
    EXPECT_EQ(player_play_state(player), PLAYER_STATE_STOPPED);
    EXPECT_EQ(player_pause(player), APP_NOT_PLAYING);
    EXPECT_EQ(player_play(player), 0);
    EXPECT_EQ(player_volume_down(player), 0);
    EXPECT_EQ(player_get_volume(player), 100 - PLAYER_VOLUME_DOWN_STEP);
    EXPECT_EQ(player_get_position(player), 0.0);
    EXPECT_EQ(player_get_duration(player), 0.0);
    EXPECT_EQ(player_stop(player), 0);
    player_destroy(player);
    app_sound_close();

    // Why: the library's own cause once, where the load failed, then every try's words.
    EXPECT_EQ(count(std::string("sound: the sound library ") + kMissing + " cannot be loaded: "), 1u)
        << traced();
    EXPECT_EQ(count("sound: none can play: no sound library ("), 4u) << traced();
    EXPECT_EQ(count("song.mp3 cannot be played: no sound device"), 1u) << traced();
    EXPECT_NE(std::string(host_sound_failure()).find(kMissing), std::string::npos)
        << host_sound_failure();
}
