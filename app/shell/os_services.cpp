#include "app/shell/os_services.h"

#include "app/app_status.h"
#include "app/text/app_text.h"
#include "app/window/ui_helpers.h"

#include "toolkit/dialog/file_dialog.h"
#include "toolkit/dialog/input_dialog.h"
#include "toolkit/host/sound_library.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/window/window.h"

#include "manager/net/data_connection.h"
#include "platform/conn_manager.h"
#include "platform/sim_device.h"

#include "base/file/path.h"
#include "base/memory/pool.h"
#include "base/text/codepage.h"
#include "base/text/number.h"
#include "base/trace/trace.h"

#include <SDL.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <spawn.h>
#include <string>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

constexpr char kMakerSite[] = "http://m.korvane.invalid/";
constexpr char kDefaultOpener[] = "xdg-open";
constexpr char kCompletionSound[] = "audios\\download-complete.wav";
// How long the opener's answer is awaited before it counts as accepted.
constexpr int32_t kOpenerWaitMs = 2000;
constexpr int32_t kOpenerPollMs = 10;
constexpr size_t kStorageTextSize = 256;
constexpr size_t kSizeTextSize = 16;
constexpr int32_t kTextMax = 255;
constexpr int32_t kNumberMax = 8;
constexpr uint32_t kVibrateMs = 500;
// "\KXDownload\  " and "My Documents\KXDownload\  " (each ends with two spaces).
constexpr char kCardFolder[] = "\\KXDownload\\  ";
constexpr char kNoNameFolder[] = "My Documents\\KXDownload\\  ";

// The sound device (opened on first use) and the chunk last loaded with its path.
struct Sound {
    bool open;
    Mix_Chunk* chunk;
    std::string path;
};

// The services' state: the program that opens files, the access points listed last, the
// vibrations asked for and the sound.
struct OsServices {
    std::string opener = kDefaultOpener;
    List* access_points = nullptr;
    uint32_t vibrations = 0;
    Sound sound{false, nullptr, {}};
};
OsServices g_os;

// A GBK phone path or URL as the Linux text the opener gets: a URL in UTF-8, a path mapped.
bool opener_argument(const char* gbk, std::string* out)
{
    size_t length = std::strlen(gbk);
    if (std::strstr(gbk, "://")) {
        std::string utf8(length * 3 + 1, '\0');
        size_t n = utf8.size();
        if (gbk_to_utf8(gbk, length, utf8.data(), &n) != 0)
            return false;
        utf8.resize(n);
        *out = utf8;
        return true;
    }
    return vz_path_to_linux(gbk, out) == 0;
}

