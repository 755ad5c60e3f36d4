/*
 * Keeps the outcome of one load attempt in two flags, a slot table and a failure text, with one
 * mutex held around each access. A lookup makes the attempt if none was made, and later lookups
 * answer from the stored outcome, so a failed load is not repeated on each call. Naming another
 * file clears the attempt flag and the text, which opens the way to a new attempt, but is refused
 * after a success.
 */
#include "toolkit/host/sound_library.h"

#include "base/trace/trace.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace {

// Guards everything below: the first call may come from a test's thread as well.
std::mutex g_mu;
std::string g_file = HOST_SOUND_LIBRARY_FILE;
// True with g_loaded false means a failed attempt: lookups then answer null without another
// dlopen.
bool g_tried = false;
bool g_loaded = false;
// Callers keep a pointer to this table after the mutex is released, so it is written once, before
// g_loaded is set, and not touched again.
SoundLibrary g_library{};
std::string g_failure;

// One slot from the library by its name; false (with the cause) when the library lacks it.
template <typename Call>
bool bind(void* handle, const char* name, Call* slot, std::string* failure)
{
    void* symbol = dlsym(handle, name);
    if (!symbol) {
        *failure = "it has no " + std::string(name);
        return false;
    }
    *slot = reinterpret_cast<Call>(symbol);
    return true;
}

bool bind_all(void* handle, SoundLibrary* l, std::string* failure)
{
    // The chain stops at the first missing symbol, so failure names that one and the slots after
    // it stay null.
    return bind(handle, "Mix_OpenAudio", &l->open_audio, failure) &&
           bind(handle, "Mix_CloseAudio", &l->close_audio, failure) &&
           bind(handle, "Mix_LoadWAV", &l->load_wav, failure) &&
           bind(handle, "Mix_FreeChunk", &l->free_chunk, failure) &&
           bind(handle, "Mix_PlayChannel", &l->play_channel, failure) &&
           bind(handle, "Mix_HaltChannel", &l->halt_channel, failure) &&
           bind(handle, "Mix_Playing", &l->playing, failure) &&
           bind(handle, "Mix_LoadMUS", &l->load_music, failure) &&
           bind(handle, "Mix_FreeMusic", &l->free_music, failure) &&
           bind(handle, "Mix_PlayMusic", &l->play_music, failure) &&
           bind(handle, "Mix_HaltMusic", &l->halt_music, failure) &&
           bind(handle, "Mix_PauseMusic", &l->pause_music, failure) &&
           bind(handle, "Mix_ResumeMusic", &l->resume_music, failure) &&
           bind(handle, "Mix_PausedMusic", &l->paused_music, failure) &&
           bind(handle, "Mix_PlayingMusic", &l->playing_music, failure) &&
           bind(handle, "Mix_VolumeMusic", &l->volume_music, failure) &&
           bind(handle, "Mix_HookMusicFinished", &l->hook_music_finished, failure) &&
           bind(handle, "Mix_GetMusicPosition", &l->music_position, failure) &&
           bind(handle, "Mix_MusicDuration", &l->music_duration, failure) &&
           bind(handle, "Mix_HasMusicDecoder", &l->has_music_decoder, failure);
}

// Runs with g_mu already held by host_sound_library; locking it again here could deadlock, as
// std::mutex is not recursive.
void load_locked()
{
    g_tried = true;
    // RTLD_NOW makes an unresolved function fail here rather than at a later call; RTLD_LOCAL
    // keeps the library's symbols from serving libraries loaded afterwards.
    void* handle = dlopen(g_file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror clears its message as it returns it, so it is read once and copied.
        const char* why = dlerror();
        g_failure = why ? why : "dlopen refused it";
        KV_TRACE(TRACE_UI, "sound: the sound library %s cannot be loaded: %s", g_file.c_str(),
                 g_failure.c_str());
        return;
    }
    // Bound into a local table first, so a library that lacks even the last symbol leaves
    // g_library all null.
    SoundLibrary library{};
    std::string failure;
    if (!bind_all(handle, &library, &failure)) {
        g_failure = failure;
        KV_TRACE(TRACE_UI, "sound: the sound library %s cannot be used: %s", g_file.c_str(),
                 g_failure.c_str());
        dlclose(handle);
        return;
    }
    // The handle is not kept or closed after this point: closing it could unmap the code the slots
    // point into.
    g_library = library;
    g_loaded = true;
    KV_TRACE(TRACE_UI, "sound: the sound library %s loaded", g_file.c_str());
}

}  // namespace

const SoundLibrary* host_sound_library()
{
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_tried)
        load_locked();
    return g_loaded ? &g_library : nullptr;
}

const char* host_sound_failure()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_failure.c_str();
}

bool host_sound_use_file(const char* file)
{
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_loaded)
        return false;
    g_file = file ? file : HOST_SOUND_LIBRARY_FILE;
    g_tried = false;
    g_failure.clear();
    return true;
}
