/*
 * Keeps the settings of a simulated phone for the whole process and answers questions about them:
 * clocks, allocation failures, identity, host names, folders, cards and free space. Strings and
 * lists are guarded by g_mu, while single numbers and flags are atomics read without it. An unset
 * optional means "use the default", which the *_locked helpers work out on first use and keep;
 * they must be called with g_mu held. Phone paths become Linux folders by a longest-prefix search
 * over a list of mounts, and the free-space overrides use the same search. Moving the tick clock
 * calls the registered watchers under a separate lock, g_watch_lock.
 */
#include "platform/sim_device.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to the spawned xdg-user-dir, so that it sees the same HOME and XDG settings as this
// process.
extern char** environ;

namespace {

// Chooses the source of the tick: g_manual_tick while true, otherwise the monotonic clock plus
// g_tick_offset.
std::atomic<bool> g_manual{false};
std::atomic<uint32_t> g_manual_tick{0};
std::atomic<int64_t> g_tick_offset{0};
std::atomic<int64_t> g_wall_offset{0};
// Allocations that may still succeed: negative means no limit, and 0 means that each further one
// fails.
std::atomic<int32_t> g_heap_allowed{-1};

// The tick clock's watchers; the lock is held while a wake-up call runs, so that an unwatch
// waits for it.
struct ClockWatcher {
    // Null marks a free slot; watch and clock_moved both rely on this.
    SimClockWake wake;
    void* arg;
};
// The table never grows: with eight watchers registered, a further sim_clock_watch returns false.
constexpr size_t kClockWatchers = 8;
std::mutex g_watch_lock;
std::array<ClockWatcher, kClockWatchers> g_watchers{};

// Calls each registered watcher with g_watch_lock held. The mutex is not recursive, so a wake
// function must not register, unregister or move the tick clock itself: it would wait for its own
// thread.
void clock_moved()
{
    std::lock_guard<std::mutex> guard(g_watch_lock);
    for (const ClockWatcher& w : g_watchers)
        if (w.wake != nullptr)
            w.wake(w.arg);
}

// Whole milliseconds, with the rest cut off: 2 s and 345678901 ns give 2345.
int64_t clock_ms(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

uint32_t sim_clock_tick_ms()
{
    if (g_manual.load(std::memory_order_acquire))
        return g_manual_tick.load(std::memory_order_acquire);
    // The sum is cut to 32 bits, so the tick wraps to 0 after about 49.7 days. Unsigned
    // differences between two ticks stay right across the wrap.
    return static_cast<uint32_t>(clock_ms(CLOCK_MONOTONIC) + g_tick_offset.load(std::memory_order_acquire));
}

int64_t sim_clock_wall_ms()
{
    return clock_ms(CLOCK_REALTIME) + g_wall_offset.load(std::memory_order_acquire);
}

void sim_clock_set_offset(int64_t offset_ms)
{
    // The offset goes in before the mode changes: a reader that sees g_manual false from this
    // store also sees the new offset.
    g_tick_offset.store(offset_ms, std::memory_order_release);
    g_manual.store(false, std::memory_order_release);
    clock_moved();
}

void sim_clock_set_manual(uint32_t tick)
{
    // Same order as above: whoever sees manual mode switched on here finds the tick already in
    // place, not an older one.
    g_manual_tick.store(tick, std::memory_order_release);
    g_manual.store(true, std::memory_order_release);
    clock_moved();
}

void sim_clock_advance(uint32_t ms)
{
    // Moves whichever source is in use. A manual tick wraps at 32 bits, so 0xFFFFFFFF advanced by
    // 2 reads 1. The wall clock does not move with it.
    if (g_manual.load(std::memory_order_acquire))
        g_manual_tick.fetch_add(ms, std::memory_order_acq_rel);
    else
        g_tick_offset.fetch_add(ms, std::memory_order_acq_rel);
    clock_moved();
}

void sim_clock_set_wall_offset(int64_t offset_ms)
{
    // No wake-up here, since the watchers follow the tick clock alone.
    g_wall_offset.store(offset_ms, std::memory_order_release);
}

// Returns both clocks to the host's time. Watchers stay registered and are woken, since the tick
// may have jumped.
void sim_clock_reset()
{
    g_manual.store(false, std::memory_order_release);
    g_tick_offset.store(0, std::memory_order_release);
    g_wall_offset.store(0, std::memory_order_release);
    clock_moved();
}

// Takes the first free slot. Duplicates are not looked for: a pair registered twice uses two slots
// and is woken twice per move.
bool sim_clock_watch(SimClockWake wake, void* arg)
{
    std::lock_guard<std::mutex> guard(g_watch_lock);
    for (ClockWatcher& w : g_watchers)
        if (w.wake == nullptr) {
            w = {wake, arg};
            return true;
        }
    return false;
}

// Frees each slot that holds this pair. As clock_moved calls out under the same lock, no wake-up
// with this arg is still running once this returns, and the caller may then destroy what arg
// points to. A wake function calling this would deadlock.
void sim_clock_unwatch(SimClockWake wake, void* arg)
{
    std::lock_guard<std::mutex> guard(g_watch_lock);
    for (ClockWatcher& w : g_watchers)
        if (w.wake == wake && w.arg == arg)
            w = {};
}

void sim_heap_fail_after(int32_t allowed)
{
    g_heap_allowed.store(allowed, std::memory_order_release);
}

// Uses up one permitted allocation and tells whether this one must fail. After
// sim_heap_fail_after(2) the answers are false, false, then true until the count is set again.
bool sim_heap_should_fail()
{
    int32_t left = g_heap_allowed.load(std::memory_order_acquire);
    while (left >= 0) {
        if (left == 0)
            return true;
        // A failed exchange reloads left and the loop tests it again. With one allocation left and
        // two threads asking, just one gets it and the count cannot slip below 0, which would mean
        // "no limit".
        if (g_heap_allowed.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel))
            return false;
    }
    return false;
}

// ---- Identity, names, folders -------------------------------------------------------------------

namespace {

constexpr size_t kImeiLen = 15;
constexpr char kImeiFileName[] = "imei.txt";
constexpr char kDefaultProgramPhone[] = "\\Program Files\\korvane\\";
constexpr char kDefaultCardName[] = "Storage Card";

// per_install reads or draws a value kept in the program folder, configured answers the text given
// to sim_imei_set, and none makes sim_imei return null.
enum class ImeiMode { per_install, configured, none };

// One storage card: its name is the first component of the phone path, without backslashes around
// it. While asked is false, dir is empty and must not be used.
struct Card {
    std::string name;
    std::string dir;
    // The default card's folder is asked for (xdg-user-dir) only once a path lies on that card:
    // the question runs a shell script, and the start's first paths (the splash's picture in the
    // resource folder) never need it.
    bool asked;
};

// One row of the list that sim_mount_lookup builds afresh on each call, so a changed setting
// counts from the next lookup.
struct Mount {
    std::string phone;  // phone prefix without a trailing backslash; "" is the root
    std::string dir;
};

struct FreeOverride {
    std::string phone;  // as Mount::phone
    uint64_t bytes;
    uint64_t total;  // the volume's size; 0: the file system's
};

// Everything below is guarded by g_mu; the small numeric values are atomics of their own.
std::mutex g_mu;
ImeiMode g_imei_mode = ImeiMode::per_install;
std::string g_imei_configured;
std::string g_imei_install;      // the per-installation value, once read or drawn
// Compared on each sim_imei call: when the program folder changes, the cached value is dropped and
// the new folder's own is read.
std::string g_imei_install_dir;  // the program folder it belongs to
// IMEI texts handed out; never freed, so a returned pointer stays valid.
std::deque<std::array<char, kImeiLen + 1>> g_imei_texts;
std::vector<std::pair<std::string, uint32_t>> g_names;
// Tells "no table, ask the system" apart from "the table lacks this name"; it turns true with the
// first sim_resolver_set.
bool g_names_active = false;
std::vector<std::string> g_missed;  // the names the table in use lacked, one per lookup
std::optional<std::string> g_program_dir;
std::optional<std::string> g_program_phone;
std::optional<std::string> g_root_dir;
std::optional<std::string> g_resource_dir;  // unset: the program folder's own "resource"
std::optional<std::string> g_cache_dir;     // unset: the program folder's own "cache"
// Unset and empty differ: unset means the default card plus the mounted media, found on first use,
// while an empty list means a phone without cards.
std::optional<std::vector<Card>> g_cards;
std::vector<FreeOverride> g_free;

std::atomic<int32_t> g_os_major{5};
std::atomic<int32_t> g_os_minor{2};
std::atomic<int32_t> g_screen_w{240};
std::atomic<int32_t> g_screen_h{320};
std::atomic<bool> g_sync{true};

// ASCII letters only, whatever the locale; bytes of multi-byte characters pass unchanged and so
// must match exactly.
char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Reads n characters of both texts without checking their lengths, so the callers make sure
// beforehand that both are that long.
bool same_ascii_nocase(const std::string& a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

// Length of the phone prefix `prefix` (no trailing backslash, "" for the root) when it covers
// `path` as whole components, else -1.
ptrdiff_t prefix_match(const std::string& prefix, const char* path)
{
    size_t n = prefix.size();
    // The path must start with a backslash and hold at least n characters before they are
    // compared. strnlen stops at n + 1, so a long path is not walked to its end.
    if (path[0] != '\\' || strnlen(path, n + 1) < n || !same_ascii_nocase(prefix, path, n))
        return -1;
    // The prefix must end where a component ends: "\Storage Card" covers "\Storage Card\a" but not
    // "\Storage Card2\a". For the root, n is 0 and the leading backslash passes this test.
    if (path[n] != '\\' && path[n] != '\0')
        return -1;
    return static_cast<ptrdiff_t>(n);
}

bool same_name(const std::string& a, const char* b, size_t b_len)
{
    return a.size() == b_len && same_ascii_nocase(a, b, b_len);
}

// The entry whose phone prefix (member `phone`) covers the most of path, or null.
template <typename Entry>
const Entry* longest_match(const std::vector<Entry>& entries, const char* path, size_t* matched)
{
    const Entry* best = nullptr;
    ptrdiff_t best_len = -1;
    for (const auto& e : entries) {
        ptrdiff_t len = prefix_match(e.phone, path);
        // Starting at -1 leaves out entries that don't match, and the strict comparison lets the
        // earlier of two equal prefixes win. For "\Program Files\korvane\resource\a.bmp" the
        // program folder matches 22 characters and a separate resource mount 31, so the latter is
        // taken.
        if (len > best_len) {
            best_len = len;
            best = &e;
        }
    }
    if (best && matched)
        *matched = static_cast<size_t>(best_len);
    return best;
}

// A phone folder as a table key: leading backslash, no trailing backslash.
std::string phone_key(const char* phone)
{
    // Null, "" and "\" all end as "", the root's key, while "Windows\" becomes "\Windows".
    // prefix_match depends on this form.
    std::string key = phone ? phone : "";
    if (key.empty() || key[0] != '\\')
        key.insert(key.begin(), '\\');
    while (!key.empty() && key.back() == '\\')
        key.pop_back();
    return key;
}

std::string strip_trailing_slashes(std::string dir)
{
    // Stops at one character so that "/" survives: "/a//" becomes "/a".
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// KORVANE_HOME if it is not empty, else the folder of the running executable, else the current
// folder when /proc gives no answer.
std::string default_program_dir()
{
    const char* home = getenv("KORVANE_HOME");
    if (home && home[0])
        return strip_trailing_slashes(home);
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string exe(buf, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    // An executable directly under the root has its only slash at 0; cutting there would give an
    // empty name instead of "/".
    return slash == 0 ? "/" : exe.substr(0, slash);
}

// HOME counts only when absolute; otherwise the password database is asked, and "/" is the last
// resort.
std::string default_root_dir()
{
    const char* home = getenv("HOME");
    if (home && home[0] == '/')
        return strip_trailing_slashes(home);
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
        return strip_trailing_slashes(found->pw_dir);
    return "/";
}

// The user's download folder: `xdg-user-dir DOWNLOAD` (run with an argument vector, no shell),
// else ~/Downloads. xdg-user-dir answers the home folder itself when none is configured.
std::string default_download_dir(const std::string& home)
{
    std::string answer;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Duplicating onto standard output clears close-on-exec for that copy alone; the pipe's
        // two original ends close by themselves in the child.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        char prog[] = "xdg-user-dir";
        char arg[] = "DOWNLOAD";
        char* argv[] = {prog, arg, nullptr};
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, prog, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent's writing end has to go before the loop below, or read would never report the
        // end of the output.
        close(fds[1]);
        if (rc == 0) {
            char buf[512];
            ssize_t n;
            // Reads to the end even when answer is full, so that the child never blocks on a full
            // pipe. The limit is checked before each append, so the text can pass 4096 by less
            // than one buffer.
            while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
                if (n > 0 && answer.size() < 4096)
                    answer.append(buf, static_cast<size_t>(n));
            }
            int status = 0;
            // Collects the child so that no zombie stays behind; a signal merely repeats the wait.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            // Output of a child that failed or was killed is dropped, which leads to the fallback
            // below.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                answer.clear();
        }
        close(fds[0]);
    }
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r'))
        answer.pop_back();
    answer = strip_trailing_slashes(answer);
    // Only an absolute folder other than home is accepted. The special case for "/" avoids
    // "//Downloads".
    if (answer.empty() || answer[0] != '/' || answer == home)
        return home == "/" ? "/Downloads" : home + "/Downloads";
    return answer;
}

// The reference points into g_program_dir, so it holds only while g_mu is held; the public
// functions return copies.
const std::string& program_dir_locked()
{
    if (!g_program_dir)
        g_program_dir = default_program_dir();
    return *g_program_dir;
}

const std::string& program_phone_locked()
{
    if (!g_program_phone)
        g_program_phone = kDefaultProgramPhone;
    return *g_program_phone;
}

const std::string& root_dir_locked()
{
    if (!g_root_dir)
        g_root_dir = default_root_dir();
    return *g_root_dir;
}

std::string user_name()
{
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return {};
}

std::string read_mount_table()
{
    std::string text;
    int fd = open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, size_t(n));
    close(fd);
    return text;
}

// A mount table's field with its octal escapes (\040 and the like) undone.
std::string unescape_mount_field(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // The first digit is limited to 3 so that the value fits a byte (\377 is 255). "\040"
        // gives 0*64 + 4*8 + 0 = 32, a space. A backslash without three such digits is copied as
        // it stands.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool same_name(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Builds the list on first use and keeps it: media mounted later appear only after
// sim_storage_cards_reset or sim_folders_reset.
std::vector<Card>& cards_locked()
{
    if (!g_cards) {
        // The default card is always at index 0 here, with no folder yet. A mounted medium whose
        // name is already in the list, ignoring case, is left out, because two cards would share
        // one phone path.
        g_cards = std::vector<Card>{{kDefaultCardName, {}, false}};
        for (const auto& [name, dir] : sim_removable_mounts(read_mount_table(), user_name())) {
            bool taken = false;
            for (const Card& card : *g_cards)
                taken = taken || same_name(card.name, name);
            if (!taken)
                g_cards->push_back(Card{name, dir, true});
        }
    }
    return *g_cards;
}

// Exactly 15 ASCII digits; the last one is not verified as a check digit.
bool valid_imei(const std::string& text)
{
    if (text.size() != kImeiLen)
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The identity is the user's alone, as every other file of the program folder: one an earlier
// version left readable by others (0644) is made 0600 as it is read.
std::string read_imei_file(const std::string& path)
{
    // Answers an empty string for a file that is absent, unreadable or not a valid IMEI; the
    // callers treat these alike, as "no value yet".
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        (void)fchmod(fd, st.st_mode & 0700);  // a file of another user stays as it is
    // Room for 15 digits and a line ending; longer contents fail the length check in valid_imei.
    char buf[64];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0)
        return {};
    std::string text(buf, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return valid_imei(text) ? text : std::string{};
}

std::string draw_imei()
{
    std::string digits;
    while (digits.size() < kImeiLen) {
        unsigned char bytes[32];
        ssize_t n = getrandom(bytes, sizeof bytes, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // No kernel randomness: fall back to the clocks, still different per installation.
            uint64_t seed = static_cast<uint64_t>(clock_ms(CLOCK_REALTIME)) ^ (static_cast<uint64_t>(getpid()) << 32);
            for (size_t i = 0; i < sizeof bytes; ++i) {
                // The top byte is taken because the low bits of such a generator repeat after
                // short periods.
                seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
                bytes[i] = static_cast<unsigned char>(seed >> 56);
            }
            n = sizeof bytes;
        }
        // Bytes from 250 up are dropped so that every digit is equally likely.
        for (ssize_t i = 0; i < n && digits.size() < kImeiLen; ++i) {
            // 250 is 25 times 10. Without the limit, 0 to 5 would each come from 26 byte values
            // and 6 to 9 from only 25.
            if (bytes[i] < 250)
                digits.push_back(static_cast<char>('0' + bytes[i] % 10));
        }
    }
    return digits;
}

// Stores a freshly drawn IMEI in the program folder unless another process got there first;
// returns the value that is now the installation's.
std::string store_imei(const std::string& dir, const std::string& imei)
{
    std::string path = dir + "/" + kImeiFileName;
    // The temporary file lies in the same folder because link and rename work only within one file
    // system; the process number keeps two starting processes apart.
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // In a folder that can't be written the drawn value is still used, but lasts only as long as
    // this process keeps it cached.
    if (fd < 0)
        return imei;
    std::string line = imei + "\n";
    // Written and synced before it gets its final name, so that another process never finds a
    // half-written value under that name.
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
    close(fd);
    std::string result = imei;
    if (ok) {
        // link() never replaces: a concurrent first start keeps one value for both.
        if (link(tmp.c_str(), path.c_str()) != 0 && errno == EEXIST) {
            std::string existing = read_imei_file(path);
            if (!existing.empty())
                result = existing;
            else
                rename(tmp.c_str(), path.c_str());  // the old file is unreadable: replace it
        }
    }
    // After a successful link this removes just the second name of the file; after a rename the
    // name is already gone and the call does nothing.
    unlink(tmp.c_str());
    return result;
}

// Returns a lasting pointer for the text; g_mu must be held. At most 15 characters go into a
// zero-filled array of 16, so the text is always terminated. Equal texts share one entry, so
// repeated calls don't make the list grow.
const char* intern_imei(const std::string& text)
{
    std::array<char, kImeiLen + 1> entry{};
    memcpy(entry.data(), text.data(), std::min(text.size(), kImeiLen));
    for (const auto& e : g_imei_texts) {
        if (e == entry)
            return e.data();
    }
    // Appending to a deque leaves its existing elements where they are; a vector could move them
    // and break pointers already handed out.
    g_imei_texts.push_back(entry);
    return g_imei_texts.back().data();
}

// Two small settings that are read together (a version, a size); a null output is skipped.
void store_pair(std::atomic<int32_t>* a, std::atomic<int32_t>* b, int32_t va, int32_t vb)
{
    a->store(va, std::memory_order_release);
    b->store(vb, std::memory_order_release);
}

void load_pair(const std::atomic<int32_t>& a, const std::atomic<int32_t>& b, int32_t* va, int32_t* vb)
{
    if (va)
        *va = a.load(std::memory_order_acquire);
    if (vb)
        *vb = b.load(std::memory_order_acquire);
}

// A folder setting: the given Linux folder, or back to the default with null.
void set_folder(std::optional<std::string>* setting, const char* linux_dir)
{
    std::lock_guard<std::mutex> lock(g_mu);
    if (linux_dir)
        *setting = strip_trailing_slashes(linux_dir);
    else
        setting->reset();
}

}  // namespace

void sim_imei_set(const char* imei)
{
    std::lock_guard<std::mutex> lock(g_mu);
    if (imei) {
        g_imei_mode = ImeiMode::configured;
        // Cut after 15 characters but otherwise taken as given, so a test may configure a shorter
        // text or one that is not all digits.
        g_imei_configured.assign(imei, strnlen(imei, kImeiLen));
    } else {
        g_imei_mode = ImeiMode::per_install;
    }
}

void sim_imei_set_none()
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_imei_mode = ImeiMode::none;
}

const char* sim_imei()
{
    std::lock_guard<std::mutex> lock(g_mu);
    switch (g_imei_mode) {
    case ImeiMode::none:
        return nullptr;
    case ImeiMode::configured:
        return intern_imei(g_imei_configured);
    case ImeiMode::per_install:
        break;
    }
    const std::string& dir = program_dir_locked();
    // The disk is read only on the first call or after a change of program folder. g_mu stays held
    // meanwhile, so two threads can't draw different values; between processes, store_imei settles
    // it.
    if (g_imei_install.empty() || g_imei_install_dir != dir) {
        std::string imei = read_imei_file(dir + "/" + kImeiFileName);
        if (imei.empty())
            imei = store_imei(dir, draw_imei());
        g_imei_install = imei;
        g_imei_install_dir = dir;
    }
    return intern_imei(g_imei_install);
}

void sim_os_version_set(int32_t major, int32_t minor)
{
    store_pair(&g_os_major, &g_os_minor, major, minor);
}

void sim_os_version(int32_t* major, int32_t* minor)
{
    load_pair(g_os_major, g_os_minor, major, minor);
}

void sim_screen_size_set(int32_t width, int32_t height)
{
    store_pair(&g_screen_w, &g_screen_h, width, height);
}

void sim_screen_size(int32_t* width, int32_t* height)
{
    load_pair(g_screen_w, g_screen_h, width, height);
}

void sim_resolver_set(const char* name, uint32_t addr)
{
    if (!name)
        return;
    std::lock_guard<std::mutex> lock(g_mu);
    g_names_active = true;
    std::string key = name;
    for (auto& entry : g_names) {
        // A name already in the table, whatever its case, gets the new address in place, so each
        // name has one entry.
        if (same_name(entry.first, key.c_str(), key.size())) {
            entry.second = addr;
            return;
        }
    }
    g_names.emplace_back(std::move(key), addr);
}

void sim_resolver_reset()
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_names.clear();
    g_missed.clear();
    g_names_active = false;
}

// Three answers: SYSTEM while no table is in use, FOUND with the address, or UNKNOWN. *addr is
// written only when found.
int32_t sim_resolver_lookup(const char* name, uint32_t* addr)
{
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_names_active)
        return SIM_RESOLVE_SYSTEM;
    if (!name)
        return SIM_RESOLVE_UNKNOWN;
    size_t n = strlen(name);
    for (const auto& entry : g_names) {
        if (same_name(entry.first, name, n)) {
            if (addr)
                *addr = entry.second;
            return SIM_RESOLVE_FOUND;
        }
    }
    // Only lookups made while a table is in use get here, and repeated ones are recorded again,
    // which sim_resolver_misses counts.
    g_missed.emplace_back(name);
    return SIM_RESOLVE_UNKNOWN;
}

