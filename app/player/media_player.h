// The media player: one object that plays one music file at a time through SDL2_mixer, with the
// plain calls the music player widget drives (through the toolkit's ui_media_* calls, installed
// by player_install_media_ops) and the end-of-media event.
//
// Play states (player_play_state): PLAYER_STATE_STOPPED when nothing is open (at creation, after
// a stop, after an open that failed), PLAYER_STATE_PAUSED, PLAYER_STATE_PLAYING, and
// PLAYER_STATE_ENDED once the open media played to its end.
//
// The end event. SDL2_mixer calls its "music finished" hook on its audio thread (and on the
// calling thread inside a halt). The hook touches nothing of the player: when the media was
// playing to its end it only hands (player id, generation) to the poster, which carries them to
// the UI thread; there player_deliver_end calls the end callback with (user data, 0). Every open,
// stop and destroy starts a new generation and disarms the hook first, so a commanded stop never
// raises the event, an end that was on its way when the user stopped or opened another file is
// dropped on arrival, and one natural end gives exactly one event.
//
// The default poster posts APP_MSG_MEDIA_END to the end target widget (player_set_end_target;
// the music player sets itself) with the pair packed by player_pack_end; the target's handler
// calls player_deliver_end. A message to a widget destroyed meanwhile is dropped by the toolkit.
//
// A failed open names its cause, so that the music player says the right one and blames only
// the track at fault: a file that is missing (VZ_WIN_FILE_NOT_FOUND), no sound device
// (APP_NO_SOUND: nothing can play, whatever the file), a file whose first bytes are of no format
// the mixer has a decoder for (APP_MEDIA_UNPLAYABLE: WMA, AAC, APE, MMF among the music kinds),
// and one of such a format that does not load or start all the same (APP_MEDIA_DAMAGED: cut
// short or damaged). The sound device is opened on the first open of a file that exists (shared
// with the completion chime, app_audio_open), which loads the sound library: without it, or
// without a device, the open fails with APP_NO_SOUND and traces why. Every failure is traced where it
// happens, with the path. One player at a time (a second creation replaces the first as the
// target of the end event); UI thread, except for the hook and the poster.
//
// The calls that act return a status; the value queries (volume, position, duration) answer
// PLAYER_NONE without a player, as the toolkit's media calls do without operations.
#pragma once

#include "app/app_common.h"
#include "app/app_status.h"

#include "toolkit/host/media_port.h"

#include <cstddef>
#include <cstdint>

struct Widget;
struct MediaPlayer;

inline constexpr int32_t PLAYER_STATE_STOPPED = 1;
inline constexpr int32_t PLAYER_STATE_PAUSED = 2;
inline constexpr int32_t PLAYER_STATE_PLAYING = 3;
inline constexpr int32_t PLAYER_STATE_ENDED = 8;
// Volume steps and the range.
inline constexpr int32_t PLAYER_VOLUME_UP_STEP = 11;
inline constexpr int32_t PLAYER_VOLUME_DOWN_STEP = 9;
inline constexpr int32_t PLAYER_VOLUME_MAX = 100;
// What a value query answers without a player.
inline constexpr int32_t PLAYER_NONE = -1;
// The bytes of a file's start that tell its format (player_media_decoder).
inline constexpr size_t PLAYER_HEAD_SIZE = 36;

// Carries an end from the hook's thread to the UI thread; any thread. 0 when it was posted, else
// the failure's code (the hook traces it).
using MediaEndPoster = int32_t (*)(uint32_t player_id, uint32_t generation);

// A player (nothing is open; volume as the mixer has it), or null when memory is short. The
// first argument is not read. The end callback and its user data are kept for the end event.
MediaPlayer* player_create(void* unused, void* user, MediaEndCallback end);
// Stops and frees; null is ignored.
void player_destroy(MediaPlayer* player);
// Opens a phone path (GBK, '\' separators) and starts playing it from the start: 0;
// INVALID_ARGUMENT without a player or path, the path's code (vz_path_map) for a path that names
// no file, VZ_WIN_FILE_NOT_FOUND for a file that is missing, APP_NO_SOUND without a sound device,
// APP_MEDIA_UNPLAYABLE for a format the player cannot read, APP_MEDIA_DAMAGED for a file of a
// format it reads that does not decode or start (the player is then stopped; each traced with
// the path).
[[nodiscard]] int32_t player_open_url(MediaPlayer* player, const char* path);
// Pauses while playing: 0; APP_NOT_PLAYING in any other state, INVALID_ARGUMENT without a
// player.
[[nodiscard]] int32_t player_pause(MediaPlayer* player);
// Resumes while paused (nothing in other states): 0; INVALID_ARGUMENT without a player.
[[nodiscard]] int32_t player_play(MediaPlayer* player);
// Stops unless stopped (the media is closed, no end event follows): 0; INVALID_ARGUMENT without a
// player.
[[nodiscard]] int32_t player_stop(MediaPlayer* player);
// Volume + 11 (at most 100) or - 9 (at least 0): 0; INVALID_ARGUMENT without a player.
[[nodiscard]] int32_t player_volume_up(MediaPlayer* player);
[[nodiscard]] int32_t player_volume_down(MediaPlayer* player);
// 0 to 100; PLAYER_NONE without a player.
int32_t player_get_volume(MediaPlayer* player);
// callback(user data of the creation, volume, 100); nothing without a player or callback.
void player_report_volume(MediaPlayer* player, MediaVolumeCallback callback);
// The position and the duration of the open media in microseconds (0 when unknown or nothing is
// open); PLAYER_NONE without a player.
double player_get_position(MediaPlayer* player);
double player_get_duration(MediaPlayer* player);
// 0.0, or PLAYER_NONE without a player.
double player_noop(MediaPlayer* player);
// PLAYER_STATE_*; PLAYER_STATE_STOPPED without a player (nothing is open).
int32_t player_play_state(const MediaPlayer* player);
// The player's id (carried by the end event), 0 for null.
uint32_t player_id(const MediaPlayer* player);

// UI thread: the end (player id, generation) arrived. Calls the end callback with (user, 0) when
// that player is still the current one and nothing was opened or stopped since; else nothing.
void player_deliver_end(uint32_t player_id, uint32_t generation);
// The poster (null: the default one) and the default poster's target widget (null: none; the
// end is then dropped).
void player_set_poster(MediaEndPoster poster);
void player_set_end_target(Widget* target);
uintptr_t player_pack_end(uint32_t player_id, uint32_t generation);
void player_unpack_end(uintptr_t packed, uint32_t* player_id, uint32_t* generation);

// The operations of the toolkit's media calls (ui_media_set_ops) over these functions.
const MediaOps* player_media_ops();
// The name of the mixer's decoder (as Mix_HasMusicDecoder knows it: "MP3", "OGG", "OPUS",
// "WAVE", "FLAC", "MIDI") for a file whose first size bytes are head, or null for a format none
// of them reads (WMA, AAC, APE, MMF among the music kinds). Any thread.
const char* player_media_decoder(const uint8_t* head, size_t size);
