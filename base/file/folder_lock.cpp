/*
 * Lets one process at a time hold a folder, by an flock on a lock file inside it, and lets the
 * holder leave a short note in that file. Locking, unlocking and writing the note share a table of
 * held locks, keyed by the file's mapped Linux path. Reading the note opens the file separately
 * and needs no lock. A note can be written only while this process holds the folder.
 */
#include "base/file/folder_lock.h"

#include "base/file/file_status.h"
#include "base/file/path.h"
#include "base/status.h"
#include "base/trace/trace.h"
#include "platform/vz_errno.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

// A lock this process holds: the lock file's Linux path, its descriptor, how often it was taken.
struct HeldLock {
    std::string path;
    int fd;
    uint32_t count;
};

// Guards g_held. It must stay locked while a pointer from held() is in use, since adding or
// erasing an entry can move the others.
std::mutex g_mu;
std::vector<HeldLock> g_held;

// The lock file's Linux path; false when the folder cannot be mapped.
bool lock_path(const char* folder, std::string* out)
{
    char phone[VZ_PATH_SIZE];
    return folder && vz_folder_lock_path(folder, phone, sizeof phone) &&
           vz_path_map(phone, VZ_PATH_FROM_PROGRAM, out) == VZ_OK;
}

HeldLock* held(const std::string& path)
{
    for (HeldLock& h : g_held)
        if (h.path == path)
            return &h;
    return nullptr;
}

}  // namespace

bool vz_folder_lock_path(const char* folder, char* out, size_t size)
{
    size_t n = std::strlen(folder);
    bool slash = n > 0 && (folder[n - 1] == '\\' || folder[n - 1] == '/');
    // The sizeof includes the name's terminating zero. A 3-character folder without a final slash
    // needs 3 + 1 + sizeof bytes; with one, no separator is added.
    size_t need = n + (slash ? 0 : 1) + sizeof VZ_FOLDER_LOCK_NAME;
    if (need > size)
        return false;
    std::memcpy(out, folder, n);
    if (!slash)
        out[n++] = '\\';
    std::memcpy(out + n, VZ_FOLDER_LOCK_NAME, sizeof VZ_FOLDER_LOCK_NAME);
    return true;
}

int32_t vz_folder_lock(const char* folder)
{
    std::string path;
    if (!lock_path(folder, &path))
        return INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_mu);
    // Opening the file again would make a second flock owner, which the first would block even
    // within this process, so a repeated call only raises the count.
    if (HeldLock* h = held(path)) {
        ++h->count;
        return VZ_OK;
    }
    // The program's own file: only the user reads it (it names the user's socket).
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        int32_t rc = vz_errno_to_win32(errno);
        KV_TRACE(TRACE_FILE, "folder lock %s cannot be opened: errno %d", path.c_str(), errno);
        return rc;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may overwrite errno.
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK)
            return VZ_FOLDER_LOCKED;
        KV_TRACE(TRACE_FILE, "folder lock %s cannot be taken: errno %d", path.c_str(), err);
        return vz_errno_to_win32(err);
    }
    g_held.push_back(HeldLock{path, fd, 1});
    return VZ_OK;
}

void vz_folder_unlock(const char* folder)
{
    std::string path;
    if (!lock_path(folder, &path))
        return;
    std::lock_guard<std::mutex> lock(g_mu);
    HeldLock* h = held(path);
    // After two locks the first unlock leaves the count at 1 and returns; the second reaches 0 and
    // releases.
    if (h == nullptr || --h->count > 0)
        return;
    // The note names a way to reach this process: it goes before the lock.
    if (ftruncate(h->fd, 0) != 0)
        KV_TRACE(TRACE_FILE, "folder lock %s: its note stays (errno %d)", path.c_str(), errno);
    // Closing the descriptor gives up the flock; the lock file itself stays in the folder.
    close(h->fd);
    g_held.erase(g_held.begin() + (h - g_held.data()));
}

int32_t vz_folder_lock_write_note(const char* folder, const std::string& note)
{
    std::string path;
    if (!lock_path(folder, &path))
        return INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_mu);
    HeldLock* h = held(path);
    if (h == nullptr)
        return INVALID_ARGUMENT;
    // Emptying the file first keeps the tail of a longer old note from remaining behind a shorter
    // one.
    if (ftruncate(h->fd, 0) != 0 || pwrite(h->fd, note.data(), note.size(), 0) != static_cast<ssize_t>(note.size()))
        return vz_errno_to_win32(errno);
    return VZ_OK;
}

int32_t vz_folder_lock_read_note(const char* folder, std::string* note)
{
    note->clear();
    std::string path;
    if (!lock_path(folder, &path))
        return INVALID_ARGUMENT;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A missing lock file counts as success with an empty note.
    if (fd < 0)
        return errno == ENOENT ? int32_t{VZ_OK} : vz_errno_to_win32(errno);
    // A note longer than 1024 bytes is returned cut to that length.
    char buffer[1024];
    ssize_t got = pread(fd, buffer, sizeof buffer, 0);
    int err = errno;
    close(fd);
    if (got < 0)
        return vz_errno_to_win32(err);
    note->assign(buffer, static_cast<size_t>(got));
    return VZ_OK;
}
