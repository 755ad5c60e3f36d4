// The music player's core on a fake media backend: index arithmetic by mode, next and previous
// through the list, play modes at the end of a track, adding and removing (indexes shifting),
// missing tracks (marked once, skipping bounded to one pass), renaming, the time texts, and the
// track keys against md5sum.
#include "app/player/music_player.h"

#include "tests/base/support/pools.h"
#include "tests/base/support/run_command.h"

#include "platform/sim_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

// The fake backend: a call log, paths it cannot open, a volume and a position.
struct Fake {
    std::vector<std::string> log;
    std::set<std::string> undecodable;
    int32_t volume = 50;
    int64_t position_us = 0;
    int64_t duration_us = 0;
    int32_t player = 1;  // the handle's target
};
Fake* g_fake = nullptr;
std::set<std::string> g_missing;

void* f_create(void*, MediaEndCallback) { return &g_fake->player; }
void f_destroy(void*) { g_fake->log.push_back("destroy"); }
int32_t f_open(void*, const char* path)
{
    g_fake->log.push_back(std::string("open ") + path);
    return g_fake->undecodable.count(path) ? APP_MEDIA_UNPLAYABLE : 0;
}
int32_t f_pause(void*) { g_fake->log.push_back("pause"); return 0; }
int32_t f_resume(void*) { g_fake->log.push_back("resume"); return 0; }
int32_t f_stop(void*) { g_fake->log.push_back("stop"); return 0; }
int32_t f_up(void*) { g_fake->volume = std::min(100, g_fake->volume + 11); return 0; }
int32_t f_down(void*) { g_fake->volume = std::max(0, g_fake->volume - 9); return 0; }
int32_t f_volume(void*) { return g_fake->volume; }
void f_report(void* p, MediaVolumeCallback) { (void)p; }
double f_position(void*) { return double(g_fake->position_us); }
double f_duration(void*) { return double(g_fake->duration_us); }
const MediaOps kFakeOps = {f_create, f_destroy, f_open, f_pause, f_resume, f_stop, f_up,
                           f_down, f_volume, f_report, f_position, f_duration};

bool fake_exists(const char* path)
{
    return !g_missing.count(path);
}

class Music : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_fake = &fake_;
        g_missing.clear();
        ui_media_set_ops(&kFakeOps);
        std::memset(&player_, 0, sizeof player_);
        music_core_init(&player_);
        player_.file_exists = fake_exists;
    }
    void TearDown() override
    {
        music_core_free(&player_);
        ui_media_set_ops(nullptr);
        g_fake = nullptr;
    }
    void add(std::initializer_list<const char*> paths)
    {
        for (const char* p : paths)
            ASSERT_NE(music_add_track(&player_, p), nullptr) << p;
    }
    // The paths opened since the last call.
    std::vector<std::string> opened()
    {
        std::vector<std::string> out;
        for (const std::string& line : fake_.log)
            if (line.rfind("open ", 0) == 0)
                out.push_back(line.substr(5));
        fake_.log.clear();
        return out;
    }
    std::string current() { return music_track_at(&player_, player_.current_index)->path; }

    Fake fake_;
    MusicPlayer player_;
};

TEST(MusicIndex, NextAndPreviousByMode)
{
    struct Case {
        int32_t count, current, mode, next, previous;
    } cases[] = {
        {3, 2, MUSIC_MODE_LOOP, 0, 1},        {3, 0, MUSIC_MODE_LOOP, 1, 2},
        {3, 2, MUSIC_MODE_IN_ORDER, 0, 1},    {3, 1, MUSIC_MODE_REPEAT_ONE, 2, 0},
        {1, 0, MUSIC_MODE_LOOP, 0, 0},        {0, 0, MUSIC_MODE_LOOP, -1, -1},
        {3, -1, MUSIC_MODE_LOOP, -1, -1},     {3, 3, MUSIC_MODE_LOOP, -1, -1},
        {3, 1, -1, -1, -1},                   {3, 1, 4, -1, -1},
    };
    for (const Case& c : cases) {
        uint32_t random = 1;
        EXPECT_EQ(music_next_index(c.count, c.current, c.mode, &random), c.next) << c.count << " " << c.current;
        EXPECT_EQ(music_previous_index(c.count, c.current, c.mode, &random), c.previous)
            << c.count << " " << c.current;
    }
    uint32_t random = 7;
    for (int i = 0; i < 200; ++i) {
        int32_t r = music_next_index(5, 2, MUSIC_MODE_RANDOM, &random);
        ASSERT_GE(r, 0);
        ASSERT_LT(r, 5);
    }
}