uint32_t sim_resolver_misses(const char* name)
{
    if (!name)
        return 0;
    std::lock_guard<std::mutex> lock(g_mu);
    size_t n = strlen(name);
    uint32_t count = 0;
    for (const auto& missed : g_missed)
        count += same_name(missed, name, n) ? 1 : 0;
    return count;
}

// The base folder comes from the environment and the user's home, not from g_root_dir, so moving
// the device root has no effect here. A relative XDG_DATA_HOME is ignored.
std::string sim_user_program_folder()
{
    const char* home = getenv("KORVANE_HOME");
    if (home && home[0])
        return strip_trailing_slashes(home);
    const char* data = getenv("XDG_DATA_HOME");
    std::string base = data && data[0] == '/' ? strip_trailing_slashes(data) : default_root_dir() + "/.local/share";
    return base + "/korvane";
}

std::string sim_user_cache_folder()
{
    // Unlike the program folder, this does not consult KORVANE_HOME.
    const char* cache = getenv("XDG_CACHE_HOME");
    std::string base = cache && cache[0] == '/' ? strip_trailing_slashes(cache) : default_root_dir() + "/.cache";
    return base + "/korvane";
}

void sim_program_folder_set(const char* linux_dir)
{
    set_folder(&g_program_dir, linux_dir);
}

