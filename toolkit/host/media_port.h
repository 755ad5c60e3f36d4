// The toolkit's media calls: the music player widget drives the application's media player
// through them. The application installs its player's operations at start-up (ui_media_set_ops);
// each call forwards one to one and turns the player's floating-point times into whole
// microseconds. Without operations, or without a player, every call answers as the player does
// without one: -1 (null for the creation, nothing for the void calls). UI thread.
#pragma once

#include <cstdint>

// Called with (user data of the creation, 0) when the media has played to its end.
using MediaEndCallback = void (*)(void* user, int32_t code);
// Called with (user data of the creation, volume, maximum).
using MediaVolumeCallback = void (*)(void* user, int32_t volume, int32_t maximum);

struct MediaOps {
    void* (*create)(void* user, MediaEndCallback end);  // a player, or null
    void (*destroy)(void* player);
    int32_t (*open)(void* player, const char* path);     // playing starts; 0 or the player's code
    int32_t (*pause)(void* player);                      // the player's code when not playing
    int32_t (*resume)(void* player);
    int32_t (*stop)(void* player);
    int32_t (*volume_up)(void* player);                  // 0; 1 when the volume cannot change
    int32_t (*volume_down)(void* player);
    int32_t (*get_volume)(void* player);                 // 0 to 100
    void (*report_volume)(void* player, MediaVolumeCallback callback);
    double (*position)(void* player);                    // microseconds; -1.0 without a player
    double (*duration)(void* player);                    // microseconds; -1.0 without a player
};

// Installs the operations (kept by pointer; null: none).
void ui_media_set_ops(const MediaOps* ops);

void* ui_media_create(void* user, MediaEndCallback end);
void ui_media_destroy(void* player);
[[nodiscard]] int32_t ui_media_open(void* player, const char* path);
[[nodiscard]] int32_t ui_media_pause(void* player);
[[nodiscard]] int32_t ui_media_resume(void* player);
[[nodiscard]] int32_t ui_media_stop(void* player);
[[nodiscard]] int32_t ui_media_volume_up(void* player);
[[nodiscard]] int32_t ui_media_volume_down(void* player);
[[nodiscard]] int32_t ui_media_get_volume(void* player);
void ui_media_report_volume(void* player, MediaVolumeCallback callback);
// Microseconds, truncated towards zero; -1 without operations or player.
[[nodiscard]] int64_t ui_media_get_position(void* player);
[[nodiscard]] int64_t ui_media_get_duration(void* player);
