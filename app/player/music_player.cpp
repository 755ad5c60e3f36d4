// The music player's core: the tracks, the play list, the indexes, the commands and the end of a
// track (see music_player.h); the widget that shows it is in music_widget.cpp.
#include "app/player/music_player.h"
#include "app/player/music_internal.h"

#include "app/app_common.h"
#include "app/app_status.h"
#include "app/tasks/task_text.h"
#include "app/player/media_player.h"
#include "app/text/app_text.h"
#include "app/window/skin.h"
#include "app/window/ui_helpers.h"

#include "toolkit/controls/button.h"
#include "toolkit/gfx/blend.h"
#include "toolkit/host/host_timers.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/widget_kind.h"
#include "toolkit/window/key_binding.h"

#include "base/file/file.h"
#include "base/hash/md5.h"
#include "base/memory/pool.h"
#include "base/text/format.h"
#include "base/trace/cause_words.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "platform/vz_errno.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace music_detail {

void repaint_all(MusicPlayer* player)
{
    if (player->attached)
        (void)ui_widget_invalidate(&player->widget);
}

void* media(const MusicPlayer* player)
{
    return player->widget.handle;
}

}  // namespace music_detail

using namespace music_detail;

namespace {

int32_t compare_tracks(const void* a, const void* b)
{
    int c = std::memcmp(a, b, MUSIC_KEY_SIZE);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}



// '/' -> '\' into out; false when it does not fit.
bool normalised(const char* path, char (&out)[MUSIC_PATH_SIZE])
{
    size_t n = std::strlen(path);
    if (n >= MUSIC_PATH_SIZE)
        return false;
    for (size_t i = 0; i <= n; ++i)
        out[i] = path[i] == '/' ? '\\' : path[i];
    return true;
}

MusicTrack* find_track(MusicPlayer* player, const char* path)
{
    MusicTrack probe{};
    music_key_of(path, probe.key);
    void* found = nullptr;
    set_find(&player->tracks, &probe, &found);
    return static_cast<MusicTrack*>(found);
}

ListNode* node_at(MusicPlayer* player, int32_t index)
{
    if (index < 0)
        return nullptr;
    int32_t i = 0;
    for (ListNode* n = list_first(&player->play_list); n != list_end(&player->play_list); n = n->next, ++i)
        if (i == index)
            return n;
    return nullptr;
}

void recompute_neighbours(MusicPlayer* player)
{
    int32_t n = music_track_count(player);
    player->previous_index = music_previous_index(n, player->current_index, player->play_mode, &player->random_state);
    player->next_index = music_next_index(n, player->current_index, player->play_mode, &player->random_state);
}

// ---- The widget side (nothing for a record without widget) ---------------------------------------


void repaint_play_button(MusicPlayer* player)
{
    if (player->attached && player->play_button)
        (void)ui_widget_invalidate(player->play_button);
}

void timer_on(MusicPlayer* player)
{
    if (player->refresh_timer_on)
        return;
    player->refresh_timer_on = 1;
    if (player->attached && ui_start_timer(&player->widget, MUSIC_TIMER_ID, MUSIC_TIMER_MS) != 0)
        KV_TRACE(TRACE_APP, "music: the refresh timer does not start");
}

void timer_off(MusicPlayer* player)
{
    if (!player->refresh_timer_on)
        return;
    player->refresh_timer_on = 0;
    if (player->attached)
        (void)ui_stop_timer(&player->widget, MUSIC_TIMER_ID);
}


void on_volume(void* user, int32_t volume, int32_t maximum)
{
    auto* player = static_cast<MusicPlayer*>(user);
    player->volume = volume;
    player->volume_max = maximum;
}

// ---- Playing ------------------------------------------------------------------------------------

// Opens a track: 0 once it plays; VZ_WIN_FILE_NOT_FOUND for a file that is gone, else the media
// player's code of why it did not (APP_NO_SOUND, APP_MEDIA_UNPLAYABLE, APP_MEDIA_DAMAGED, ...).
int32_t open_track(MusicPlayer* player, const MusicTrack* track)
{
    bool (*exists)(const char*) = player->file_exists ? player->file_exists : vz_check_file_exist;
    if (!exists(track->path))
        return VZ_WIN_FILE_NOT_FOUND;
    return ui_media_open(media(player), track->path);
}

// Whether a failed open is the track's own fault (its file is gone, of a format the player cannot
// read, or damaged): such a track is marked and the next one tried. Any other cause (no sound
// device above all) is the machine's: every track would fail the same way, and none is marked.
bool track_at_fault(int32_t rc)
{
    return rc == VZ_WIN_FILE_NOT_FOUND || rc == APP_MEDIA_UNPLAYABLE || rc == APP_MEDIA_DAMAGED;
}

// Says in a box why a track cannot be played, by the code of its open: its file is gone, there is
// no sound device, its format is not one the player reads, it is damaged, or the words of any
// other code.
void tell_not_playable(const MusicTrack* track, int32_t rc)
{
    char name[MUSIC_PATH_SIZE] = {};
    music_display_name(track->path, name, sizeof name);
    char cause[96] = {};
    const char* words = nullptr;  // the player's own causes; any other in the words of its code
    if (rc == APP_NO_SOUND)
        words = kTextNoSoundDevice;
    else if (rc == APP_MEDIA_UNPLAYABLE)
        words = kTextFormatUnsupported;
    else if (rc == APP_MEDIA_DAMAGED)
        words = kTextFileDamaged;
    if (words || cause_words_gbk(rc, cause, sizeof cause) != 0)
        (void)string_format(cause, sizeof cause, "%s", words ? words : kTextFormatUnsupported);
    char text[MUSIC_PATH_SIZE + 128] = {};
    (void)string_format(text, sizeof text, "%s%s %s", kTextCannotPlay, name, cause);
    app_message(text);
}

// Plays the track at the current index; one that is missing, of a format the player cannot read
// or damaged is marked and the next one tried, each place of the list at most once. 0 once one
// plays; APP_PLAY_LIST_EMPTY for an empty list and APP_NOTHING_PLAYABLE when none of those tried
// played, both said in a box (the user asked for music); a cause that is no track's own
// (APP_NO_SOUND) stops the request at the first track, said in a box, and marks none;
// INVALID_ARGUMENT (traced) for a current index outside a list with tracks.
int32_t play_current(MusicPlayer* player)
{
    int32_t n = music_track_count(player);
    int32_t rc = APP_NOTHING_PLAYABLE;
    if (n == 0) {
        KV_TRACE(TRACE_APP, "music: nothing to play: the play list is empty");
        app_message(kTextPlayListEmpty);
        rc = APP_PLAY_LIST_EMPTY;
    } else if (!music_track_at(player, player->current_index)) {
        KV_TRACE(TRACE_APP, "music: no track at %d of %d", player->current_index, n);
        rc = INVALID_ARGUMENT;
    }
    bool told = false;  // one box a request: the first track that failed
    for (int32_t attempt = 0; rc == APP_NOTHING_PLAYABLE && attempt < n; ++attempt) {
        MusicTrack* track = music_track_at(player, player->current_index);
        if (!track)
            break;
        int32_t opened = open_track(player, track);
        if (opened == 0) {
            track->present = 1;
            timer_on(player);
            player->state = MUSIC_STATE_PLAYING;
            repaint_play_button(player);
            return 0;
        }
        if (opened == VZ_WIN_FILE_NOT_FOUND)
            KV_TRACE(TRACE_APP, "music: %s is missing", track->path);
        else
            KV_TRACE(TRACE_APP, "music: %s cannot be played: %s", track->path, status_name(opened));
        if (!told)
            tell_not_playable(track, opened);
        told = true;
        if (!track_at_fault(opened)) {
            rc = opened;
            break;
        }
        if (track->present) {
            track->present = 0;
            ++player->missing_count;
        }
        player->previous_index = player->current_index;
        player->current_index = player->next_index;
        player->next_index =
            music_next_index(n, player->current_index, player->play_mode, &player->random_state);
    }
    // Nothing playable on a whole pass (or nothing at the index, or nothing can play): stopped.
    timer_off(player);
    player->state = MUSIC_STATE_STOPPED;
    repaint_all(player);
    return rc;
}

// Plays the entry at argument, or the next one (MUSIC_INDEX_NEXT): play_current's result;
// INVALID_ARGUMENT (traced) for an index outside a list with tracks.
int32_t play_index(MusicPlayer* player, int32_t argument)
{
    int32_t n = music_track_count(player);
    if (argument < MUSIC_INDEX_NEXT || (n > 0 && argument >= n)) {
        KV_TRACE(TRACE_APP, "music: no entry %d in a list of %d", argument, n);
        return INVALID_ARGUMENT;
    }
    player->previous_index = player->current_index;
    if (argument != MUSIC_INDEX_NEXT)
        player->next_index = argument;
    player->current_index = player->next_index;
    player->next_index =
        music_next_index(music_track_count(player), player->current_index, player->play_mode, &player->random_state);
    return play_current(player);
}

int32_t play_previous(MusicPlayer* player)
{
    player->next_index = player->current_index;
    player->current_index = player->previous_index;
    player->previous_index = music_previous_index(music_track_count(player), player->current_index,
                                                  player->play_mode, &player->random_state);
    return play_current(player);
}

// The media's result of a command (pause, resume, stop, volume), traced when it failed: the
// player's own state has changed already.
int32_t media_result(const char* command, int32_t rc)
{
    if (rc != 0)
        KV_TRACE(TRACE_APP, "music: the media player refused to %s: %d", command, rc);
    return rc;
}

int32_t stop(MusicPlayer* player)
{
    player->state = MUSIC_STATE_STOPPED;
    timer_off(player);
    int32_t rc = media_result("stop", ui_media_stop(media(player)));
    repaint_all(player);
    return rc;
}

int32_t change_volume(MusicPlayer* player, bool up)
{
    int32_t rc = up ? ui_media_volume_up(media(player)) : ui_media_volume_down(media(player));
    int32_t volume = ui_media_get_volume(media(player));
    if (volume >= 0)
        player->volume = volume;
    repaint_all(player);
    return media_result(up ? "turn up" : "turn down", rc);
}

// Plays a file, appended to the list unless there: 0 (also when it plays already), play_index's
// result; INVALID_ARGUMENT without a path, APP_PATH_TOO_LONG or OUT_OF_MEMORY (traced) when no
// track can be made of it.
int32_t play_file(MusicPlayer* player, const char* path)
{
    char normal[MUSIC_PATH_SIZE];
    if (!path)
        return INVALID_ARGUMENT;
    if (!normalised(path, normal)) {
        KV_TRACE(TRACE_APP, "music: %s is too long to play", path);
        return APP_PATH_TOO_LONG;
    }
    int32_t index = music_index_of(player, normal);
    if (index == MUSIC_NO_INDEX) {
        if (!music_add_track(player, normal)) {
            KV_TRACE(TRACE_APP, "music: no track can be made of %s", normal);
            return OUT_OF_MEMORY;
        }
        index = music_index_of(player, normal);
    }
    if (music_is_playing_index(player, index))
        return 0;
    return play_index(player, index);
}

}  // namespace