std::string sim_program_folder()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return program_dir_locked();
}

void sim_program_folder_phone_set(const char* phone_path)
{
    std::lock_guard<std::mutex> lock(g_mu);
    // Kept with exactly one trailing backslash: "App" becomes "\App\". sim_mount_lookup strips it
    // again for matching.
    if (phone_path)
        g_program_phone = phone_key(phone_path) + "\\";
    else
        g_program_phone.reset();
}

std::string sim_program_folder_phone()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return program_phone_locked();
}

void sim_resource_folder_set(const char* linux_dir)
{
    set_folder(&g_resource_dir, linux_dir);
}

std::string sim_resource_folder()
{
    std::lock_guard<std::mutex> lock(g_mu);
    // Without a setting of its own the folder follows the program folder, later changes included.
    return g_resource_dir ? *g_resource_dir : program_dir_locked() + "/resource";
}

void sim_cache_folder_set(const char* linux_dir)
{
    set_folder(&g_cache_dir, linux_dir);
}

std::string sim_cache_folder()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_cache_dir ? *g_cache_dir : program_dir_locked() + "/cache";
}

void sim_device_root_set(const char* linux_dir)
{
    set_folder(&g_root_dir, linux_dir);
}

std::string sim_device_root()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return root_dir_locked();
}

