#include "app/player/media_player.h"

#include "app/shell/os_services.h"

#include "toolkit/host/sound_library.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/widget.h"

#include "base/file/file.h"
#include "base/file/path.h"
#include "base/trace/trace.h"
#include "platform/vz_errno.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

struct MediaPlayer {
    uint32_t id;             // carried by the end event
    Mix_Music* music;        // the open media; null when stopped
    int32_t volume;          // 0..100
    void* user;              // of the creation, for the callbacks
    MediaEndCallback end;
};

namespace {

constexpr int32_t kMixerMax = MIX_MAX_VOLUME;
constexpr double kMicroseconds = 1000000.0;

// The current player and the end target: written on the UI thread, read by the poster under the
// lock. armed is set while an open media may end on its own; the hook takes it (exchange), so it
// posts at most once per open. generation changes with every open, stop and destroy.
struct PlayerState {
    std::mutex mu;
    MediaPlayer* current = nullptr;
    Widget* target = nullptr;
    uint32_t next_id = 1;
    MediaEndPoster poster = nullptr;
    std::atomic<bool> armed{false};
    std::atomic<uint32_t> generation{0};
};
PlayerState g_player;

// 0; APP_NOT_OPEN without a target (no music player), OUT_OF_MEMORY without a message, or the
// toolkit's code of a failed post.
int32_t post_to_target(uint32_t id, uint32_t generation)
{
    std::lock_guard<std::mutex> lock(g_player.mu);
    if (!g_player.target)
        return APP_NOT_OPEN;
    UiMessage* msg =
        ui_msg_create(g_player.target, APP_MSG_MEDIA_END, player_pack_end(id, generation), nullptr);
    if (!msg)
        return OUT_OF_MEMORY;
    return ui_post_msg(msg);
}

// SDL2_mixer's hook: the audio thread (a natural end) or the halting thread. Posts only.
void on_music_finished()
{
    if (!g_player.armed.exchange(false))
        return;
    uint32_t id = 0;
    MediaEndPoster poster = post_to_target;
    {
        std::lock_guard<std::mutex> lock(g_player.mu);
        id = g_player.current ? g_player.current->id : 0;
        if (g_player.poster)
            poster = g_player.poster;
    }
    uint32_t generation = g_player.generation.load();
    if (!id)
        return;
    if (int32_t rc = poster(id, generation); rc != 0)
        KV_TRACE(TRACE_APP, "media: the end of player %u could not be posted: %d", id, rc);
}

// The sound library's calls while media is open: the open loaded it (it stays loaded).
const SoundLibrary& mixer()
{
    return *host_sound_library();
}

// Closes the open media without an end event.
void close_media(MediaPlayer* player)
{
    g_player.armed.store(false);
    g_player.generation.fetch_add(1);
    if (!player->music)
        return;
    mixer().halt_music();
    mixer().free_music(player->music);
    player->music = nullptr;
}

void apply_volume(const MediaPlayer* player)
{
    (void)mixer().volume_music(player->volume * kMixerMax / PLAYER_VOLUME_MAX);
}

// The volume reaches the mixer while media is open; an open applies it (the library is not
// loaded for a key pressed before anything played).
int32_t change_volume(MediaPlayer* player, int32_t delta)
{
    if (!player)
        return INVALID_ARGUMENT;
    player->volume = std::clamp(player->volume + delta, 0, PLAYER_VOLUME_MAX);
    if (player->music)
        apply_volume(player);
    return 0;
}

// Why a file that exists did not load: APP_MEDIA_DAMAGED when its first bytes are of a format
// the mixer has a decoder for (the file is damaged or cut short), else APP_MEDIA_UNPLAYABLE (a
// format the player cannot read).
int32_t load_failure(const std::string& linux_path)
{
    uint8_t head[PLAYER_HEAD_SIZE] = {};
    size_t got = 0;
    if (std::FILE* file = std::fopen(linux_path.c_str(), "rb")) {
        got = std::fread(head, 1, sizeof head, file);
        std::fclose(file);
    }
    const char* decoder = player_media_decoder(head, got);
    if (!decoder) {
        KV_TRACE(TRACE_APP, "media: %s is of no format the player reads", linux_path.c_str());
        return APP_MEDIA_UNPLAYABLE;
    }
    if (mixer().has_music_decoder(decoder) != SDL_TRUE) {
        KV_TRACE(TRACE_APP, "media: %s is %s, which the sound library does not decode", linux_path.c_str(), decoder);
        return APP_MEDIA_UNPLAYABLE;
    }
    KV_TRACE(TRACE_APP, "media: %s is %s that does not decode: damaged", linux_path.c_str(), decoder);
    return APP_MEDIA_DAMAGED;
}

// The toolkit's operations: casts to the player (each slot forwards to the call of its name).
void* op_create(void* user, MediaEndCallback end) { return player_create(nullptr, user, end); }
void op_destroy(void* p) { player_destroy(static_cast<MediaPlayer*>(p)); }
int32_t op_open(void* p, const char* path) { return player_open_url(static_cast<MediaPlayer*>(p), path); }
int32_t op_pause(void* p) { return player_pause(static_cast<MediaPlayer*>(p)); }
int32_t op_resume(void* p) { return player_play(static_cast<MediaPlayer*>(p)); }
int32_t op_stop(void* p) { return player_stop(static_cast<MediaPlayer*>(p)); }
int32_t op_volume_up(void* p) { return player_volume_up(static_cast<MediaPlayer*>(p)); }
int32_t op_volume_down(void* p) { return player_volume_down(static_cast<MediaPlayer*>(p)); }
int32_t op_get_volume(void* p) { return player_get_volume(static_cast<MediaPlayer*>(p)); }
void op_report_volume(void* p, MediaVolumeCallback cb) { player_report_volume(static_cast<MediaPlayer*>(p), cb); }
double op_position(void* p) { return player_get_position(static_cast<MediaPlayer*>(p)); }
double op_duration(void* p) { return player_get_duration(static_cast<MediaPlayer*>(p)); }

const MediaOps kOps = {
    op_create,         // create: player_create
    op_destroy,        // destroy: player_destroy
    op_open,           // open: player_open_url
    op_pause,          // pause: player_pause
    op_resume,         // resume: player_play
    op_stop,           // stop: player_stop
    op_volume_up,      // volume_up: player_volume_up
    op_volume_down,    // volume_down: player_volume_down
    op_get_volume,     // get_volume: player_get_volume
    op_report_volume,  // report_volume: player_report_volume
    op_position,       // position: player_get_position
    op_duration,       // duration: player_get_duration
};

}  // namespace

