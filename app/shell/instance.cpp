#include "app/shell/instance.h"

#include "app/app_status.h"

#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_message.h"

#include "platform/sim_device.h"
#include "platform/vz_errno.h"

#include "base/file/file_status.h"
#include "base/file/folder_lock.h"
#include "base/memory/pool.h"
#include "base/trace/trace.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kLockName[] = "KORVANE_EMBED_WINDOW.lock";
constexpr char kSocketName[] = "KORVANE_EMBED_WINDOW.sock";

// The running instance's side. The lock and the socket's path are written under state_mu (the
// claim may run on another thread than the listen and the release).
struct InstanceState {
    std::mutex state_mu;
    int lock_fd = -1;
    int listen_fd = -1;
    int stop_fd = -1;
    std::string socket_path;
    std::thread listener;
    std::string
        program_folder;  // phone path of the program folder whose lock is held ("" when none)
};
InstanceState g_instance;

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A folder of the user's own: made when missing; a real folder (not a link) owned by the user;
// access for others taken away when it had any.
bool private_folder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
        KV_TRACE(TRACE_APP, "%s is not a folder of this user", path.c_str());
        return false;
    }
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)
        return false;
    return true;
}

// An existing folder of the user's own that others cannot enter (what $XDG_RUNTIME_DIR must be).
bool runtime_folder(const char* path)
{
    struct stat st {};
    return path && path[0] == '/' && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

void put_u32(uint8_t* at, uint32_t v)
{
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
    at[2] = uint8_t(v >> 16);
    at[3] = uint8_t(v >> 24);
}

uint32_t get_u32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

bool fill_address(const std::string& path, sockaddr_un* address)
{
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool write_all(int fd, const uint8_t* data, size_t n)
{
    size_t sent = 0;
    while (sent < n) {
        ssize_t w = send(fd, data + sent, n - sent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        sent += size_t(w);
    }
    return true;
}

// The completion of APP_MSG_COPY_DATA: the answer when the UI thread took the frame, then the
// connection and the record go. Runs on the UI thread, or on the listener's when the post is
// refused.
void finish_frame(uintptr_t param, int32_t)
{
    auto* frame = reinterpret_cast<AppHandedFrame*>(param);
    if (frame->answer != 0)
        (void)write_all(frame->fd, &frame->answer, 1);
    close(frame->fd);
    (void)ui_pool_free(frame);
}

// A connection being read: its deadline, the header so far, then the frame (allocated once the
// header is read and checked) with its data so far.
struct Reading {
    int fd;
    int64_t deadline;
    uint8_t header[APP_FRAME_HEADER];
    size_t got;  // bytes of the header, then of the data
    AppHandedFrame* frame;
};

void drop(Reading* reading)
{
    if (reading->frame)
        finish_frame(reinterpret_cast<uintptr_t>(reading->frame), 0);  // closes the connection
    else
        close(reading->fd);
}

// A new connection: another user's is closed unread; the connection's own is read from now on.
// False when it was closed.
bool admit(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) {
        KV_TRACE(TRACE_APP, "hand-over from user %u refused", unsigned(peer.uid));
        close(fd);
        return false;
    }
    return true;
}

// Reads what the connection has. True while the frame is incomplete; false once the reading is
// over: the frame handed to the UI thread (which then owns the connection), or the connection
// dropped (closed by the peer, a frame refused, no memory).
bool advance(Reading* reading, Widget* receiver)
{
    for (;;) {
        uint8_t* into = reading->header + reading->got;
        size_t want = APP_FRAME_HEADER - reading->got;
        if (reading->frame) {
            into = reinterpret_cast<uint8_t*>(reading->frame + 1) + reading->got;
            want = reading->frame->copy.size - reading->got;
        }
        if (want > 0) {
            ssize_t r = recv(reading->fd, into, want, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            if (r <= 0) {
                if (reading->frame)
                    KV_TRACE(TRACE_APP, "hand-over frame cut short");
                drop(reading);
                return false;
            }
            reading->got += size_t(r);
            if (size_t(r) < want)
                continue;
        }
        if (!reading->frame) {
            uint32_t kind = get_u32(reading->header);
            uint32_t word = get_u32(reading->header + 4);
            uint32_t length = get_u32(reading->header + 8);
            if ((kind != APP_FRAME_ACTIVATE && kind != APP_FRAME_COPY_DATA) ||
                length > APP_FRAME_MAX_DATA) {
                KV_TRACE(TRACE_APP, "hand-over frame refused: kind %u, %u bytes", kind, length);
                drop(reading);
                return false;
            }
            void* block = nullptr;
            if (ui_pool_alloc(sizeof(AppHandedFrame) + length, &block) != 0) {
                drop(reading);
                return false;
            }
            auto* frame = static_cast<AppHandedFrame*>(block);
            *frame = AppHandedFrame{
                AppCopyData{word, length, reinterpret_cast<uint8_t*>(frame + 1)}, kind, 0,
                reading->fd};
            reading->frame = frame;
            reading->got = 0;
            continue;
        }
        UiMessage* msg = ui_msg_create(receiver, APP_MSG_COPY_DATA,
                                       reinterpret_cast<uintptr_t>(reading->frame), finish_frame);
        if (!msg) {
            drop(reading);
            return false;
        }
        // A refused post finishes the message: the completion closes the connection unanswered.
        (void)ui_post_msg(msg);
        return false;
    }
}

// Serves up to APP_READING_MAX connections at once, each given APP_FRAME_READ_MS for its frame,
// so that idle connections delay no other; while that many are read, new ones wait in the
// listen queue.
void listen_loop(int listen_fd, Widget* receiver)
{
    std::vector<Reading> readings;
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({g_instance.stop_fd, POLLIN, 0});
        fds.push_back({readings.size() < APP_READING_MAX ? listen_fd : -1, POLLIN, 0});
        int64_t now = now_ms();
        int64_t wait = -1;
        for (const Reading& reading : readings) {
            fds.push_back({reading.fd, POLLIN, 0});
            int64_t left = std::max<int64_t>(reading.deadline - now, 0);
            wait = wait < 0 ? left : std::min(wait, left);
        }
        int ready = poll(fds.data(), fds.size(), int(wait));
        if (ready < 0 && errno != EINTR) {
            KV_TRACE(TRACE_APP, "the instance socket cannot be watched: errno %d", errno);
            break;
        }
        if (ready > 0 && (fds[0].revents & POLLIN))
            break;
        // The connections first (their slots in fds follow the readings' order), then the
        // listener.
        now = now_ms();
        size_t kept = 0;
        for (size_t i = 0; i < readings.size(); ++i) {
            Reading& reading = readings[i];
            bool open = true;
            if (ready > 0 && fds[i + 2].revents != 0)
                open = advance(&reading, receiver);
            if (open && now >= reading.deadline) {
                KV_TRACE(TRACE_APP, "hand-over frame not read within its time");
                drop(&reading);
                open = false;
            }
            if (open)
                readings[kept++] = reading;
        }
        readings.resize(kept);
        if (ready <= 0 || !(fds[1].revents & POLLIN))
            continue;
        while (readings.size() < APP_READING_MAX) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                break;
            if (!admit(fd))
                continue;
            Reading reading{fd, now_ms() + APP_FRAME_READ_MS, {}, 0, nullptr};
            // Most senders' frames are there already.
            if (advance(&reading, receiver))
                readings.push_back(reading);
        }
    }
    for (Reading& reading : readings)
        drop(&reading);
}

// UTF-8 to UTF-16LE for the values the hand-over carries (up to U+FFE5); false otherwise.
bool to_utf16le(const std::string& text, std::vector<uint8_t>* out)
{
    for (size_t i = 0; i < text.size();) {
        auto b = static_cast<uint8_t>(text[i]);
        uint32_t cp = 0;
        size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 0;
        if (n == 0 || i + n > text.size())
            return false;
        cp = n == 1 ? b : n == 2 ? (b & 0x1F) : (b & 0x0F);
        for (size_t k = 1; k < n; ++k) {
            auto c = static_cast<uint8_t>(text[i + k]);
            if ((c >> 6) != 0x2)
                return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        bool shortest = n == 1 || (n == 2 && cp >= 0x80) || (n == 3 && cp >= 0x800);
        if (!shortest || cp > 0xFFE5 || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out->push_back(uint8_t(cp));
        out->push_back(uint8_t(cp >> 8));
        i += n;
    }
    return true;
}

bool starts_with_ignoring_case(const std::string& text, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

int hex(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// The local path of a file URL ("file:///p" or "file://localhost/p"), percent-decoded; empty when
// it names another host or decodes badly.
std::string file_url_path(const std::string& url)
{
    std::string rest = url.substr(7);
    if (starts_with_ignoring_case(rest, "localhost/"))
        rest = rest.substr(9);
    if (rest.empty() || rest[0] != '/')
        return {};
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        if (i + 2 >= rest.size() || hex(rest[i + 1]) < 0 || hex(rest[i + 2]) < 0)
            return {};
        char decoded = char(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
        if (decoded == '\0')
            return {};
        path += decoded;
        i += 2;
    }
    return path;
}

}  // namespace

int32_t app_instance_folder(std::string* folder)
{
    std::vector<std::string> candidates;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_folder(runtime))
        candidates.push_back(std::string(runtime) + "/korvane");
    const char* temporary = std::getenv("TMPDIR");
    candidates.push_back(std::string(temporary && temporary[0] == '/' ? temporary : "/tmp") + "/korvane-" +
                         std::to_string(getuid()));
    // Where the folders others may write in offer none (another user made the folder in /tmp
    // first), the program folder does: the lock then still keeps a second manager off its files.
    std::string program = sim_program_folder();
    if (!program.empty())
        candidates.push_back(program + "/run");
    bool too_long = false;
    for (const std::string& candidate : candidates) {
        sockaddr_un probe{};
        if (candidate.size() + 1 + sizeof kSocketName > sizeof probe.sun_path) {
            too_long = true;
            continue;
        }
        if (!private_folder(candidate))
            continue;
        *folder = candidate;
        return 0;
    }
    KV_TRACE(TRACE_APP, "no private folder for the instance socket");
    return too_long ? APP_PATH_TOO_LONG : APP_NO_RUNTIME_FOLDER;
}

int32_t app_links_text(const std::vector<std::string>& links, std::vector<uint8_t>* utf16,
                       std::string* refused)
{
    utf16->clear();
    for (const std::string& link : links) {
        *refused = link;
        for (char c : link)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                return APP_TEXT_INVALID;
        std::string line = link;
        bool url = false;
        // Every scheme the running instance makes a task of (its portal's korvane links too; the
        // desktop entry registers ed2k), in small or capital letters.
        for (const char* scheme : {"http://", "https://", "ftp://", "ed2k://", "korvane://"})
            url = url || starts_with_ignoring_case(link, scheme);
        if (!url) {
            std::string path = starts_with_ignoring_case(link, "file://") ? file_url_path(link)
                                                                          : link;
            char resolved[PATH_MAX];
            struct stat st {};
            if (path.empty() || !realpath(path.c_str(), resolved) || stat(resolved, &st) != 0 ||
                !S_ISREG(st.st_mode))
                return APP_TEXT_INVALID;
            line = resolved;
        }
        if (!to_utf16le(line + "\r\n\t\t\t", utf16))
            return APP_TEXT_INVALID;
        if (utf16->size() > APP_FRAME_MAX_DATA)
            return APP_FRAME_INVALID;
    }
    refused->clear();
    return 0;
}

namespace {

// Sends one frame to the socket at path and waits for the answer (app_instance_send's answers).
int32_t send_frame(const std::string& path, uint32_t kind, const std::vector<uint8_t>& data, int32_t answer_wait_ms)
{
    sockaddr_un address{};
    if (!fill_address(path, &address))
        return APP_PATH_TOO_LONG;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return vz_errno_to_wsa(errno);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int32_t rc = vz_errno_to_wsa(errno);
        close(fd);
        return rc;
    }
    std::vector<uint8_t> frame(APP_FRAME_HEADER);
    put_u32(&frame[0], kind);
    put_u32(&frame[4], 0);
    put_u32(&frame[8], uint32_t(data.size()));
    frame.insert(frame.end(), data.begin(), data.end());
    uint8_t answer = 0;
    if (write_all(fd, frame.data(), frame.size())) {
        pollfd in{fd, POLLIN, 0};
        int64_t deadline = now_ms() + answer_wait_ms;
        for (;;) {
            int64_t left = deadline - now_ms();
            int ready = left > 0 ? poll(&in, 1, int(left)) : 0;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0 || recv(fd, &answer, 1, 0) != 1)
                answer = 0;
            break;
        }
    }
    close(fd);
    return answer == APP_ANSWER_TAKEN ? 0 : answer == APP_ANSWER_REFUSED ? APP_TEXT_INVALID
                                                                         : APP_PEER_REFUSED;
}

// The program folder's lock: taken (0, the folder noted for the release), or, held by another
// process, the frame handed to the socket it noted: *handed with the answer (0 or
// APP_TEXT_INVALID). APP_FOLDER_IN_USE when no hand-over was taken by the deadline. A lock that
// cannot be had at all (a folder that cannot be mapped) is traced and the start goes on.
int32_t claim_program_folder(uint32_t kind, const std::vector<uint8_t>& data, int64_t deadline, bool* handed)
{
    *handed = false;
    const std::string folder = sim_program_folder_phone();
    for (;;) {
        int32_t rc = vz_folder_lock(folder.c_str());
        if (rc == 0) {
            std::lock_guard<std::mutex> lock(g_instance.state_mu);
            g_instance.program_folder = folder;
            return 0;
        }
        if (rc != VZ_FOLDER_LOCKED) {
            KV_TRACE(TRACE_APP, "the lock of the program folder %s cannot be had: %d", folder.c_str(), rc);
            return 0;
        }
        std::string socket;
        if (vz_folder_lock_read_note(folder.c_str(), &socket) == 0 && !socket.empty()) {
            int64_t left = deadline - now_ms();
            rc = send_frame(socket, kind, data,
                            int32_t(std::min<int64_t>(APP_ANSWER_WAIT_MS, std::max<int64_t>(left, 1))));
            if (rc == 0 || rc == APP_TEXT_INVALID) {
                *handed = true;
                return rc;
            }
        }
        if (now_ms() >= deadline) {
            KV_TRACE(TRACE_APP, "the program folder %s is in use by a program that takes no hand-over",
                     folder.c_str());
            return APP_FOLDER_IN_USE;
        }
        // The holder is starting (its socket not noted yet) or ending: try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void release_program_folder()
{
    std::lock_guard<std::mutex> lock(g_instance.state_mu);
    if (!g_instance.program_folder.empty())
        vz_folder_unlock(g_instance.program_folder.c_str());
    g_instance.program_folder.clear();
}

}  // namespace

int32_t app_instance_send(const std::string& folder, uint32_t kind,
                          const std::vector<uint8_t>& data, int32_t answer_wait_ms)
{
    return send_frame(folder + "/" + kSocketName, kind, data, answer_wait_ms);
}

int32_t app_instance_claim(const std::vector<uint8_t>& data, bool* first, int32_t wait_ms)
{
    *first = true;
    uint32_t kind = data.empty() ? APP_FRAME_ACTIVATE : APP_FRAME_COPY_DATA;
    int64_t deadline = now_ms() + wait_ms;
    // The program folder first: two starts on one folder meet there whatever their runtime
    // folders.
    bool handed = false;
    int32_t rc = claim_program_folder(kind, data, deadline, &handed);
    if (handed || rc != 0) {
        *first = !handed;
        return rc;
    }
    std::string folder;
    rc = app_instance_folder(&folder);
    if (rc != 0)
        return rc;
    std::string lock_path = folder + "/" + kLockName;
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        KV_TRACE(TRACE_APP, "%s cannot be opened: errno %d", lock_path.c_str(), errno);
        return APP_NO_RUNTIME_FOLDER;
    }
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::lock_guard<std::mutex> lock(g_instance.state_mu);
            g_instance.lock_fd = fd;
            g_instance.socket_path = folder + "/" + kSocketName;
            return 0;
        }
        int64_t left = deadline - now_ms();
        rc = app_instance_send(folder, kind, data,
                               int32_t(std::min<int64_t>(APP_ANSWER_WAIT_MS, std::max<int64_t>(left, 1))));
        if (rc == 0 || rc == APP_TEXT_INVALID) {
            close(fd);
            release_program_folder();
            *first = false;
            return rc;
        }
        if (now_ms() >= deadline) {
            KV_TRACE(TRACE_APP, "the running instance neither answers nor ends");
            close(fd);
            release_program_folder();
            return APP_INSTANCE_RUNNING;
        }
        // The running instance is starting or shutting down: try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int32_t app_instance_listen(Widget* receiver)
{
    std::lock_guard<std::mutex> lock(g_instance.state_mu);
    if (g_instance.lock_fd < 0 || g_instance.listen_fd >= 0)
        return TK_NOT_DONE;
    sockaddr_un address{};
    if (!fill_address(g_instance.socket_path, &address))
        return APP_PATH_TOO_LONG;
    // The lock is ours: a socket file left by an instance that ended without removing it is stale.
    (void)unlink(g_instance.socket_path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int stop = eventfd(0, EFD_CLOEXEC);
    bool ok = fd >= 0 && stop >= 0 &&
              bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              chmod(g_instance.socket_path.c_str(), 0600) == 0 && listen(fd, 16) == 0;
    if (!ok) {
        int32_t rc = vz_errno_to_wsa(errno);
        KV_TRACE(TRACE_APP, "cannot listen on %s: errno %d", g_instance.socket_path.c_str(), errno);
        if (fd >= 0)
            close(fd);
        if (stop >= 0)
            close(stop);
        return rc;
    }
    g_instance.listen_fd = fd;
    g_instance.stop_fd = stop;
    g_instance.listener = std::thread(listen_loop, fd, receiver);
    // A start on this program folder with another runtime folder reaches the socket this way.
    if (!g_instance.program_folder.empty()) {
        int32_t noted =
            vz_folder_lock_write_note(g_instance.program_folder.c_str(), g_instance.socket_path);
        if (noted != 0)
            KV_TRACE(TRACE_APP, "the socket's path is not noted in the program folder's lock: %d", noted);
    }
    return 0;
}

void app_instance_stop_listening()
{
    std::lock_guard<std::mutex> lock(g_instance.state_mu);
    if (g_instance.listen_fd < 0)
        return;
    uint64_t one = 1;
    (void)!write(g_instance.stop_fd, &one, sizeof one);
    g_instance.listener.join();
    close(g_instance.listen_fd);
    close(g_instance.stop_fd);
    g_instance.listen_fd = -1;
    g_instance.stop_fd = -1;
    (void)unlink(g_instance.socket_path.c_str());
    if (!g_instance.program_folder.empty())
        (void)vz_folder_lock_write_note(g_instance.program_folder.c_str(), "");
}

void app_instance_release()
{
    app_instance_stop_listening();
    {
        std::lock_guard<std::mutex> lock(g_instance.state_mu);
        if (g_instance.lock_fd >= 0)
            close(g_instance.lock_fd);
        g_instance.lock_fd = -1;
    }
    release_program_folder();
}