void sim_storage_cards_clear()
{
    std::lock_guard<std::mutex> lock(g_mu);
    // An empty list, not an unset one: the phone then has no cards, and the host's mounts are not
    // looked at again until a reset.
    g_cards = std::vector<Card>{};
}

void sim_storage_card_add(const char* name, const char* linux_dir)
{
    if (!name || !linux_dir)
        return;
    std::lock_guard<std::mutex> lock(g_mu);
    // The first card added to an unset list replaces the defaults: neither the default card nor
    // mounted media join it.
    if (!g_cards)
        g_cards = std::vector<Card>{};
    g_cards->push_back(Card{phone_key(name).substr(1), strip_trailing_slashes(linux_dir), true});
}

// Works on the given text alone, so it can be tried with any table. The line "/dev/sdb1
// /media/user/USB\040KEY vfat" for the user "user" gives the name "USB KEY" and the folder
// "/media/user/USB KEY".
std::vector<std::pair<std::string, std::string>> sim_removable_mounts(const std::string& table,
                                                                      const std::string& user)
{
    std::vector<std::pair<std::string, std::string>> found;
    size_t at = 0;
    while (at < table.size()) {
        size_t end = table.find('\n', at);
        if (end == std::string::npos)
            end = table.size();
        std::string line = table.substr(at, end - at);
        at = end + 1;
        size_t first = line.find(' ');
        if (first == std::string::npos)
            continue;
        size_t second = line.find(' ', first + 1);
        std::string dir = unescape_mount_field(line.substr(first + 1, second == std::string::npos
                                                                          ? std::string::npos
                                                                          : second - first - 1));
        std::string parent;
        // The user's own folders are tried before plain "/media/", since the first hit stays:
        // "/media/user/KEY" then yields "KEY" and not "user/KEY", which the check below would
        // refuse.
        for (const std::string& base : {"/media/" + user + "/", "/run/media/" + user + "/", std::string("/media/")})
            if (parent.empty() && dir.size() > base.size() && dir.compare(0, base.size(), base) == 0)
                parent = base;
        if (parent.empty())
            continue;
        std::string name = dir.substr(parent.size());
        // A slash means a mount deeper down, and a backslash would split the name in a phone path.
        // "/media/<user>" itself only holds the media and is no card.
        if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
            (parent == "/media/" && name == user))
            continue;
        bool taken = false;
        for (const auto& entry : found)
            taken = taken || same_name(entry.first, name);
        if (!taken)
            found.emplace_back(name, dir);
    }
    return found;
}