// ---- Index arithmetic and names -----------------------------------------------------------------

int32_t music_next_index(int32_t count, int32_t current, int32_t mode, uint32_t* random)
{
    if (count <= 0 || current < 0 || current > count - 1 || mode < 0 || mode > MUSIC_MODE_RANDOM)
        return MUSIC_NO_INDEX;
    if (mode != MUSIC_MODE_RANDOM)
        return (current + 1) % count;
    uint32_t x = random && *random ? *random : 2463534242u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (random)
        *random = x;
    return int32_t(x % uint32_t(count));
}

int32_t music_previous_index(int32_t count, int32_t current, int32_t mode, uint32_t* random)
{
    if (count <= 0 || current < 0 || current > count - 1 || mode < 0 || mode > MUSIC_MODE_RANDOM)
        return MUSIC_NO_INDEX;
    if (mode != MUSIC_MODE_RANDOM)
        return (current + count - 1) % count;
    return music_next_index(count, current, mode, random);
}

void music_display_name(const char* path, char* out, size_t size)
{
    if (!out || size == 0)
        return;
    out[0] = '\0';
    if (!path)
        return;
    const char* name = std::strrchr(path, '\\');
    name = name ? name + 1 : path;
    size_t n = 0;
    while (name[n] && name[n] != '.' && n + 1 < size) {
        out[n] = name[n];
        ++n;
    }
    out[n] = '\0';
}