TEST(MusicText, NamesTimesAndKeys)
{
    char out[64];
    music_display_name("E:\\KXDownload\\song.remix.mp3", out, sizeof out);
    EXPECT_STREQ(out, "song");
    music_display_name("plain", out, sizeof out);
    EXPECT_STREQ(out, "plain");
    // h:mm:ss, as date(1) writes a time of day for those below a day.
    struct {
        int64_t us;
        const char* text;
    } times[] = {{0, "0:00:00"},          {59999999, "0:00:59"},        {65000000, "0:01:05"},
                 {200000000, "0:03:20"},  {75LL * 60 * 1000000, "1:15:00"}, {3723000000LL, "1:02:03"},
                 {-5000000, "0:00:00"},   {359999LL * 1000000, "99:59:59"}};
    for (const auto& t : times) {
        music_format_time(t.us, out, sizeof out);
        EXPECT_STREQ(out, t.text);
        if (t.us >= 0 && t.us < 86400LL * 1000000) {
            std::string date = run_command("TZ=UTC date -d @" + std::to_string(t.us / 1000000) + " +%-H:%M:%S");
            EXPECT_EQ(out + std::string("\n"), date);
        }
    }
    const char* path = "E:\\KXDownload\\a.mp3";
    uint8_t key[MUSIC_KEY_SIZE];
    music_key_of(path, key);
    char hex[33] = {};
    for (size_t i = 0; i < MUSIC_KEY_SIZE; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
    std::string md5 = run_command("printf %s 'E:\\KXDownload\\a.mp3' | md5sum | cut -c1-32");
    EXPECT_EQ(std::string(hex), md5.substr(0, 32));
    Size portrait{240, 320}, landscape{320, 240}, wide{400, 240};
    EXPECT_TRUE(music_portrait(portrait));
    EXPECT_FALSE(music_portrait(landscape));
    EXPECT_FALSE(music_portrait(wide));
}

TEST_F(Music, LoopWrapsBothWaysAndPlayStartsAtTheFirst)
{
    add({"a.mp3", "b.mp3", "c.mp3"});
    EXPECT_EQ(player_.current_index, 0);
    ASSERT_EQ(player_command(&player_, MUSIC_CMD_PLAY_INDEX, 2), 0);
    EXPECT_EQ(opened(), std::vector<std::string>{"c.mp3"});
    ASSERT_EQ(player_command(&player_, MUSIC_CMD_PLAY_INDEX, -1), 0);
    EXPECT_EQ(current(), "a.mp3");
    ASSERT_EQ(player_command(&player_, MUSIC_CMD_PREVIOUS, 0), 0);
    EXPECT_EQ(current(), "c.mp3");
    EXPECT_EQ(player_.state, MUSIC_STATE_PLAYING);
    EXPECT_EQ(player_.refresh_timer_on, 1);
    // Pause and resume; stop then "play" (command 4 with 0) starts at the first track.
    ASSERT_EQ(player_command(&player_, MUSIC_CMD_PAUSE, 0), 0);
    EXPECT_EQ(player_.state, MUSIC_STATE_PAUSED);
    EXPECT_EQ(player_.refresh_timer_on, 0);
    ASSERT_EQ(player_command(&player_, MUSIC_CMD_RESUME, 0), 0);
    EXPECT_EQ(player_.state, MUSIC_STATE_PLAYING);
    ASSERT_EQ(player_command(&player_, MUSIC_CMD_STOP, 0), 0);
    EXPECT_EQ(player_.state, MUSIC_STATE_STOPPED);
    opened();
    ASSERT_EQ(player_command(&player_, MUSIC_CMD_PLAY_INDEX, 0), 0);
    EXPECT_EQ(opened(), std::vector<std::string>{"a.mp3"});
    EXPECT_EQ(player_command(&player_, 8, 0), INVALID_ARGUMENT);
    EXPECT_EQ(player_command(&player_, -1, 0), INVALID_ARGUMENT);
    EXPECT_EQ(player_command(nullptr, MUSIC_CMD_STOP, 0), INVALID_ARGUMENT);
    // An index outside the list changes nothing.
    EXPECT_EQ(player_command(&player_, MUSIC_CMD_PLAY_INDEX, 3), INVALID_ARGUMENT);
    EXPECT_EQ(player_command(&player_, MUSIC_CMD_PLAY_INDEX, -2), INVALID_ARGUMENT);
    EXPECT_EQ(current(), "a.mp3");
    EXPECT_EQ(player_.state, MUSIC_STATE_PLAYING);
}

TEST_F(Music, EndOfTrackByMode)
{
    add({"a.mp3", "b.mp3", "c.mp3"});
    struct Case {
        int32_t mode;
        int32_t from;
        int32_t state;          // after the end
        const char* opened;     // what the end opened ("" none)
    } cases[] = {
        {MUSIC_MODE_IN_ORDER, 2, MUSIC_STATE_STOPPED, ""},
        {MUSIC_MODE_IN_ORDER, 0, MUSIC_STATE_PLAYING, "b.mp3"},
        {MUSIC_MODE_REPEAT_ONE, 2, MUSIC_STATE_PLAYING, "c.mp3"},
        {MUSIC_MODE_LOOP, 2, MUSIC_STATE_PLAYING, "a.mp3"},
    };
    for (const Case& c : cases) {
        music_set_mode(&player_, c.mode);
        ASSERT_EQ(player_command(&player_, MUSIC_CMD_PLAY_INDEX, c.from), 0);
        opened();
        music_on_end(&player_, 0);
        EXPECT_EQ(player_.state, c.state) << c.mode << " " << c.from;
        std::vector<std::string> expected;
        if (*c.opened)
            expected.push_back(c.opened);
        EXPECT_EQ(opened(), expected) << c.mode << " " << c.from;
    }
    // An end while paused or stopped changes nothing.
    ASSERT_EQ(player_command(&player_, MUSIC_CMD_STOP, 0), 0);
    opened();
    music_on_end(&player_, 0);
    EXPECT_TRUE(opened().empty());
    EXPECT_EQ(player_.state, MUSIC_STATE_STOPPED);
}

TEST_F(Music, RandomModePlaysInsideTheList)
{
    add({"a.mp3", "b.mp3", "c.mp3", "d.mp3"});
    music_set_mode(&player_, MUSIC_MODE_RANDOM);
    ASSERT_EQ(player_command(&player_, MUSIC_CMD_PLAY_INDEX, 0), 0);
    for (int i = 0; i < 50; ++i) {
        music_on_end(&player_, 0);
        ASSERT_GE(player_.current_index, 0);
        ASSERT_LT(player_.current_index, 4);
        ASSERT_EQ(player_.state, MUSIC_STATE_PLAYING);
    }
}

TEST_F(Music, AddTwiceKeepsOneRecordAndRemovalShiftsIndexes)
{
    MusicTrack* first = music_add_track(&player_, "E:/music/a.mp3");
    MusicTrack* again = music_add_track(&player_, "E:\\music\\a.mp3");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, again);
    EXPECT_STREQ(first->path, "E:\\music\\a.mp3");
    EXPECT_EQ(first->count, 2);
    EXPECT_EQ(set_size(&player_.tracks), 1u);
    add({"b.mp3", "c.mp3"});
    ASSERT_EQ(music_track_count(&player_), 4);
    // Removing the entry at 0 leaves the other entry of the same track.
    ASSERT_EQ(music_remove_track(&player_, "E:\\music\\a.mp3", 0), 0);
    EXPECT_EQ(first->count, 1);
    EXPECT_STREQ(music_track_at(&player_, 0)->path, "E:\\music\\a.mp3");
    // Removing before the current one moves it back by one: playing c at 2, remove b at 1.
    ASSERT_EQ(player_command(&player_, MUSIC_CMD_PLAY_INDEX, 2), 0);
    ASSERT_EQ(music_remove_track(&player_, "b.mp3", 1), 0);
    EXPECT_EQ(player_.current_index, 1);
    EXPECT_EQ(current(), "c.mp3");
    EXPECT_EQ(player_.next_index, 0);
    EXPECT_EQ(player_.previous_index, 0);
    // Removing after the current one leaves it; unknown paths are refused.
    EXPECT_EQ(music_remove_track(&player_, "nothing.mp3", 0), APP_TRACK_UNKNOWN);
    EXPECT_EQ(music_remove_track(&player_, std::string(MUSIC_PATH_SIZE, 'x').c_str(), 0), APP_PATH_TOO_LONG);
    ASSERT_EQ(music_remove_track(&player_, "E:/music/a.mp3", 0), 0);
    EXPECT_EQ(set_size(&player_.tracks), 1u);
    ASSERT_EQ(music_remove_track(&player_, "c.mp3", 0), 0);
    EXPECT_EQ(player_.current_index, -1);
    EXPECT_EQ(player_.next_index, -1);
    EXPECT_EQ(set_size(&player_.tracks), 0u);
    // Play on an empty list does nothing.
    opened();
    EXPECT_EQ(player_command(&player_, MUSIC_CMD_PLAY_INDEX, MUSIC_INDEX_NEXT), APP_PLAY_LIST_EMPTY);
    EXPECT_EQ(player_command(&player_, MUSIC_CMD_PREVIOUS, 0), APP_PLAY_LIST_EMPTY);
    EXPECT_TRUE(opened().empty());
}