void sim_storage_cards_reset()
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_cards.reset();
}

int32_t sim_storage_card_count()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return static_cast<int32_t>(cards_locked().size());
}

std::string sim_storage_card_name(int32_t index)
{
    std::lock_guard<std::mutex> lock(g_mu);
    const auto& cards = cards_locked();
    if (index < 0 || static_cast<size_t>(index) >= cards.size())
        return {};
    return cards[static_cast<size_t>(index)].name;
}

// Finds the Linux folder for a phone path and how much of the path it replaces: "\Storage
// Card\a.txt" gives the card's folder and 13, leaving "\a.txt" to append. The root covers any path
// with a leading backslash, so false means a null path or one without it.
bool sim_mount_lookup(const char* phone_path, std::string* linux_dir, size_t* prefix_len)
{
    if (!phone_path)
        return false;
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<Mount> mounts;
    std::string program = phone_key(program_phone_locked().c_str());
    mounts.push_back(Mount{program, program_dir_locked()});
    // Only a resource or cache folder set apart needs its own row; the default ones lie inside the
    // program folder and are reached through its mount.
    if (g_resource_dir)
        mounts.push_back(Mount{program + "\\resource", *g_resource_dir});
    if (g_cache_dir)
        mounts.push_back(Mount{program + "\\cache", *g_cache_dir});
    // Cards are added next to each other in list order, so a row's position minus first_card is
    // its index in cards. Rows added among them would break this.
    size_t first_card = mounts.size();
    std::vector<Card>& cards = cards_locked();
    for (const auto& card : cards)
        mounts.push_back(Mount{"\\" + card.name, card.dir});
    mounts.push_back(Mount{"", root_dir_locked()});
    const Mount* best = longest_match(mounts, phone_path, prefix_len);
    if (best && linux_dir) {
        *linux_dir = best->dir;
        size_t at = size_t(best - mounts.data());
        // The default card's folder is worked out only when it wins the search and the caller
        // wants the folder; a null linux_dir leaves it unasked.
        if (at >= first_card && at - first_card < cards.size() && !cards[at - first_card].asked) {
            Card& card = cards[at - first_card];
            // The user's home, not the device root: tests move the root, never the download folder.
            card.dir = default_download_dir(default_root_dir());
            // Remembered in g_cards, since cards refers to it, so xdg-user-dir runs once until the
            // list is reset.
            card.asked = true;
            *linux_dir = card.dir;
        }
    }
    return best != nullptr;
}