MediaPlayer* player_create(void*, void* user, MediaEndCallback end)
{
    auto* player = new (std::nothrow) MediaPlayer{};
    if (!player) {
        KV_TRACE(TRACE_APP, "media: no memory for a player");
        return nullptr;
    }
    player->user = user;
    player->end = end;
    player->volume = PLAYER_VOLUME_MAX;
    {
        std::lock_guard<std::mutex> lock(g_player.mu);
        player->id = g_player.next_id++;
        g_player.current = player;
    }
    g_player.armed.store(false);
    g_player.generation.fetch_add(1);
    return player;
}

void player_destroy(MediaPlayer* player)
{
    if (!player)
        return;
    close_media(player);
    {
        std::lock_guard<std::mutex> lock(g_player.mu);
        if (g_player.current == player)
            g_player.current = nullptr;
    }
    delete player;
}

int32_t player_open_url(MediaPlayer* player, const char* path)
{
    if (!player || !path)
        return INVALID_ARGUMENT;
    close_media(player);
    std::string linux_path;
    if (int32_t rc = vz_path_map(path, 0, &linux_path); rc != 0) {
        KV_TRACE(TRACE_APP, "media: %s names no file: %d", path, rc);
        return rc;
    }
    if (!vz_check_file_exist(path)) {
        KV_TRACE(TRACE_APP, "media: %s cannot be played: no such file", linux_path.c_str());
        return VZ_WIN_FILE_NOT_FOUND;
    }
    if (!app_audio_open()) {
        KV_TRACE(TRACE_APP, "media: %s cannot be played: no sound device", linux_path.c_str());
        return APP_NO_SOUND;
    }
    mixer().hook_music_finished(on_music_finished);
    Mix_Music* music = mixer().load_music(linux_path.c_str());
    if (!music) {
        KV_TRACE(TRACE_APP, "media: %s cannot be played: %s", linux_path.c_str(), Mix_GetError());
        return load_failure(linux_path);
    }
    player->music = music;
    apply_volume(player);
    g_player.generation.fetch_add(1);
    g_player.armed.store(true);
    if (mixer().play_music(music, 0) != 0) {
        KV_TRACE(TRACE_APP, "media: %s does not start: %s", linux_path.c_str(), Mix_GetError());
        close_media(player);
        return APP_MEDIA_DAMAGED;
    }
    return 0;
}