TEST_F(Music, MissingTracksAreSkippedOnceAndAPassEndsTheSearch)
{
    add({"a.mp3", "gone.mp3", "c.wma", "d.mp3"});
    g_missing.insert("gone.mp3");
    fake_.undecodable.insert("c.wma");
    ASSERT_EQ(player_command(&player_, MUSIC_CMD_PLAY_INDEX, 1), 0);
    EXPECT_EQ(opened(), (std::vector<std::string>{"c.wma", "d.mp3"}));
    EXPECT_EQ(current(), "d.mp3");
    EXPECT_EQ(music_track_at(&player_, 1)->present, 0);
    EXPECT_EQ(music_track_at(&player_, 2)->present, 0);
    EXPECT_EQ(player_.missing_count, 2);
    // Tried again: not counted twice.
    ASSERT_EQ(player_command(&player_, MUSIC_CMD_PLAY_INDEX, 1), 0);
    EXPECT_EQ(player_.missing_count, 2);

    // Every file gone, one track standing twice: one pass, then stopped (never a loop).
    Music::TearDown();
    Music::SetUp();
    add({"x.mp3", "x.mp3", "y.mp3"});
    g_missing.insert("x.mp3");
    g_missing.insert("y.mp3");
    EXPECT_EQ(player_command(&player_, MUSIC_CMD_PLAY_INDEX, 0), APP_NOTHING_PLAYABLE);
    EXPECT_EQ(player_.state, MUSIC_STATE_STOPPED);
    EXPECT_EQ(player_.refresh_timer_on, 0);
    EXPECT_EQ(player_.missing_count, 2);
    // A missing track removed, the other still missing: still bounded.
    ASSERT_EQ(music_remove_track(&player_, "y.mp3", 2), 0);
    EXPECT_EQ(player_command(&player_, MUSIC_CMD_PLAY_INDEX, MUSIC_INDEX_NEXT), APP_NOTHING_PLAYABLE);
    // The end of a track in loop mode with the rest gone stops too.
    g_missing.erase("x.mp3");
    ASSERT_EQ(player_command(&player_, MUSIC_CMD_PLAY_INDEX, 0), 0);
    g_missing.insert("x.mp3");
    music_on_end(&player_, 0);
    EXPECT_EQ(player_.state, MUSIC_STATE_STOPPED);
}