// Returns folders, cards and free-space overrides to their defaults. Identity mode, host names, OS
// version and screen size stay as set.
void sim_folders_reset()
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_program_dir.reset();
    g_resource_dir.reset();
    g_cache_dir.reset();
    g_program_phone.reset();
    g_root_dir.reset();
    g_cards.reset();
    g_free.clear();
}

void sim_free_space_set(const char* phone_folder, uint64_t bytes, uint64_t total_bytes)
{
    std::lock_guard<std::mutex> lock(g_mu);
    // A null or empty folder becomes the root's key, so that override covers each path without a
    // closer one.
    std::string key = phone_key(phone_folder);
    for (auto& entry : g_free) {
        if (same_name(entry.phone, key.c_str(), key.size())) {
            entry.bytes = bytes;
            entry.total = total_bytes;
            return;
        }
    }
    g_free.push_back(FreeOverride{key, bytes, total_bytes});
}

void sim_free_space_reset()
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_free.clear();
}

bool sim_free_space_lookup(const char* phone_path, uint64_t* bytes)
{
    if (!phone_path)
        return false;
    std::lock_guard<std::mutex> lock(g_mu);
    const FreeOverride* best = longest_match(g_free, phone_path, nullptr);
    if (best && bytes)
        *bytes = best->bytes;
    return best != nullptr;
}

bool sim_total_space_lookup(const char* phone_path, uint64_t* bytes)
{
    if (!phone_path)
        return false;
    std::lock_guard<std::mutex> lock(g_mu);
    const FreeOverride* best = longest_match(g_free, phone_path, nullptr);
    // Only the closest override counts: with a total of 100 on the root and 0 on "\Temp", a path
    // in "\Temp" answers false and does not fall back to 100.
    if (!best || best->total == 0)
        return false;
    if (bytes)
        *bytes = best->total;
    return true;
}

// Only keeps the flag for those who ask; the fsync in store_imei happens whatever it says.
void sim_file_sync_set(bool enabled)
{
    g_sync.store(enabled, std::memory_order_release);
}

bool sim_file_sync_enabled()
{
    return g_sync.load(std::memory_order_acquire);
}