void music_format_time(int64_t microseconds, char* out, size_t size)
{
    app_format_clock(microseconds > 0 ? uint64_t(microseconds) / 1000000 : 0, out, size);
}

void music_key_of(const char* path, uint8_t key[MUSIC_KEY_SIZE])
{
    Md5Context ctx;
    md5_init(&ctx);
    md5_update(&ctx, path, std::strlen(path));
    md5_final(&ctx, key);
}

bool music_portrait(Size screen)
{
    return screen.height >= screen.width;
}

// ---- The core -----------------------------------------------------------------------------------

void music_core_init(MusicPlayer* player)
{
    ui_set_init(&player->tracks, compare_tracks);
    ui_list_init(&player->play_list);
    player->play_mode = MUSIC_MODE_LOOP;
    player->state = MUSIC_STATE_STOPPED;
    player->end_callback = music_on_end;
    player->current_index = MUSIC_NO_INDEX;
    player->random_state = 0x9e3779b9u ^ uint32_t(reinterpret_cast<uintptr_t>(player));
    player->widget.handle = ui_media_create(player, music_on_end);
    ui_media_report_volume(player->widget.handle, on_volume);
    recompute_neighbours(player);
}

void music_core_free(MusicPlayer* player)
{
    ui_media_destroy(player->widget.handle);
    player->widget.handle = nullptr;
    for (SetNode* n = set_first(&player->tracks); n != set_end(&player->tracks); n = set_next(&player->tracks, n))
        ui_pool_free(n->data);
    set_clear(&player->tracks);
    list_clear(&player->play_list);
}