void sleep_ms(int32_t ms)
{
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

bool statvfs_of(const char* gbk_path, struct statvfs* out)
{
    if (!gbk_path || !gbk_path[0])
        return false;
    std::string linux_path;
    if (vz_path_map(gbk_path, 0, &linux_path) != 0)
        return false;
    if (statvfs(linux_path.c_str(), out) != 0) {
        KV_TRACE(TRACE_APP, "free space of %s: %s", linux_path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// A list of UI-pool records, the records and the list itself freed.
void free_pool_list(List* list)
{
    if (!list)
        return;
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next)
        (void)ui_pool_free(n->data);
    list_clear(list);
    (void)ui_pool_free(list);
}

bool append_access_point(List* list, const char* gbk, size_t length, int32_t index)
{
    auto* point = tk_pool_new<AccessPoint>();
    if (!point)
        return false;
    if (length > sizeof point->name - 1)
        length = sizeof point->name - 1;
    std::memcpy(point->name, gbk, length);
    point->name_length = uint32_t(length);
    point->index = index;
    if (list_push_back(list, point) != 0) {
        (void)ui_pool_free(point);
        return false;
    }
    return true;
}

// A UTF-8 description cut to 64 characters, in GBK (characters GBK lacks become '?').
size_t description_to_gbk(const char* utf8, char* out, size_t size)
{
    size_t end = 0;
    size_t chars = 0;
    size_t length = std::strlen(utf8);
    while (end < length && chars < APP_AP_NAME_CHARS) {
        unsigned char c = static_cast<unsigned char>(utf8[end]);
        size_t step = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        end = end + step > length ? length : end + step;
        ++chars;
    }
    size_t n = size - 1;
    if (utf8_to_gbk(utf8, end, out, &n) != 0) {
        size_t ascii = 0;
        for (size_t i = 0; i < end && ascii < size - 1; ++i)
            out[ascii++] = static_cast<unsigned char>(utf8[i]) < 0x80 ? utf8[i] : '?';
        n = ascii;
    }
    out[n] = '\0';
    return n;
}

}  // namespace

// ---- Opener -------------------------------------------------------------------------------------

void app_set_opener(const char* program)
{
    g_os.opener = program && program[0] ? program : kDefaultOpener;
}

int32_t app_shell_open(const char* gbk_path_or_url)
{
    if (!gbk_path_or_url || !gbk_path_or_url[0])
        return INVALID_ARGUMENT;
    std::string argument;
    if (!opener_argument(gbk_path_or_url, &argument)) {
        KV_TRACE(TRACE_APP, "open: the path cannot be mapped");
        return APP_OPEN_FAILED;
    }
    // An argument array: the text reaches the opener as one argument and no shell reads it.
    char* argv[] = {g_os.opener.data(), argument.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, g_os.opener.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        // No opener on this system (a desktop without xdg-utils): no program opens anything.
        KV_TRACE(TRACE_APP, "open: %s cannot start: %s", g_os.opener.c_str(), std::strerror(rc));
        return APP_NO_OPENER;
    }
    for (int32_t waited = 0; waited < kOpenerWaitMs; waited += kOpenerPollMs) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return 0;
            KV_TRACE(TRACE_APP, "open: %s answered %d", g_os.opener.c_str(), status);
            // xdg-open's 3: no tool for the file's kind was found; 4: the one it chose failed.
            bool none = WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4);
            return none ? APP_NO_OPENER : APP_OPEN_FAILED;
        }
        if (done < 0)
            return APP_OPEN_FAILED;
        sleep_ms(kOpenerPollMs);
    }
    // Still running: it took the file; a thread of its own collects it when it ends.
    std::thread([pid] {
        int status = 0;
        (void)waitpid(pid, &status, 0);
    }).detach();
    return 0;
}

int32_t app_open_for_user(const char* gbk_path_or_url)
{
    int32_t rc = app_shell_open(gbk_path_or_url);
    if (rc == APP_NO_OPENER)
        app_message(kTextNoOpener);
    else if (rc != 0)
        app_message(kTextOpenFailed);
    return rc;
}

int32_t app_open_maker_site()
{
    return app_shell_open(kMakerSite);
}

// ---- Sound and vibration ------------------------------------------------------------------------