int32_t player_play_state(const MediaPlayer* player)
{
    if (!player || !player->music)
        return PLAYER_STATE_STOPPED;
    if (mixer().paused_music())
        return PLAYER_STATE_PAUSED;
    if (mixer().playing_music())
        return PLAYER_STATE_PLAYING;
    return PLAYER_STATE_ENDED;
}

int32_t player_pause(MediaPlayer* player)
{
    if (!player)
        return INVALID_ARGUMENT;
    if (player_play_state(player) != PLAYER_STATE_PLAYING)
        return APP_NOT_PLAYING;
    mixer().pause_music();
    return 0;
}

int32_t player_play(MediaPlayer* player)
{
    if (!player)
        return INVALID_ARGUMENT;
    if (player_play_state(player) == PLAYER_STATE_PAUSED)
        mixer().resume_music();
    return 0;
}

int32_t player_stop(MediaPlayer* player)
{
    if (!player)
        return INVALID_ARGUMENT;
    close_media(player);
    return 0;
}

int32_t player_volume_up(MediaPlayer* player)
{
    return change_volume(player, PLAYER_VOLUME_UP_STEP);
}

int32_t player_volume_down(MediaPlayer* player)
{
    return change_volume(player, -PLAYER_VOLUME_DOWN_STEP);
}

int32_t player_get_volume(MediaPlayer* player)
{
    return player ? player->volume : PLAYER_NONE;
}

void player_report_volume(MediaPlayer* player, MediaVolumeCallback callback)
{
    if (player && callback)
        callback(player->user, player->volume, PLAYER_VOLUME_MAX);
}

double player_get_position(MediaPlayer* player)
{
    if (!player)
        return PLAYER_NONE;
    if (!player->music)
        return 0.0;
    double seconds = mixer().music_position(player->music);
    return seconds > 0.0 ? seconds * kMicroseconds : 0.0;
}

double player_get_duration(MediaPlayer* player)
{
    if (!player)
        return PLAYER_NONE;
    if (!player->music)
        return 0.0;
    double seconds = mixer().music_duration(player->music);
    return seconds > 0.0 ? seconds * kMicroseconds : 0.0;
}

double player_noop(MediaPlayer* player)
{
    return player ? 0.0 : PLAYER_NONE;
}

uint32_t player_id(const MediaPlayer* player)
{
    return player ? player->id : 0;
}

void player_deliver_end(uint32_t id, uint32_t generation)
{
    MediaPlayer* player = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_player.mu);
        if (g_player.current && g_player.current->id == id)
            player = g_player.current;
    }
    if (!player || generation != g_player.generation.load())
        return;
    if (player->end)
        player->end(player->user, 0);
}

void player_set_poster(MediaEndPoster poster)
{
    std::lock_guard<std::mutex> lock(g_player.mu);
    g_player.poster = poster;
}

void player_set_end_target(Widget* target)
{
    std::lock_guard<std::mutex> lock(g_player.mu);
    g_player.target = target;
}

uintptr_t player_pack_end(uint32_t id, uint32_t generation)
{
    return (uintptr_t(id) << 32) | generation;
}

void player_unpack_end(uintptr_t packed, uint32_t* id, uint32_t* generation)
{
    *id = uint32_t(packed >> 32);
    *generation = uint32_t(packed & 0xffffffffu);
}

const char* player_media_decoder(const uint8_t* head, size_t size)
{
    auto at = [&](size_t offset, const char* magic) {
        size_t n = std::strlen(magic);
        return size >= offset + n && std::memcmp(head + offset, magic, n) == 0;
    };
    if (at(0, "ID3"))
        return "MP3";
    // An MPEG audio frame: 11 bits of sync, then a version and a layer other than the reserved 0
    // (layer 0 with the sync is an AAC stream's ADTS header, which no decoder here reads).
    if (size >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0 && (head[1] & 0x06) != 0 &&
        (head[1] & 0x18) != 0x08)
        return "MP3";
    if (at(0, "OggS"))
        return at(28, "OpusHead") ? "OPUS" : "OGG";
    if (at(0, "RIFF") && at(8, "WAVE"))
        return "WAVE";
    if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC")))
        return "WAVE";  // the mixer's WAVE decoder reads AIFF too
    if (at(0, "fLaC"))
        return "FLAC";
    if (at(0, "MThd"))
        return "MIDI";
    return nullptr;
}

const MediaOps* player_media_ops()
{
    return &kOps;
}
