// The music player widget (type 276) that fills the player window: the play list of downloaded
// music files, played one after another through the media player (app/player/media_player.h,
// reached through the toolkit's ui_media_* calls), with the previous, current and next track
// names (each track once), a progress bar with the elapsed and total time below its right end
// ("0:01:05 / 0:03:20"), a volume bar and three buttons.
//
// Tracks: every path ever added has one MusicTrack, filed in a set under the MD5 digest of its
// path bytes; the play list holds the tracks in play order, a track as often as it was added
// (its count). Indexes are positions in the play list (MUSIC_NO_INDEX when none):
//   next:     modes 0, 1, 2: (c + 1) mod n; mode 3: a random index;
//   previous: modes 0, 1, 2: (c + n - 1) mod n; mode 3: a random index;
// MUSIC_NO_INDEX when n = 0, c = MUSIC_NO_INDEX, c > n - 1, or the mode is outside 0..3.
//
// Playing a track whose file is missing, of a format the media player cannot read, or damaged
// marks it not present (counted once in missing_count; its play-list row turns red), says so in a
// box ("无法播放:" with the name and the cause, once a request) and goes on to the next one; one
// request tries each place of the list at most once, so a list whose files are all gone stops
// (stopped state, APP_NOTHING_PLAYABLE) instead of going round for ever. A cause that is no
// track's own (no sound device) is said in the box and stops the request at once, marking no
// track: every file would fail the same way. Play on an empty list says so in a box too
// (APP_PLAY_LIST_EMPTY): the user asked for music. Other failures are traced where they happen.
//
// The core (tracks, list, indexes, commands, the end of a track) works on a record without a
// widget too (music_core_init): repaints and the refresh timer then only change the fields.
// UI thread.
#pragma once

#include "app/app_status.h"
#include "app/window/layout.h"

#include "toolkit/host/media_port.h"
#include "toolkit/image/image.h"
#include "toolkit/text/font.h"
#include "toolkit/widget/widget.h"

#include "base/containers/list.h"
#include "base/containers/set.h"

#include <cstddef>
#include <cstdint>

inline constexpr int32_t MUSIC_STATE_PLAYING = 0;
inline constexpr int32_t MUSIC_STATE_STOPPED = 1;
inline constexpr int32_t MUSIC_STATE_PAUSED = 2;

inline constexpr int32_t MUSIC_MODE_REPEAT_ONE = 0;
inline constexpr int32_t MUSIC_MODE_IN_ORDER = 1;
inline constexpr int32_t MUSIC_MODE_LOOP = 2;
inline constexpr int32_t MUSIC_MODE_RANDOM = 3;

// An index that names no entry of the play list.
inline constexpr int32_t MUSIC_NO_INDEX = -1;

inline constexpr int32_t MUSIC_CMD_PLAY_FILE = 0;    // argument: the path (const char*)
inline constexpr int32_t MUSIC_CMD_STOP = 1;
inline constexpr int32_t MUSIC_CMD_PAUSE = 2;
inline constexpr int32_t MUSIC_CMD_RESUME = 3;
inline constexpr int32_t MUSIC_CMD_PLAY_INDEX = 4;   // argument: an index, or MUSIC_INDEX_NEXT
inline constexpr int32_t MUSIC_INDEX_NEXT = -1;      // MUSIC_CMD_PLAY_INDEX: the next entry
inline constexpr int32_t MUSIC_CMD_PREVIOUS = 5;
inline constexpr int32_t MUSIC_CMD_VOLUME_UP = 6;
inline constexpr int32_t MUSIC_CMD_VOLUME_DOWN = 7;

// Messages on the player: volume up and down (keys up and down).
inline constexpr int32_t MUSIC_MSG_VOLUME_UP = 535;
inline constexpr int32_t MUSIC_MSG_VOLUME_DOWN = 536;
// The refresh timer's id and period.
inline constexpr int32_t MUSIC_TIMER_ID = 8192;
inline constexpr uint32_t MUSIC_TIMER_MS = 1000;

inline constexpr size_t MUSIC_PATH_SIZE = 256;
inline constexpr size_t MUSIC_KEY_SIZE = 16;

struct MusicTrack {
    uint8_t key[MUSIC_KEY_SIZE];  // MD5 of the path bytes
    char path[MUSIC_PATH_SIZE];   // GBK, '\' separators
    int32_t present;              // 1 when added, 0 once the file was found missing, unreadable or damaged
    int32_t count;                // how many times it stands in the play list
};

// The player's bitmaps (loaded while the player window is open).
struct MusicBitmaps {
    Image* play;
    Image* play_down;
    Image* pause;
    Image* pause_down;
    Image* next;
    Image* next_down;
    Image* previous;
    Image* previous_down;
    Image* speaker;
    Image* pane_left;
    Image* pane_middle;
    Image* pane_right;
    Image* volume_left;
    Image* volume_middle;
    Image* volume_right;
    Image* volume_fill;
    Image* volume_knob;
    Image* progress_knob;
    Image* track_left;
    Image* track_middle;
    Image* track_right;
    Image* fill_left;
    Image* fill_middle;
    Image* fill_right;
    Image* current_background;
    Image* border;
    Image* border_cross;
    Image* background;        // portrait JPEG
    Image* background_cross;  // landscape JPEG
};