int32_t player_command(MusicPlayer* player, int32_t command, intptr_t argument)
{
    if (!player)
        return INVALID_ARGUMENT;
    switch (command) {
    case MUSIC_CMD_PLAY_FILE: return play_file(player, reinterpret_cast<const char*>(argument));
    case MUSIC_CMD_STOP: return stop(player);
    case MUSIC_CMD_PAUSE: {
        player->state = MUSIC_STATE_PAUSED;
        timer_off(player);
        int32_t rc = media_result("pause", ui_media_pause(media(player)));
        repaint_play_button(player);
        return rc;
    }
    case MUSIC_CMD_RESUME: {
        player->state = MUSIC_STATE_PLAYING;
        timer_on(player);
        int32_t rc = media_result("resume", ui_media_resume(media(player)));
        repaint_play_button(player);
        return rc;
    }
    case MUSIC_CMD_PLAY_INDEX: return play_index(player, int32_t(argument));
    case MUSIC_CMD_PREVIOUS: return play_previous(player);
    case MUSIC_CMD_VOLUME_UP: return change_volume(player, true);
    case MUSIC_CMD_VOLUME_DOWN: return change_volume(player, false);
    default:
        KV_TRACE(TRACE_APP, "music: no command %d", command);
        return INVALID_ARGUMENT;
    }
}

MusicTrack* music_add_track(MusicPlayer* player, const char* path)
{
    char normal[MUSIC_PATH_SIZE];
    if (!player || !path || !normalised(path, normal))
        return nullptr;
    MusicTrack* track = find_track(player, normal);
    bool made = false;
    if (!track) {
        track = tk_pool_new<MusicTrack>();
        if (!track)
            return nullptr;
        music_key_of(normal, track->key);
        std::memcpy(track->path, normal, std::strlen(normal) + 1);
        if (set_insert(&player->tracks, track) != 0) {
            ui_pool_free(track);
            return nullptr;
        }
        made = true;
    }
    bool was_empty = music_track_count(player) == 0;
    if (list_push_back(&player->play_list, track) != 0) {
        if (made) {
            (void)set_erase_key(&player->tracks, track);
            ui_pool_free(track);
        }
        return nullptr;
    }
    track->present = 1;
    ++track->count;
    if (was_empty)
        player->current_index = 0;
    recompute_neighbours(player);
    return track;
}

int32_t music_remove_track(MusicPlayer* player, const char* path, int32_t removed_index)
{
    char normal[MUSIC_PATH_SIZE];
    if (!player || !path)
        return INVALID_ARGUMENT;
    if (!normalised(path, normal))
        return APP_PATH_TOO_LONG;
    MusicTrack* track = find_track(player, normal);
    if (!track)
        return APP_TRACK_UNKNOWN;
    int32_t index = removed_index;
    ListNode* node = node_at(player, index);
    if (!node || node->data != track) {
        index = music_index_of(player, normal);
        node = node_at(player, index);
    }
    if (!node)
        return APP_TRACK_UNKNOWN;
    (void)list_erase(&player->play_list, node);
    if (--track->count <= 0) {
        (void)set_erase_key(&player->tracks, track);
        ui_pool_free(track);
    }
    int32_t n = music_track_count(player);
    if (player->current_index >= index)
        player->current_index = n > 0 ? (n + player->current_index - 1) % n : MUSIC_NO_INDEX;
    recompute_neighbours(player);
    return 0;
}

