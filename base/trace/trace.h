// The development trace: lines that tell a developer what the engine did and why something
// failed. It is off by default and costs one load and one branch per trace point while off.
//
// Switching it on, per module:
//   - the environment variable KV_TRACE at process start, a list of module names separated by
//     commas or spaces ("http,data", "all"); KV_TRACE_FILE names a file that receives the lines
//     (appended) instead of stderr;
//   - trace_configure / trace_set_output at run time (test drivers, tests).
//
// A line reads "<seconds>.<milliseconds> <thread> <module>: <text>": the time is the simulated
// device's tick clock (so tests that steer the clock get steered times), the thread is the name
// given with trace_set_thread_name (the loop threads name themselves) or the kernel thread id.
// A line is written with one write call and is at most kTraceLineMax bytes; longer texts are cut.
// A line is UTF-8: the texts traced are ASCII, UTF-8 (Linux paths) or GBK (phone paths, the
// interface's texts, task names), and each run of bytes above 0x7F that is not UTF-8 throughout
// is read as GBK and written as UTF-8 (trace_text_to_utf8); a byte neither reads is written as
// "\xNN". A GBK run that happens to be UTF-8 as well (rare: one or two characters) stays as it
// is, so a trace point with a text known to be GBK converts it itself (gbk_to_utf8).
//
// Trace points use the macro, which evaluates its arguments only while the module is on:
//     KV_TRACE(TRACE_HTTP, "pipe %u: status %d from %s", pipe_id, status, host);
// The text goes through the bounded formatter (base/text/format.h), with its conversions only (no
// widths). A failure is traced where it happens, with what identifies it (task id,
// pipe, host, range, path) and the code's name from status_name().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Modules that can be switched on one by one. Append new ones before TRACE_MODULE_COUNT and add
// their names to the table in trace.cpp; never renumber (the numbers are bits of one word).
enum TraceModule : uint32_t {
    TRACE_LOOP = 0,      // "loop": the event loop, its start, stop and critical error
    TRACE_FILE = 1,      // "file": file operations on the file threads, the file manager
    TRACE_SOCKET = 2,    // "socket": the socket layer, name lookups, TLS
    TRACE_HTTP = 3,      // "http": HTTP pipes and resources
    TRACE_DATA = 4,      // "data": data managers, received and written ranges, state files
    TRACE_DISPATCH = 5,  // "dispatch": the dispatcher and the connect manager
    TRACE_TASK = 6,      // "task": the engine's calls, the task manager and the tasks
    TRACE_MEMBER = 7,    // "member": the member service's packets and login cipher
    TRACE_HUB = 8,       // "hub": the hub queries, their channels and answers
    TRACE_PEER = 9,      // "peer": the peer transport, P2P pipes and their commands
    TRACE_STORE = 10,    // "store": the manager's store files: damage met, repairs, replacements
    TRACE_IMAGE = 11,    // "image": the toolkit's image files refused or not written
    TRACE_MANAGER = 12,  // "manager": the manager thread, its calls and its settings file
    TRACE_FONT = 13,     // "font": the toolkit's face probe, fonts that cannot be made
    TRACE_XML = 14,      // "xml": documents the XML reader could not read to their end
    TRACE_UI = 15,       // "ui": UI messages refused, handler registrations that failed
    TRACE_NETCONN = 16,  // "netconn": the data connection: attempts, statuses, net types, engine starts
    TRACE_FTP = 17,      // "ftp": FTP pipes and resources
    TRACE_OFFLINE = 18,  // "offline": the offline service's requests and replies refused or failed
    TRACE_APP = 19,      // "app": the application's start, stop, single instance, skins and hand-over
    TRACE_PAGE = 20,     // "page": the page view's fetches, cache files, unpacking and pages refused
    TRACE_MODULE_COUNT
};

constexpr size_t kTraceLineMax = 1024;

// One bit per module; only the trace module writes it.
extern std::atomic<uint32_t> g_trace_modules;

inline bool trace_enabled(TraceModule module)
{
    return (g_trace_modules.load(std::memory_order_relaxed) & (1u << module)) != 0;
}

// Writes one line for module, whether or not the module is on (the macro asks first).
void trace_write(TraceModule module, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The text of n bytes as UTF-8 into out (room bytes, terminated), by the rule above; the bytes
// written without the terminator. A text that does not fit is cut at a whole character.
size_t trace_text_to_utf8(const char* text, size_t n, char* out, size_t room);

#define KV_TRACE(module, ...)                           \
    do {                                                \
        if (__builtin_expect(trace_enabled(module), 0)) \
            trace_write(module, __VA_ARGS__);           \
    } while (0)

// Switches on exactly the modules named in `modules` (commas or spaces between names, "all" for
// every module; null or empty switches tracing off). INVALID_ARGUMENT when a name is unknown;
// nothing changes then.
[[nodiscard]] int32_t trace_configure(const char* modules);
// The modules on, as a bit word (bit n is TraceModule n).
uint32_t trace_modules();
// Lines go to the file at the Linux path `path` (created with mode 0600, appended to), or to
// stderr when path is null. The system's error number when the file cannot be opened; the
// output then stays as it was.
[[nodiscard]] int32_t trace_set_output(const char* path);
// The name the calling thread's lines carry (at most 15 bytes are kept); also the thread's name
// for the system (ps, gdb).
void trace_set_thread_name(const char* name);
// The module's name in KV_TRACE ("http"), or "?" for a number outside the table.
const char* trace_module_name(TraceModule module);
