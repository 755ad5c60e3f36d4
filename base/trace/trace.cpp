#include "base/trace/trace.h"

#include "base/status.h"
#include "base/text/codepage.h"
#include "base/text/format.h"
#include "platform/sim_device.h"
#include "platform/vz_errno.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

std::atomic<uint32_t> g_trace_modules{0};

namespace {

// Names in KV_TRACE, indexed by TraceModule.
constexpr const char* kModuleNames[TRACE_MODULE_COUNT] = {
    "loop", "file", "socket", "http", "data", "dispatch", "task", "member", "hub", "peer", "store",
    "image", "manager", "font", "xml", "ui", "netconn", "ftp", "offline", "app", "page",
};

constexpr uint32_t kAllModules = (1u << TRACE_MODULE_COUNT) - 1;
constexpr size_t kThreadNameMax = 16;  // what the system keeps, terminator included

// The output descriptor; changed under the lock so that no line goes to a closed descriptor.
pthread_mutex_t g_output_lock = PTHREAD_MUTEX_INITIALIZER;
int g_output_fd = STDERR_FILENO;

thread_local char t_thread_name[kThreadNameMax];

bool is_separator(char c)
{
    return c == ',' || c == ' ' || c == '\t';
}

// Parses a list of module names into a bit word; false at the first unknown name.
bool parse_modules(const char* text, uint32_t* out, const char** bad, size_t* bad_len)
{
    uint32_t bits = 0;
    const char* p = text != nullptr ? text : "";
    while (*p != '\0') {
        while (is_separator(*p))
            ++p;
        const char* start = p;
        while (*p != '\0' && !is_separator(*p))
            ++p;
        size_t len = static_cast<size_t>(p - start);
        if (len == 0)
            continue;
        bool found = false;
        if (len == 3 && memcmp(start, "all", 3) == 0) {
            bits |= kAllModules;
            found = true;
        }
        for (uint32_t m = 0; !found && m < TRACE_MODULE_COUNT; ++m) {
            if (strlen(kModuleNames[m]) == len && memcmp(start, kModuleNames[m], len) == 0) {
                bits |= 1u << m;
                found = true;
            }
        }
        if (!found) {
            *bad = start;
            *bad_len = len;
            return false;
        }
    }
    *out = bits;
    return true;
}

// Appends the calling thread's label: its trace name, else its kernel thread id.
size_t put_thread(char* out, size_t room)
{
    if (t_thread_name[0] != '\0')
        return static_cast<size_t>(string_format(out, room, "%s", t_thread_name));
    auto tid = static_cast<uint32_t>(syscall(SYS_gettid));
    return static_cast<size_t>(string_format(out, room, "%u", tid));
}

void write_all(int fd, const char* text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // a trace that cannot be written is lost; the program goes on
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void write_text(const char* text)
{
    write_all(STDERR_FILENO, text, strlen(text));
}

// Reads KV_TRACE and KV_TRACE_FILE once, before main. A wrong value is said on stderr and
// leaves tracing as it was.
struct EnvironmentSwitch {
    EnvironmentSwitch()
    {
        const char* file = getenv("KV_TRACE_FILE");
        if (file != nullptr && file[0] != '\0' && trace_set_output(file) != VZ_OK)
            write_text("KV_TRACE_FILE: the file cannot be opened; tracing goes to stderr\n");
        const char* modules = getenv("KV_TRACE");
        uint32_t bits = 0;
        const char* bad = nullptr;
        size_t bad_len = 0;
        if (modules == nullptr || parse_modules(modules, &bits, &bad, &bad_len)) {
            g_trace_modules.store(bits, std::memory_order_relaxed);
            return;
        }
        char line[kTraceLineMax];
        size_t len =
            static_cast<size_t>(string_format(line, sizeof line, "KV_TRACE: no module \""));
        size_t cut = bad_len < sizeof line - len - 1 ? bad_len : sizeof line - len - 1;
        memcpy(line + len, bad, cut);
        len += cut;
        len += static_cast<size_t>(string_format(line + len, sizeof line - len, "\"; known: all"));
        for (const char* name : kModuleNames)
            len += static_cast<size_t>(string_format(line + len, sizeof line - len, " %s", name));
        string_format(line + len, sizeof line - len, "\n");
        write_text(line);
    }
};
const EnvironmentSwitch g_environment_switch;

// The length of the UTF-8 sequence at p (n bytes left, p[0] above 0x7F), 0 when none starts
// there: a lead byte with its continuation bytes, no overlong form, no surrogate.
size_t utf8_sequence(const uint8_t* p, size_t n)
{
    size_t need = p[0] >= 0xC2 && p[0] <= 0xDF ? 2 : p[0] >= 0xE0 && p[0] <= 0xEF ? 3
                : p[0] >= 0xF0 && p[0] <= 0xF4 ? 4 : 0;
    if (need == 0 || need > n)
        return 0;
    for (size_t i = 1; i < need; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    }
    if ((p[0] == 0xE0 && p[1] < 0xA0) || (p[0] == 0xED && p[1] >= 0xA0) || (p[0] == 0xF0 && p[1] < 0x90) ||
        (p[0] == 0xF4 && p[1] >= 0x90))
        return 0;
    return need;
}

// Whether the run of bytes above 0x7F at p (n bytes left) is UTF-8 throughout; *end is where
// the run ends (the first byte below 0x80 or the end).
bool utf8_run(const uint8_t* p, size_t n, size_t* end)
{
    size_t i = 0;
    bool whole = true;
    while (i < n && p[i] >= 0x80) {
        size_t step = whole ? utf8_sequence(p + i, n - i) : 0;
        if (step == 0) {
            whole = false;
            step = 1;
        }
        i += step;
    }
    *end = i;
    return whole;
}

}  // namespace

size_t trace_text_to_utf8(const char* text, size_t n, char* out, size_t room)
{
    if (room == 0)
        return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    size_t len = 0;
    auto put = [&](const char* bytes, size_t count) {
        if (len + count >= room)
            return false;
        memcpy(out + len, bytes, count);
        len += count;
        return true;
    };
    size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            if (!put(text + i, 1))
                break;
            ++i;
            continue;
        }
        size_t end = 0;
        if (utf8_run(p + i, n - i, &end)) {
            if (!put(text + i, end))
                break;
            i += end;
            continue;
        }
        // Not UTF-8: GBK, the code page of phone paths and of the interface's texts. A pair's
        // trail byte may lie below 0x80, so the pairs are read on past the run.
        bool room_left = true;
        size_t stop = i + end;
        while (room_left && i < stop) {
            char utf8[4] = {};
            int32_t got = -1;
            if (p[i] >= 0x81 && p[i] <= 0xFE && i + 1 < n && p[i + 1] >= 0x40 && p[i + 1] != 0x7F &&
                p[i + 1] != 0xFF)
                got = gbk_char_to_utf8(text + i, utf8);
            if (got > 0) {
                room_left = put(utf8, size_t(got));
                i += 2;
                stop = stop > i ? stop : i;
            } else {
                char escape[8] = {};
                int32_t written = string_format(escape, sizeof escape, "\\x%x", unsigned(p[i]));
                room_left = put(escape, size_t(written));
                ++i;
            }
        }
        if (!room_left)
            break;
    }
    out[len] = '\0';
    return len;
}