bool app_audio_open()
{
    if (g_os.sound.open)
        return true;
    const SoundLibrary* mix = host_sound_library();
    if (!mix) {
        KV_TRACE(TRACE_APP, "sound: none can play: no sound library (%s)", host_sound_failure());
        return false;
    }
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        KV_TRACE(TRACE_APP, "sound: no audio: %s", SDL_GetError());
        return false;
    }
    if (mix->open_audio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, 2, 1024) != 0) {
        KV_TRACE(TRACE_APP, "sound: no device: %s", Mix_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    g_os.sound.open = true;
    return true;
}

int32_t app_play_sound(const char* gbk_path)
{
    if (!gbk_path)
        return 0;
    std::string linux_path;
    if (vz_path_map(gbk_path, 0, &linux_path) != 0)
        return 0;
    if (!app_audio_open())
        return 0;
    // Open, the device has its library.
    const SoundLibrary* mix = host_sound_library();
    if (!g_os.sound.chunk || g_os.sound.path != linux_path) {
        mix->halt_channel(-1);
        if (g_os.sound.chunk)
            mix->free_chunk(g_os.sound.chunk);
        g_os.sound.chunk = mix->load_wav(linux_path.c_str());
        g_os.sound.path = g_os.sound.chunk ? linux_path : std::string();
        if (!g_os.sound.chunk) {
            KV_TRACE(TRACE_APP, "sound: %s: %s", linux_path.c_str(), Mix_GetError());
            return 0;
        }
    }
    return mix->play_channel(-1, g_os.sound.chunk, 0) >= 0 ? 1 : 0;
}

int32_t app_completion_sound()
{
    std::string path = vz_get_resource_dir();
    path += kCompletionSound;
    if (path.size() >= kTextMax) {
        KV_TRACE(TRACE_APP, "the completion chime's path of %lu bytes does not fit", static_cast<unsigned long>(path.size()));
        return APP_PATH_TOO_LONG;
    }
    (void)app_play_sound(path.c_str());
    return 0;
}

void app_sound_close()
{
    if (!g_os.sound.open)
        return;
    const SoundLibrary* mix = host_sound_library();
    mix->halt_channel(-1);
    if (g_os.sound.chunk)
        mix->free_chunk(g_os.sound.chunk);
    g_os.sound.chunk = nullptr;
    g_os.sound.path.clear();
    mix->close_audio();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    g_os.sound.open = false;
}

int32_t app_vibrate()
{
    ++g_os.vibrations;
    int32_t rc = host_request_attention(1);
    KV_TRACE(TRACE_APP, "vibrate %u ms: no vibrator on this system, the window asks for attention: %d", kVibrateMs,
             rc);
    return 0;
}

uint32_t app_vibration_count()
{
    return g_os.vibrations;
}

// ---- Clipboard and space ------------------------------------------------------------------------

void app_clipboard_text(char* buffer, size_t* length)
{
    if (!buffer || !length || *length == 0)
        return;
    size_t capacity = *length;
    std::memset(buffer, 0, capacity);
    *length = 0;
    char* text = SDL_GetClipboardText();
    if (!text)
        return;
    size_t n = capacity - 1;
    if (text[0] && utf8_to_gbk(text, std::strlen(text), buffer, &n) == 0) {
        buffer[n] = '\0';
        *length = n;
    } else {
        std::memset(buffer, 0, capacity);
    }
    SDL_free(text);
}

uint64_t app_free_space(const char* gbk_path)
{
    uint64_t bytes = 0;
    if (gbk_path && sim_free_space_lookup(gbk_path, &bytes))
        return bytes;
    struct statvfs info{};
    if (!statvfs_of(gbk_path, &info))
        return 0;
    return uint64_t(info.f_bavail) * info.f_frsize;
}

uint64_t app_total_space(const char* gbk_path)
{
    uint64_t bytes = 0;
    if (gbk_path && sim_total_space_lookup(gbk_path, &bytes))
        return bytes;
    struct statvfs info{};
    if (!statvfs_of(gbk_path, &info))
        return 0;
    return uint64_t(info.f_blocks) * info.f_frsize;
}

// ---- Storage cards ------------------------------------------------------------------------------

List* app_storage_folder_list()
{
    auto* list = tk_pool_new<List>();
    if (!list)
        return nullptr;
    ui_list_init(list);
    for (int32_t i = 0; i < sim_storage_card_count(); ++i) {
        std::string name = sim_storage_card_name(i);
        char gbk[VZ_PATH_SIZE] = {};
        size_t n = sizeof gbk - 1;
        if (!name.empty() && utf8_to_gbk(name.data(), name.size(), gbk, &n) != 0)
            continue;
        std::string card = name.empty() ? std::string("\\") : "\\" + std::string(gbk, n);
        std::string text = name.empty() ? "\\" + std::string(kNoNameFolder) : card + kCardFolder;
        // The card's own volume: the download folder below it need not exist yet.
        std::string volume = name.empty() ? std::string("\\My Documents") : card;
        uint64_t volume_size = app_total_space(volume.c_str());
        if (volume_size != 0) {
            char available[kSizeTextSize] = {};
            char total[kSizeTextSize] = {};
            (void)app_format_size(app_free_space(volume.c_str()), APP_UNIT_B, available, sizeof available, 1);
            (void)app_format_size(volume_size, APP_UNIT_B, total, sizeof total, 1);
            text += available;
            text += "/";
            text += total;
        }
        auto* copy = static_cast<char*>(tk_pool_take(kStorageTextSize));
        if (!copy)
            continue;
        std::memset(copy, 0, kStorageTextSize);
        std::memcpy(copy, text.data(), text.size() < kStorageTextSize ? text.size() : kStorageTextSize - 1);
        if (list_push_back(list, copy) != 0)
            (void)ui_pool_free(copy);
    }
    return list;
}

int32_t app_free_text_list(List* list)
{
    free_pool_list(list);
    return 0;
}

// ---- Access points ------------------------------------------------------------------------------

List* app_access_point_list()
{
    (void)app_free_access_point_list();
    auto* list = tk_pool_new<List>();
    if (!list)
        return nullptr;
    ui_list_init(list);
    bool ok =
        append_access_point(list, kTextDefaultAccessPoint, sizeof kTextDefaultAccessPoint - 1, -1);
    const ConnManagerOps* service = dconn_service();
    for (int32_t i = 0; ok && service; ++i) {
        CmDestination destination{};
        if (service->enum_destination(i, &destination) != CM_OK)
            break;
        destination.description[sizeof destination.description - 1] = '\0';
        char gbk[sizeof AccessPoint{}.name] = {};
        size_t n = description_to_gbk(destination.description, gbk, sizeof gbk);
        ok = append_access_point(list, gbk, n, i);
    }
    if (!ok) {
        KV_TRACE(TRACE_APP, "access points: no memory");
        free_pool_list(list);
        return nullptr;
    }
    g_os.access_points = list;
    return list;
}

const AccessPoint* app_find_access_point(int32_t index)
{
    if (!g_os.access_points && !app_access_point_list())
        return nullptr;
    for (ListNode* n = list_first(g_os.access_points); n != list_end(g_os.access_points);
         n = n->next) {
        auto* point = static_cast<const AccessPoint*>(n->data);
        if (point->index == index)
            return point;
    }
    return nullptr;
}

int32_t app_free_access_point_list()
{
    free_pool_list(g_os.access_points);
    g_os.access_points = nullptr;
    return 0;
}

// ---- Torrent file chooser -----------------------------------------------------------------------

namespace {

// The phone path (GBK) of a Linux file below folder, the phone folder prefix phone_prefix
// (UTF-8, "" for the device root) standing for it; true when it maps back to the same file.
bool phone_path_of(const std::string& linux_path, const std::string& folder,
                   const std::string& phone_prefix, char out[VZ_PATH_SIZE])
{
    if (linux_path.compare(0, folder.size(), folder) != 0 || linux_path.size() <= folder.size() ||
        (folder != "/" && linux_path[folder.size()] != '/'))
        return false;
    std::string below = linux_path.substr(folder.size());
    if (below[0] != '/')
        below.insert(below.begin(), '/');
    std::string utf8 = phone_prefix + below;
    for (char& c : utf8)
        if (c == '/')
            c = '\\';
    size_t n = VZ_PATH_SIZE;
    if (utf8_to_gbk(utf8.c_str(), utf8.size(), out, &n) != 0)
        return false;
    std::string back;
    return vz_path_to_linux(out, &back) == 0 && back == linux_path;
}

// The deepest folder holding both Linux folders (absolute, no closing slash).
std::string common_folder(const std::string& a, const std::string& b)
{
    auto holds = [](const std::string& outer, const std::string& inner) {
        return inner.compare(0, outer.size(), outer) == 0 &&
               (inner.size() == outer.size() || outer == "/" || inner[outer.size()] == '/');
    };
    std::string folder = a;
    while (!holds(folder, b)) {
        size_t slash = folder.rfind('/');
        folder = slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
    }
    return folder;
}

}  // namespace

int32_t app_choose_torrent_file(char* buffer, size_t* length)
{
    if (!buffer || !length || *length == 0)
        return 0;
    std::string root = sim_device_root();
    std::string start;
    char card[VZ_PATH_SIZE];
    if (vz_storage_card_path(0, card) && vz_path_to_linux(card, &start) != 0)
        start.clear();
    // A card (where downloads go) outside the device root is reached too: the browser's root
    // holds both. A file it offers outside them has no phone path and is given as it is below.
    std::string browsed = start.empty() ? root : common_folder(root, start);
    // The header names a card's folder as the dialogs do ("\Storage Card\KXDownload\"), not by
    // its path below the device root ("\Downloads\KXDownload\"): one name for one folder.
    constexpr int32_t kPlacesMax = 8;
    std::string place_folders[kPlacesMax];
    std::string place_names[kPlacesMax];
    FileDialogPlace places[kPlacesMax] = {};
    int32_t place_count = 0;
    for (int32_t i = 0; place_count < kPlacesMax && i < sim_storage_card_count(); ++i) {
        if (!vz_storage_card_path(i, card) || vz_path_to_linux(card, &place_folders[place_count]) != 0)
            continue;
        place_names[place_count] = card;
        places[place_count] = FileDialogPlace{place_folders[place_count].c_str(), place_names[place_count].c_str()};
        ++place_count;
    }
    FileDialogRequest request{browsed.c_str(), start.empty() ? nullptr : start.c_str(), ".torrent", places,
                              place_count};
    char chosen[PATH_MAX];
    if (file_dialog_show(&request, chosen, sizeof chosen) != FILE_DIALOG_OK)
        return 0;
    // The phone names the file through a storage card or from the device root: the first whose
    // path leads back to the very file.
    char phone[VZ_PATH_SIZE];
    bool named = false;
    for (int32_t i = 0; !named && i < sim_storage_card_count(); ++i) {
        std::string dir;
        if (vz_storage_card_path(i, card) && vz_path_to_linux(card, &dir) == 0)
            named = phone_path_of(chosen, dir, "\\" + sim_storage_card_name(i), phone);
    }
    if (!named)
        named = phone_path_of(chosen, root, "", phone);
    // A file the phone paths cannot name (beside the card, outside the device root) is given by
    // its Linux path, for the caller to take in as it takes a handed-over torrent.
    const char* given = named ? phone : chosen;
    size_t n = std::strlen(given);
    if (n + 1 > *length) {
        KV_TRACE(TRACE_UI, "torrent chooser: the path of %s is over %llu bytes", chosen,
                 static_cast<unsigned long long>(*length));
        return 0;
    }
    if (!named)
        KV_TRACE(TRACE_UI, "torrent chooser: %s has no phone path; given as it is", chosen);
    std::memcpy(buffer, given, n + 1);
    *length = n;
    return 1;
}

// ---- Input --------------------------------------------------------------------------------------

int32_t app_input_text(char* buffer, int32_t* length, const char* prompt)
{
    return ui_input_dialog(buffer, length, prompt, 0, kTextMax);
}

int32_t app_input_number(int32_t* out, const char* prompt)
{
    char text[kNumberMax + 1] = {};
    int32_t length = 0;
    int32_t result = ui_input_dialog(text, &length, prompt, 1, kNumberMax);
    if (result != 0 && out)
        *out = string_to_int(text);
    return result;
}