TEST_F(Music, PlayFileAndRenameAndVolume)
{
    add({"a.mp3"});
    ASSERT_EQ(player_command(&player_, MUSIC_CMD_PLAY_FILE, reinterpret_cast<intptr_t>("E:/n/b.mp3")), 0);
    EXPECT_EQ(opened(), std::vector<std::string>{"E:\\n\\b.mp3"});
    EXPECT_EQ(music_track_count(&player_), 2);
    // The playing one again: nothing new opens.
    ASSERT_EQ(player_command(&player_, MUSIC_CMD_PLAY_FILE, reinterpret_cast<intptr_t>("E:\\n\\b.mp3")), 0);
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(music_is_playing_index(&player_, 1));

    ASSERT_EQ(music_rename_track(&player_, "E:\\n\\b.mp3", "E:\\n\\c.mp3"), 0);
    EXPECT_EQ(music_index_of(&player_, "E:\\n\\b.mp3"), -1);
    EXPECT_EQ(music_index_of(&player_, "E:\\n\\c.mp3"), 1);
    EXPECT_EQ(music_rename_track(&player_, "unknown", "x"), APP_TRACK_UNKNOWN);

    fake_.volume = 95;
    ASSERT_EQ(player_command(&player_, MUSIC_CMD_VOLUME_UP, 0), 0);
    EXPECT_EQ(player_.volume, 100);
    fake_.volume = 5;
    ASSERT_EQ(player_command(&player_, MUSIC_CMD_VOLUME_DOWN, 0), 0);
    EXPECT_EQ(player_.volume, 0);
}