void trace_write(TraceModule module, const char* format, ...)
{
    char line[kTraceLineMax];
    uint32_t tick = sim_clock_tick_ms();
    // The timestamp as seconds and zero-padded milliseconds (the formatter has no widths).
    uint32_t ms = tick % 1000;
    const char* pad = ms < 10 ? "00" : ms < 100 ? "0" : "";
    size_t len =
        static_cast<size_t>(string_format(line, sizeof line, "%u.%s%u ", tick / 1000, pad, ms));
    len += put_thread(line + len, sizeof line - len);
    len += static_cast<size_t>(
        string_format(line + len, sizeof line - len, " %s: ", trace_module_name(module)));
    char text[kTraceLineMax];
    va_list args;
    va_start(args, format);
    size_t text_len = static_cast<size_t>(string_vformat(text, sizeof text, format, args));
    va_end(args);
    len += trace_text_to_utf8(text, text_len, line + len, sizeof line - len);
    if (len >= sizeof line - 1)
        len = sizeof line - 2;  // a cut text keeps room for its line end
    line[len++] = '\n';
    pthread_mutex_lock(&g_output_lock);
    write_all(g_output_fd, line, len);
    pthread_mutex_unlock(&g_output_lock);
}

int32_t trace_configure(const char* modules)
{
    uint32_t bits = 0;
    const char* bad = nullptr;
    size_t bad_len = 0;
    if (!parse_modules(modules, &bits, &bad, &bad_len))
        return INVALID_ARGUMENT;
    g_trace_modules.store(bits, std::memory_order_relaxed);
    return VZ_OK;
}

uint32_t trace_modules()
{
    return g_trace_modules.load(std::memory_order_relaxed);
}

int32_t trace_set_output(const char* path)
{
    int fd = STDERR_FILENO;
    if (path != nullptr) {
        fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return vz_errno_to_win32(errno);
    }
    pthread_mutex_lock(&g_output_lock);
    int old = g_output_fd;
    g_output_fd = fd;
    pthread_mutex_unlock(&g_output_lock);
    if (old != STDERR_FILENO)
        close(old);
    return VZ_OK;
}

void trace_set_thread_name(const char* name)
{
    if (name == nullptr)
        name = "";
    size_t len = strnlen(name, kThreadNameMax - 1);
    memcpy(t_thread_name, name, len);
    t_thread_name[len] = '\0';
    pthread_setname_np(pthread_self(), t_thread_name);
}

const char* trace_module_name(TraceModule module)
{
    return module < TRACE_MODULE_COUNT ? kModuleNames[module] : "?";
}
