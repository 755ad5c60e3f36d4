// The system's services the pages and dialogs use, as thin wrappers: opening a file or web
// address with the desktop's opener, the completion sound, vibration, the clipboard, free disk
// space, the storage cards, the access points and modal text and number input. Texts handed in
// and out are GBK; paths are phone paths (base/file/path.h maps them). UI thread only.
//
// Linux forms: the opener is `xdg-open` started with posix_spawnp and an argument array (never a
// shell: names come from servers and torrents); the sound plays through SDL2_mixer, loaded at the
// first sound (toolkit/host/sound_library; without it nothing plays and each try says why); a desktop
// has no vibrator, so vibration is the window's urgency hint (recorded and traced); the clipboard is SDL's; free space
// comes from statvfs; the access points are those of the manager's connection manager.
#pragma once

#include "base/containers/list.h"

#include <cstddef>
#include <cstdint>

// One access point: its name (GBK, at most 64 characters, terminated), the name's length in
// bytes, and its index (-1 the built-in "系统默认", else the connection manager's order).
inline constexpr size_t APP_AP_NAME_CHARS = 64;
struct AccessPoint {
    char name[APP_AP_NAME_CHARS * 2 + 1];
    uint32_t name_length;
    int32_t index;
};

// The torrent file chooser: the toolkit's modal file browser over the device's folders (from the
// device root, opening in the first storage card's folder), listing folders and "*.torrent"
// files. 1 when a file was chosen and its phone path (GBK) fits buffer (capacity *length bytes
// with the terminator; *length becomes the path's length); a file the phone paths cannot name
// (outside the device root and the cards) is given by its Linux path (UTF-8, beginning with '/')
// for the caller to take in. Else 0 with the buffer and *length untouched (cancelled, or a path
// longer than the buffer).
[[nodiscard]] int32_t app_choose_torrent_file(char* buffer, size_t* length);

// Opens a file (phone path) or a web address with the desktop's opener. 0 when the opener
// started and accepted it (exit status 0, or still running after 2 s); APP_NO_OPENER when no
// program opens it (no opener on the system, or the opener found none: xdg-open's status 3 or 4);
// APP_OPEN_FAILED when the opener failed otherwise or the path cannot be mapped;
// INVALID_ARGUMENT for an empty text. Each failure traced.
[[nodiscard]] int32_t app_shell_open(const char* gbk_path_or_url);
// app_shell_open, and a box saying why when it fails (no program opens the file, or the opener
// failed): for what the user asked to open. app_shell_open's result.
int32_t app_open_for_user(const char* gbk_path_or_url);
// The maker's mobile site.
int32_t app_open_maker_site();
// The opener program (default "xdg-open", looked up in PATH); null restores the default.
void app_set_opener(const char* program);

// Opens the sound device once (SDL2_mixer at its default rate, stereo); the chime and the music
// player share it. Whether it is open: not without the sound library, which is traced with the
// library's cause ("sound: none can play: no sound library (...)").
bool app_audio_open();
// Plays a sound file (phone path, GBK) without waiting. 1 when it plays, else 0.
int32_t app_play_sound(const char* gbk_path);
// The completion chime of the resource folder. 0, or APP_PATH_TOO_LONG (traced) when its path
// does not fit.
[[nodiscard]] int32_t app_completion_sound();
// Closes the sound device (the shut-down; the music player is gone by then).
void app_sound_close();
// Vibration: a desktop has no vibrator; what it has for a program that wants to be noticed is the
// window's urgency hint (host_request_attention), cleared once the user acts on the window.
// Recorded (count and trace); 0.
int32_t app_vibrate();
uint32_t app_vibration_count();

// The clipboard's text in GBK into buffer (capacity *length bytes with the terminator; *length
// becomes the text's length). An empty clipboard or a text that does not convert leaves the
// buffer cleared and *length 0.
void app_clipboard_text(char* buffer, size_t* length);
// Bytes available to the caller on the volume of a phone path (GBK); 0 on failure.
uint64_t app_free_space(const char* gbk_path);
// Bytes of the whole volume; 0 on failure.
uint64_t app_total_space(const char* gbk_path);

// One text per storage card: "\<card>\KXDownload\  " (or "My Documents\KXDownload\  " for a
// card without name) followed by "<available>/<total>" of the card. A new UI-pool list of
// 256-byte texts (freed with app_free_text_list); null when memory runs out.
List* app_storage_folder_list();
int32_t app_free_text_list(List* list);

// The access-point list, rebuilt: "系统默认" (index -1) first, then the connection manager's
// destinations. Null when memory runs out.
List* app_access_point_list();
// The access point of an index (building the list when there is none); null when none has it.
const AccessPoint* app_find_access_point(int32_t index);
int32_t app_free_access_point_list();

// Modal input (the toolkit's input dialog): text up to 255 bytes into buffer (capacity *length),
// or a number of up to 8 digits into *out. The dialog's result; a number is stored only on a
// non-zero result.
int32_t app_input_text(char* buffer, int32_t* length, const char* prompt);
int32_t app_input_number(int32_t* out, const char* prompt);