struct MusicPlayer {
    Widget widget;              // type 276; handle: the media player
    Widget* previous_button;
    Widget* next_button;
    Widget* play_button;
    Set tracks;                 // MusicTrack*, by key
    int32_t previous_index;
    int32_t current_index;
    int32_t next_index;
    int32_t state;              // MUSIC_STATE_*
    int32_t volume;
    int32_t volume_max;
    int32_t refresh_timer_on;
    List play_list;             // MusicTrack*, in play order
    int32_t play_mode;          // MUSIC_MODE_*
    MediaEndCallback end_callback;
    int32_t missing_count;
    char* image_folder;         // heap copy
    // The widget's own: fonts and styles A and B, the layout slots and the current one, bitmaps.
    FontDesc* font_a_desc;
    FontDesc* font_b_desc;
    FontHandle* font_a;
    FontHandle* font_b;
    TextStyle* style_a;
    TextStyle* style_b;
    PlayerLayout slots[2];      // portrait, landscape
    const PlayerLayout* slot;
    int32_t landscape;
    int32_t screen_class;
    MusicBitmaps bitmaps;
    uint32_t random_state;
    int32_t attached;           // 1 when the widget head is a live widget
    bool (*file_exists)(const char* path);  // vz_check_file_exist; tests put their own
};

// The widget (see the header comment); null (traced) when memory is short, its parent does not
// take it or it refuses a handler. The end target of the media player is set to it.
MusicPlayer* music_player_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown, uint32_t style,
                                 int32_t screen_class, const char* image_folder, int32_t font_size_a,
                                 int32_t font_size_b);
MusicPlayer* music_player_of(Widget* widget);

// The core on a zeroed record without widget: empty set and list, mode 2, stopped, the media
// player created; music_core_free undoes it.
void music_core_init(MusicPlayer* player);
void music_core_free(MusicPlayer* player);

// Runs a command (MUSIC_CMD_*): 0, or the failure's code, told where it happened (a box for
// what the user asked that cannot play, the trace for the rest), so a caller has nothing left
// to say:
//   play a file, an index or the previous one: APP_PLAY_LIST_EMPTY, APP_NOTHING_PLAYABLE (both
//     in a box); INVALID_ARGUMENT for an index outside the list, APP_PATH_TOO_LONG or
//     OUT_OF_MEMORY for a file no track can be made of;
//   stop, pause, resume, volume: the media player's code when it refused (the state changes all
//     the same);
// INVALID_ARGUMENT without a player or for another command.
[[nodiscard]] int32_t player_command(MusicPlayer* player, int32_t command, intptr_t argument);
// Appends path to the play list (its track made when new); the track, or null (null arguments,
// a path of 256 bytes or more, memory short).
MusicTrack* music_add_track(MusicPlayer* player, const char* path);
// Removes the entry of path's track at removed_index (or, when that entry holds another track,
// its first entry) and moves the indexes; playback is not touched. 0; APP_TRACK_UNKNOWN when
// path is not in the list, APP_PATH_TOO_LONG for a path of 256 bytes or more, INVALID_ARGUMENT
// for a null argument.
[[nodiscard]] int32_t music_remove_track(MusicPlayer* player, const char* path, int32_t removed_index);
// Files the track of old_path under new_path (at most 255 bytes); when new_path has a track of
// its own already, the entries of that one take old_path's track (the other record is freed).
// 0; APP_TRACK_UNKNOWN when old_path is not in the list, APP_PATH_TOO_LONG for a longer path,
// INVALID_ARGUMENT for a null argument, OUT_OF_MEMORY (traced) when no room can be had to file
// it under new_path: the track then stays under old_path.
[[nodiscard]] int32_t music_rename_track(MusicPlayer* player, const char* old_path, const char* new_path);
// Sets the mode (0-3; others ignored) and repaints.
void music_set_mode(MusicPlayer* player, int32_t mode);
// MUSIC_STATE_*; stopped without a player.
int32_t music_get_state(const MusicPlayer* player);
int32_t music_track_count(const MusicPlayer* player);
MusicTrack* music_track_at(MusicPlayer* player, int32_t index);
// The first play-list index of path's track (after '/' -> '\'), MUSIC_NO_INDEX when none.
int32_t music_index_of(MusicPlayer* player, const char* path);
bool music_is_playing_index(const MusicPlayer* player, int32_t index);
// When previous, current and next are all 0: previous = current = 0, next after 0.
void music_reset_position(MusicPlayer* player);
// The media player's end-of-media handler (user: the player).
void music_on_end(void* user, int32_t code);

// Index arithmetic (random: the player's generator, for mode 3; may be null for other modes).
int32_t music_next_index(int32_t count, int32_t current, int32_t mode, uint32_t* random);
int32_t music_previous_index(int32_t count, int32_t current, int32_t mode, uint32_t* random);
// The display name of a path: after its last '\', cut at its first '.'.
void music_display_name(const char* path, char* out, size_t size);
// Microseconds as every time the user reads (app_format_clock: "0:01:05", "1:15:00"; 未知 from
// 100 hours on), a negative time as 0.
void music_format_time(int64_t microseconds, char* out, size_t size);
// The track key of a path.
void music_key_of(const char* path, uint8_t key[MUSIC_KEY_SIZE]);

// Bitmaps: loaded (and background and slot picked for the screen) each time the player window
// opens; freed when it closes.
void music_reload_skin(MusicPlayer* player, int32_t screen_class);
void music_free_bitmaps(MusicPlayer* player);
// Portrait when height >= width.
bool music_portrait(Size screen);
// Paints (the widget's paint callback).
void music_paint(Widget* widget, Image* canvas, const Rect* dirty);
