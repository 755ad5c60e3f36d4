// The sound library (SDL2_mixer), loaded at its first use rather than linked. Linked, it and the
// libraries only it pulls in (16 of the program's 76: the MIDI synthesiser with glib and JACK,
// tracker, Opus and Vorbis files) were loaded and relocated before main on every start, although
// only the completion chime and the music player need them; the first frame waited for them.
//
// host_sound_library loads it with dlopen on its first call and binds every slot below by name.
// A library that cannot be opened, or that lacks one of the calls, is a sound-less program, not
// a failed one: the first call traces why (module ui) and keeps the words for
// host_sound_failure, and every call answers null; the callers then play nothing and say so.
// Once loaded the library stays for the life of the process: the mixer's threads and its end
// hook may still run when the sound device closes. UI thread (the mixer's own threads call no
// slot).
#pragma once

#include <SDL_mixer.h>

// One slot per SDL2_mixer call the program makes, each the library's function of that name.
struct SoundLibrary {
    decltype(&Mix_OpenAudio) open_audio;                 // Mix_OpenAudio: the device, once
    decltype(&Mix_CloseAudio) close_audio;               // Mix_CloseAudio
    decltype(&Mix_LoadWAV) load_wav;                     // Mix_LoadWAV: a chunk from a file
    decltype(&Mix_FreeChunk) free_chunk;                 // Mix_FreeChunk
    decltype(&Mix_PlayChannel) play_channel;             // Mix_PlayChannel: a chunk, once
    decltype(&Mix_HaltChannel) halt_channel;             // Mix_HaltChannel
    decltype(&Mix_Playing) playing;                      // Mix_Playing: channels playing
    decltype(&Mix_LoadMUS) load_music;                   // Mix_LoadMUS: music from a file
    decltype(&Mix_FreeMusic) free_music;                 // Mix_FreeMusic
    decltype(&Mix_PlayMusic) play_music;                 // Mix_PlayMusic
    decltype(&Mix_HaltMusic) halt_music;                 // Mix_HaltMusic
    decltype(&Mix_PauseMusic) pause_music;               // Mix_PauseMusic
    decltype(&Mix_ResumeMusic) resume_music;             // Mix_ResumeMusic
    decltype(&Mix_PausedMusic) paused_music;             // Mix_PausedMusic
    decltype(&Mix_PlayingMusic) playing_music;           // Mix_PlayingMusic
    decltype(&Mix_VolumeMusic) volume_music;             // Mix_VolumeMusic
    decltype(&Mix_HookMusicFinished) hook_music_finished;  // Mix_HookMusicFinished
    decltype(&Mix_GetMusicPosition) music_position;      // Mix_GetMusicPosition: seconds
    decltype(&Mix_MusicDuration) music_duration;         // Mix_MusicDuration: seconds
    decltype(&Mix_HasMusicDecoder) has_music_decoder;    // Mix_HasMusicDecoder: "MP3", "OGG", ...
};

// The library's file as dlopen is given it by default (its run-time name, found as the linker
// would find it).
inline constexpr char HOST_SOUND_LIBRARY_FILE[] = "libSDL2_mixer-2.0.so.0";

// The library, loaded on the first call; null when it cannot be had (the cause traced at the
// first call and kept).
const SoundLibrary* host_sound_library();
// Why the library cannot be had ("" while it can, or before the first call).
const char* host_sound_failure();
// Tests: the file dlopen is given (null: HOST_SOUND_LIBRARY_FILE), the next call trying again.
// False when the library is already loaded: it stays, and the name is not taken.
bool host_sound_use_file(const char* file);