int32_t music_rename_track(MusicPlayer* player, const char* old_path, const char* new_path)
{
    char old_normal[MUSIC_PATH_SIZE];
    char new_normal[MUSIC_PATH_SIZE];
    if (!player || !old_path || !new_path)
        return INVALID_ARGUMENT;
    if (!normalised(old_path, old_normal) || !normalised(new_path, new_normal))
        return APP_PATH_TOO_LONG;
    MusicTrack* track = music_track_count(player) > 0 ? find_track(player, old_normal) : nullptr;
    if (!track)
        return APP_TRACK_UNKNOWN;
    // A set insert can be refused even right after an erase freed a node: the node goes back to
    // the UI side's slab or pool, which other threads take from too, or to the heap. So the node
    // under the new key is had before anything changes: that of a track filed there already
    // (whose entries then take this record), else a new one for a stand-in with the new key, the
    // only step that can fail, which leaves the track under its old path. Erasing the old key
    // then takes no memory, and the node passes to the track, whose key is the stand-in's now.
    MusicTrack stand_in{};
    music_key_of(new_normal, stand_in.key);
    void* found = nullptr;
    set_find(&player->tracks, &stand_in, &found);
    auto* other = static_cast<MusicTrack*>(found);
    if (other == track)
        return 0;
    if (!other) {
        if (int32_t rc = set_insert(&player->tracks, &stand_in); rc != 0) {
            KV_TRACE(TRACE_APP, "music: %s keeps its path, %s cannot be filed: %d", old_normal,
                     new_normal, rc);
            return rc;
        }
    }
    int32_t erased = set_erase_key(&player->tracks, track);
    assert(erased == 0);  // the track was found under its key above
    (void)erased;
    SetNode* node = nullptr;
    set_find_node(&player->tracks, &stand_in, &node);
    assert(node != set_end(&player->tracks));  // the stand-in's or the other track's node
    std::memcpy(track->key, stand_in.key, MUSIC_KEY_SIZE);
    std::memcpy(track->path, new_normal, std::strlen(new_normal) + 1);
    node->data = track;
    if (other) {
        for (ListNode* n = list_first(&player->play_list); n != list_end(&player->play_list); n = n->next)
            if (n->data == other)
                n->data = track;
        track->count += other->count;
        ui_pool_free(other);
    }
    return 0;
}

void music_set_mode(MusicPlayer* player, int32_t mode)
{
    if (!player || mode < MUSIC_MODE_REPEAT_ONE || mode > MUSIC_MODE_RANDOM)
        return;
    player->play_mode = mode;
    recompute_neighbours(player);
    repaint_all(player);
}

int32_t music_get_state(const MusicPlayer* player)
{
    return player ? player->state : MUSIC_STATE_STOPPED;
}

int32_t music_track_count(const MusicPlayer* player)
{
    return player ? int32_t(list_size(&player->play_list)) : 0;
}

MusicTrack* music_track_at(MusicPlayer* player, int32_t index)
{
    ListNode* node = player ? node_at(player, index) : nullptr;
    return node ? static_cast<MusicTrack*>(node->data) : nullptr;
}

int32_t music_index_of(MusicPlayer* player, const char* path)
{
    char normal[MUSIC_PATH_SIZE];
    if (!player || !path || !normalised(path, normal))
        return MUSIC_NO_INDEX;
    MusicTrack* track = find_track(player, normal);
    if (!track)
        return MUSIC_NO_INDEX;
    int32_t i = 0;
    for (ListNode* n = list_first(&player->play_list); n != list_end(&player->play_list); n = n->next, ++i)
        if (n->data == track)
            return i;
    return MUSIC_NO_INDEX;
}

bool music_is_playing_index(const MusicPlayer* player, int32_t index)
{
    return player && player->state == MUSIC_STATE_PLAYING && player->current_index == index;
}

void music_reset_position(MusicPlayer* player)
{
    if (!player || player->previous_index != 0 || player->current_index != 0 || player->next_index != 0)
        return;
    player->previous_index = 0;
    player->current_index = 0;
    player->next_index = music_next_index(music_track_count(player), 0, player->play_mode, &player->random_state);
}

void music_on_end(void* user, int32_t code)
{
    auto* player = static_cast<MusicPlayer*>(user);
    if (!player || code != 0 || player->state != MUSIC_STATE_PLAYING)
        return;
    // What fails here has said why (play_current's box, media_result's trace).
    switch (player->play_mode) {
    case MUSIC_MODE_REPEAT_ONE:
        (void)stop(player);
        (void)play_current(player);
        break;
    case MUSIC_MODE_IN_ORDER:
        if (player->current_index == music_track_count(player) - 1)
            (void)stop(player);
        else
            (void)play_index(player, MUSIC_INDEX_NEXT);
        break;
    default:
        (void)play_index(player, MUSIC_INDEX_NEXT);
        break;
    }
    repaint_all(player);
}