// A player whose records and nodes come from the heap (the pools are down), so that an
// allocation can be refused.
class MusicOnTheHeap : public Music {
protected:
    void SetUp() override
    {
        test_pools_down();
        Music::SetUp();
    }
    void TearDown() override
    {
        sim_heap_fail_after(-1);
        Music::TearDown();
        ASSERT_EQ(test_pools_up(), 0);
    }
    // How the set and the play list disagree: an entry whose track is not filed under its path,
    // or a count that is not its number of entries ("" when they agree).
    std::string misfiled()
    {
        std::map<MusicTrack*, int32_t> entries;
        std::string out;
        for (ListNode* n = list_first(&player_.play_list); n != list_end(&player_.play_list); n = n->next) {
            auto* track = static_cast<MusicTrack*>(n->data);
            ++entries[track];
            MusicTrack probe{};
            music_key_of(track->path, probe.key);
            void* found = nullptr;
            set_find(&player_.tracks, &probe, &found);
            if (found != track)
                out += std::string(track->path) + " not filed; ";
        }
        for (const auto& [track, count] : entries)
            if (track->count != count)
                out += std::string(track->path) + " counts " + std::to_string(track->count) + "; ";
        if (set_size(&player_.tracks) != entries.size())
            out += "the set holds " + std::to_string(set_size(&player_.tracks)) + " tracks; ";
        return out;
    }
};

// A rename whose new filing is refused leaves the track under its old path; a rename onto a
// track of the list merges the two without taking memory.
TEST_F(MusicOnTheHeap, ARefusedRenameKeepsTheTrackUnderItsOldPath)
{
    add({"a.mp3", "b.mp3", "c.mp3", "b.mp3"});
    sim_heap_fail_after(0);
    EXPECT_EQ(music_rename_track(&player_, "b.mp3", "d.mp3"), OUT_OF_MEMORY);
    sim_heap_fail_after(-1);
    EXPECT_EQ(misfiled(), "");
    EXPECT_EQ(music_index_of(&player_, "b.mp3"), 1);
    EXPECT_EQ(music_index_of(&player_, "d.mp3"), MUSIC_NO_INDEX);

    sim_heap_fail_after(0);
    EXPECT_EQ(music_rename_track(&player_, "b.mp3", "c.mp3"), 0);
    sim_heap_fail_after(-1);
    EXPECT_EQ(misfiled(), "");
    EXPECT_EQ(music_index_of(&player_, "b.mp3"), MUSIC_NO_INDEX);
    EXPECT_EQ(music_track_at(&player_, 1)->count, 3);
    for (int32_t i = 1; i < 4; ++i)
        EXPECT_STREQ(music_track_at(&player_, i)->path, "c.mp3") << i;

    ASSERT_EQ(music_rename_track(&player_, "c.mp3", "e.mp3"), 0);
    EXPECT_EQ(misfiled(), "");
    EXPECT_EQ(music_index_of(&player_, "e.mp3"), 1);
    ASSERT_EQ(music_remove_track(&player_, "e.mp3", 3), 0);
    EXPECT_EQ(misfiled(), "");
}

TEST_F(Music, ResetPositionOnlyFromAllZero)
{
    add({"a.mp3"});
    // One track: previous, current and next are all 0.
    music_reset_position(&player_);
    EXPECT_EQ(player_.current_index, 0);
    add({"b.mp3"});
    EXPECT_EQ(player_.next_index, 1);
}

}  // namespace
