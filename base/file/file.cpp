#include "base/file/file.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/vz_errno.h"
#include "base/file/file_status.h"
#include "base/trace/trace.h"
#include "base/file/path.h"
#include "base/file/platform_hooks.h"
#include "platform/sim_device.h"

namespace {

constexpr size_t kCopyChunk = 65536;

// A failed call on a file; the callers decide the cases where a folder is meant.
int32_t sys_error(int err)
{
    return vz_errno_to_win32(err, VzErrnoUse::file);
}

bool is_dir(const std::string& linux_path)
{
    struct stat st{};
    return stat(linux_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string without_trailing_slash(std::string p)
{
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// A missing name: VZ_WIN_FILE_NOT_FOUND when the folder that should hold it exists,
// VZ_WIN_PATH_NOT_FOUND when that folder is missing.
int32_t missing_error(const std::string& linux_path)
{
    std::string p = without_trailing_slash(linux_path);
    size_t slash = p.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    return is_dir(parent) ? VZ_WIN_FILE_NOT_FOUND : VZ_WIN_PATH_NOT_FOUND;
}

// Translates errno of a call on a path: a missing name is told apart from a missing folder.
int32_t path_error(int err, const std::string& linux_path)
{
    return err == ENOENT ? missing_error(linux_path) : sys_error(err);
}

// Normalised phone path -> Linux path, relative paths taken from `base`.
int32_t map_path(const char* path, int32_t base, std::string* linux_path)
{
    char absolute[VZ_PATH_SIZE];
    int32_t rc = vz_path_resolve(path, base, absolute);
    if (rc != VZ_OK)
        return rc;
    return vz_path_to_linux(absolute, linux_path);
}

// The folder holding a path's last name, opened by walking the names below the path's mount one
// at a time, and that last name. The mount's folder is the user's (or the device's) and is taken
// as it is; below it the phone knew only plain files and folders, so a symbolic link there is
// never followed: a download folder's link to elsewhere would let a task write outside it.
struct Parent {
    int fd = -1;
    std::string name;
    Parent() = default;
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;
    ~Parent()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The error of a name below a mount that could not be opened without following links:
// VZ_FILE_IS_LINK when it is a link.
int32_t below_error(int err, int folder, const char* name, const std::string& linux_path)
{
    struct stat st{};
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        KV_TRACE(TRACE_FILE, "not following the link %s in %s", name, linux_path.c_str());
        return VZ_FILE_IS_LINK;
    }
    return err == ENOENT ? int32_t{VZ_WIN_PATH_NOT_FOUND} : sys_error(err);
}

// Maps a phone path and opens the folder holding its last name (see Parent). A folder below the
// mount that is missing gives VZ_WIN_PATH_NOT_FOUND; one that is a link, VZ_FILE_IS_LINK.
int32_t open_parent(const char* path, int32_t base, Parent* parent, std::string* linux_out = nullptr)
{
    char absolute[VZ_PATH_SIZE];
    int32_t rc = vz_path_resolve(path, base, absolute);
    std::string linux_path;
    size_t mount_len = 0;
    if (rc == VZ_OK)
        rc = vz_path_to_linux(absolute, &linux_path, nullptr, &mount_len);
    if (rc != VZ_OK)
        return rc;
    std::string mount = linux_path.substr(0, mount_len);
    std::string rest = linux_path.substr(mount_len);
    while (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) {
        // The mount's folder itself: named from the folder above it.
        mount = without_trailing_slash(mount);
        size_t slash = mount.rfind('/');
        rest = slash == std::string::npos ? mount : mount.substr(slash + 1);
        mount = slash == std::string::npos ? "." : (slash == 0 ? "/" : mount.substr(0, slash));
        start = 0;
    }
    int fd = open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return vz_errno_to_win32(errno, VzErrnoUse::folder);
    for (;;) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos)
            break;
        std::string name = rest.substr(start, end - start);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            rc = below_error(errno, fd, name.c_str(), linux_path);
            close(fd);
            return rc;
        }
        close(fd);
        fd = next;
        start = end + 1;
    }
    parent->fd = fd;
    parent->name = rest.substr(start);
    if (linux_out)
        *linux_out = std::move(linux_path);
    return VZ_OK;
}

// The program's own files (settings, stores, usage records), which lie in its folder itself,
// may hold credentials: only the user may read them. Every other file (downloads, also in a
// folder below the program's) is created as the user's other files are: 0666 less the umask.
mode_t create_mode(const std::string& linux_path)
{
    std::string program = sim_program_folder();
    if (program.empty())
        return 0666;
    if (program != "/")
        program.push_back('/');
    bool own = linux_path.compare(0, program.size(), program) == 0 &&
               linux_path.find('/', program.size()) == std::string::npos;
    return own ? 0600 : 0666;
}

const PlatformHooks* hooks()
{
    return platform_hooks_get();
}

void flush_data(VzFile file)
{
    if (sim_file_sync_enabled())
        fdatasync(file);
}

// Moves n bytes with a call that may move only part of them (read, write, pread, pwrite; it is
// given the bytes done so far), retrying after signals. A read stops early at the end of the
// file; a write that moves nothing means a full disk. *count, when given, follows the progress.
template <typename Call>
int32_t transfer(size_t n, size_t* count, bool writing, Call call)
{
    size_t done = 0;
    if (count)
        *count = 0;
    while (done < n) {
        ssize_t moved = call(done);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved < 0)
            return sys_error(errno);
        if (moved == 0)
            return writing ? int32_t{VZ_WIN_DISK_FULL} : int32_t{VZ_OK};
        done += static_cast<size_t>(moved);
        if (count)
            *count = done;
    }
    return VZ_OK;
}

// Whether n bytes at offset stay within the largest file offset.
bool range_fits(uint64_t offset, size_t n)
{
    return offset <= static_cast<uint64_t>(INT64_MAX) && n <= static_cast<uint64_t>(INT64_MAX) - offset;
}

// Removes a path's last name (unlinkat's flags: 0 for a file, AT_REMOVEDIR for a folder) from its
// folder, reached without following links.
int32_t unlink_below(const char* path, int32_t base, int flags)
{
    Parent parent;
    int32_t rc = open_parent(path, base, &parent);
    if (rc != VZ_OK)
        return rc;
    if (unlinkat(parent.fd, parent.name.c_str(), flags) == 0)
        return VZ_OK;
    return errno == ENOENT ? int32_t{VZ_WIN_FILE_NOT_FOUND} : sys_error(errno);
}

// A failed rename: a missing source is told apart from a missing target folder.
int32_t rename_error(int err, const Parent& from)
{
    if (err != ENOENT)
        return sys_error(err);
    struct stat st{};
    return fstatat(from.fd, from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? VZ_WIN_FILE_NOT_FOUND : VZ_WIN_PATH_NOT_FOUND;
}

// The folders of both names of a rename or copy; the second path's relative form follows the
// first path (see vz_rename_file).
int32_t open_pair(const char* first, const char* second, Parent* first_parent, Parent* second_parent)
{
    int32_t base = vz_path_is_absolute(first) ? VZ_PATH_FROM_ROOT : VZ_PATH_FROM_PROGRAM;
    int32_t rc = open_parent(first, base, first_parent);
    if (rc == VZ_OK)
        rc = open_parent(second, base, second_parent);
    return rc;
}

// Normalises a path argument of a public call into a VZ_PATH_SIZE buffer.
int32_t normalize(const char* path, char* out, bool folder)
{
    size_t len = 0;
    return folder ? vz_normalize_dir_path(path, out, VZ_PATH_SIZE, &len) : vz_normalize_path(path, out, VZ_PATH_SIZE, &len);
}

// Runs a system form on the normalised path, or returns the normaliser's error.
template <typename SystemForm>
int32_t with_normalized(const char* path, bool folder, SystemForm system_form)
{
    char normal[VZ_PATH_SIZE];
    int32_t rc = normalize(path, normal, folder);
    return rc != VZ_OK ? rc : system_form(normal);
}

// The same for a call taking two paths.
template <typename SystemForm>
int32_t with_normalized_pair(const char* first, const char* second, SystemForm system_form)
{
    char one[VZ_PATH_SIZE];
    char two[VZ_PATH_SIZE];
    int32_t rc = normalize(first, one, false);
    if (rc == VZ_OK)
        rc = normalize(second, two, false);
    return rc != VZ_OK ? rc : system_form(one, two);
}

// Byte copy for file systems where copy_file_range does not apply.
int32_t copy_by_reading(int from, int to)
{
    char buf[kCopyChunk];
    for (;;) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return sys_error(errno);
        if (n == 0)
            return VZ_OK;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return sys_error(errno);
            done += w;
        }
    }
}

int32_t copy_contents(int from, int to)
{
    for (;;) {
        ssize_t n = copy_file_range(from, nullptr, to, nullptr, kCopyChunk * 16, 0);
        if (n > 0)
            continue;
        if (n == 0)
            return VZ_OK;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)
            return copy_by_reading(from, to);
        return sys_error(errno);
    }
}

// State of one tree deletion; nftw gives its callback no user pointer.
thread_local int t_tree_errno = 0;

int remove_entry(const char* fpath, const struct stat*, int typeflag, struct FTW*)
{
    // FTW_PHYS reports a link as FTW_SL or FTW_SLN: it is unlinked, its target left alone.
    int rc = (typeflag == FTW_DP || typeflag == FTW_DNR) ? rmdir(fpath) : unlink(fpath);
    if (rc != 0) {
        t_tree_errno = errno;
        return 1;
    }
    return 0;
}

// True when removing linux_path would remove a mount's folder: the device root, the program
// folder or a storage card, or a folder holding one of them.
bool holds_mount(const std::string& linux_path)
{
    // A link is removed itself; what it points to is never touched.
    struct stat st{};
    if (lstat(linux_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return false;
    char real[PATH_MAX];
    if (!realpath(linux_path.c_str(), real))
        return false;
    std::string target = real;
    std::vector<std::string> mounts{sim_device_root(), sim_program_folder()};
    for (int32_t i = 0; i < sim_storage_card_count(); ++i) {
        std::string card = "\\" + sim_storage_card_name(i);
        std::string dir;
        if (sim_mount_lookup(card.c_str(), &dir, nullptr))
            mounts.push_back(dir);
    }
    for (const auto& m : mounts) {
        char mount_real[PATH_MAX];
        if (!realpath(m.c_str(), mount_real))
            continue;
        std::string mr = mount_real;
        if (mr == target || target == "/" || (mr.size() > target.size() && mr.compare(0, target.size(), target) == 0 && mr[target.size()] == '/'))
            return true;
    }
    return false;
}

// The temporary file of a replace, in the same folder: the name with ".tmp" appended, or, when
// that is longer than a name may be, a hidden name made of the FNV-1a hash of the name.
std::string replace_temp_path(const std::string& name)
{
    if (name.size() + 4 <= NAME_MAX)
        return name + ".tmp";
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : name)
        hash = (hash ^ c) * 1099511628211ull;
    char hex[17];
    for (int i = 15; i >= 0; --i, hash >>= 4)
        hex[i] = "0123456789abcdef"[hash & 15];
    hex[16] = '\0';
    return "." + std::string(hex) + ".tmp";
}

}  // namespace

// ---- Handle calls ------------------------------------------------------------------------------

int32_t vz_seek_file(VzFile file, uint64_t offset)
{
    if (const PlatformHooks* h = hooks(); h && h->seek)
        return h->seek(file, offset);
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return VZ_WIN_INVALID_PARAMETER;
    if (lseek(file, static_cast<off_t>(offset), SEEK_SET) < 0)
        return sys_error(errno);
    return VZ_OK;
}

int32_t vz_get_file_size(VzFile file, uint64_t* size)
{
    if (const PlatformHooks* h = hooks(); h && h->size)
        return h->size(file, size);
    if (!size)
        return INVALID_ARGUMENT;
    *size = 0;
    struct stat st{};
    if (fstat(file, &st) != 0)
        return sys_error(errno);
    *size = static_cast<uint64_t>(st.st_size);
    return VZ_OK;
}

int32_t vz_close_file(VzFile file)
{
    if (const PlatformHooks* h = hooks(); h && h->close)
        return h->close(file);
    // Linux releases the descriptor even when close reports an error; retrying would close
    // another file's descriptor.
    if (close(file) != 0 && errno != EINTR)
        return sys_error(errno);
    return VZ_OK;
}

int32_t vz_read_file(VzFile file, void* buffer, size_t n, size_t* count)
{
    if (const PlatformHooks* h = hooks(); h && h->read)
        return h->read(file, buffer, n, count);
    char* to = static_cast<char*>(buffer);
    return transfer(n, count, false, [=](size_t done) { return read(file, to + done, n - done); });
}

int32_t vz_write_file(VzFile file, const void* data, size_t n, size_t* count)
{
    if (const PlatformHooks* h = hooks(); h && h->write)
        return h->write(file, data, n, count);
    const char* from = static_cast<const char*>(data);
    return transfer(n, count, true, [=](size_t done) { return write(file, from + done, n - done); });
}

int32_t vz_pread_file(VzFile file, void* buffer, size_t n, uint64_t offset, size_t* count)
{
    if (const PlatformHooks* h = hooks(); h && h->pread)
        return h->pread(file, buffer, n, offset, count);
    if (count)
        *count = 0;
    if (!range_fits(offset, n))
        return VZ_WIN_INVALID_PARAMETER;
    char* to = static_cast<char*>(buffer);
    return transfer(n, count, false, [=](size_t done) {
        return pread(file, to + done, n - done, static_cast<off_t>(offset + done));
    });
}

namespace {

// The positioned write itself: every byte or an error (the count stays 0 then).
int32_t pwrite_all(VzFile file, const void* data, size_t n, uint64_t offset, size_t* count)
{
    if (count)
        *count = 0;
    if (!range_fits(offset, n))
        return VZ_WIN_INVALID_PARAMETER;
    const char* from = static_cast<const char*>(data);
    size_t written = 0;
    int32_t rc = transfer(n, &written, true, [=](size_t done) {
        return pwrite(file, from + done, n - done, static_cast<off_t>(offset + done));
    });
    if (rc == VZ_OK && count)
        *count = written;
    return rc;
}

}  // namespace

int32_t vz_pwrite_file(VzFile file, const void* data, size_t n, uint64_t offset, size_t* count)
{
    if (const PlatformHooks* h = hooks(); h && h->pwrite)
        return h->pwrite(file, data, n, offset, count);
    int32_t rc = pwrite_all(file, data, n, offset, count);
    if (rc == VZ_OK)
        flush_data(file);
    return rc;
}

int32_t vz_pwrite_file_unsynced(VzFile file, const void* data, size_t n, uint64_t offset, size_t* count)
{
    if (const PlatformHooks* h = hooks(); h && h->pwrite_unsynced)
        return h->pwrite_unsynced(file, data, n, offset, count);
    int32_t rc = pwrite_all(file, data, n, offset, count);
    // The disk starts on the bytes now rather than at the flush that follows, which then finds
    // them (mostly) written and returns soon.
    if (rc == VZ_OK && n != 0 && sim_file_sync_enabled())
        (void)sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
    return rc;
}

int32_t vz_write_file_buffered(VzFile file, char* buffer, size_t capacity, size_t* fill, const void* data, size_t n)
{
    if (!buffer || !fill || *fill > capacity || (n > 0 && !data))
        return INVALID_ARGUMENT;
    if (n > capacity - *fill) {
        int32_t rc = vz_write_file(file, buffer, *fill, nullptr);
        if (rc != VZ_OK)
            return rc;
        *fill = 0;
    }
    if (n > capacity)
        return vz_write_file(file, data, n, nullptr);
    memcpy(buffer + *fill, data, n);
    *fill += n;
    return VZ_OK;
}

int32_t vz_enlarge_file(VzFile file, uint64_t target, uint64_t* current)
{
    if (const PlatformHooks* h = hooks(); h && h->enlarge)
        return h->enlarge(file, target, current);
    if (!current)
        return INVALID_ARGUMENT;
    // A target at or below the current size leaves the file alone: writing at target - 1 would
    // overwrite data.
    if (*current >= target)
        return VZ_OK;
    if (target > static_cast<uint64_t>(INT64_MAX))
        return VZ_WIN_INVALID_PARAMETER;
    uint64_t grown = target - *current > VZ_ENLARGE_STEP ? *current + VZ_ENLARGE_STEP : target;
    // A sparse file would keep no space for the download: reserve the blocks of the new step.
    // Not flushed here: the new size reaches the disk with the file's next flush (a data file's
    // first flush comes before a state file records anything of it).
    int err = posix_fallocate(file, static_cast<off_t>(*current), static_cast<off_t>(grown - *current));
    if (err != 0)
        return sys_error(err);
    *current = grown;
    return VZ_OK;
}

int32_t vz_truncate_file(VzFile file, uint64_t size)
{
    if (const PlatformHooks* h = hooks(); h && h->truncate)
        return h->truncate(file, size);
    if (size > static_cast<uint64_t>(INT64_MAX))
        return VZ_WIN_INVALID_PARAMETER;
    for (;;) {
        if (ftruncate(file, static_cast<off_t>(size)) == 0)
            break;
        if (errno != EINTR)
            return sys_error(errno);
    }
    flush_data(file);
    return VZ_OK;
}

int32_t vz_flush_file(VzFile file)
{
    if (const PlatformHooks* h = hooks(); h && h->flush)
        return h->flush(file);
    if (sim_file_sync_enabled() && fsync(file) != 0)
        return sys_error(errno);
    return VZ_OK;
}

// ---- System forms ------------------------------------------------------------------------------

namespace {

int32_t os_open(const char* path, bool private_file, VzFile* file)
{
    if (!file)
        return INVALID_ARGUMENT;
    *file = VZ_INVALID_FILE;
    Parent parent;
    std::string linux_path;
    int32_t rc = open_parent(path, VZ_PATH_FROM_PROGRAM, &parent, &linux_path);
    if (rc != VZ_OK)
        return rc;
    mode_t create = private_file ? 0600 : create_mode(linux_path);
    int fd = openat(parent.fd, parent.name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, create);
    if (fd < 0 && errno == ELOOP)
        return below_error(errno, parent.fd, parent.name.c_str(), linux_path);
    if (fd < 0)
        return vz_errno_to_win32(errno, VzErrnoUse::folder);
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    *file = fd;
    return VZ_OK;
}

}  // namespace

int32_t vz_os_open_file(const char* path, VzFile* file)
{
    return os_open(path, false, file);
}

int32_t vz_os_open_private_file(const char* path, VzFile* file)
{
    return os_open(path, true, file);
}

int32_t vz_os_rename_file(const char* old_path, const char* new_path)
{
    Parent from;
    Parent to;
    int32_t rc = open_pair(old_path, new_path, &from, &to);
    if (rc != VZ_OK)
        return rc;
    if (renameat2(from.fd, from.name.c_str(), to.fd, to.name.c_str(), RENAME_NOREPLACE) == 0)
        return VZ_OK;
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
        // A file system without the no-replace flag: a hard link never replaces either.
        struct stat st{};
        if (fstatat(from.fd, from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
            if (linkat(from.fd, from.name.c_str(), to.fd, to.name.c_str(), 0) != 0)
                err = errno;
            else if (unlinkat(from.fd, from.name.c_str(), 0) != 0)
                err = errno;
            else
                return VZ_OK;
        }
    }
    if (err == EEXIST || err == ENOTEMPTY)
        return VZ_WIN_ALREADY_EXISTS;
    return rename_error(err, from);
}

int32_t vz_os_copy_file(const char* source, const char* target)
{
    Parent from;
    Parent to;
    int32_t rc = open_pair(source, target, &from, &to);
    if (rc != VZ_OK)
        return rc;
    int in = openat(from.fd, from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0 && errno == ELOOP)
        return below_error(errno, from.fd, from.name.c_str(), from.name);
    if (in < 0)
        return errno == ENOENT ? int32_t{VZ_WIN_FILE_NOT_FOUND} : sys_error(errno);
    struct stat st{};
    if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
        rc = S_ISDIR(st.st_mode) ? VZ_WIN_ACCESS_DENIED : sys_error(errno);
        close(in);
        return rc;
    }
    int out = openat(to.fd, to.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        int err = errno;
        close(in);
        if (err == EEXIST)
            return VZ_WIN_FILE_EXISTS;
        return err == ENOENT ? VZ_WIN_PATH_NOT_FOUND : sys_error(err);
    }
    rc = copy_contents(in, out);
    if (rc == VZ_OK) {
        // A copy keeps the source's last-write time, as the phone's copy did.
        timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(out, times);
    }
    close(in);
    if (close(out) != 0 && rc == VZ_OK && errno != EINTR)
        rc = sys_error(errno);
    if (rc != VZ_OK)
        unlinkat(to.fd, to.name.c_str(), 0);  // no half copy is left behind
    return rc;
}

int32_t vz_os_delete_file(const char* path)
{
    return unlink_below(path, VZ_PATH_FROM_PROGRAM, 0);
}

namespace {

// The replace of both forms; a private file is made readable by the user only, wherever it lies.
int32_t replace_file(const char* path, const void* data, size_t n, bool private_file)
{
    if (n > 0 && data == nullptr)
        return INVALID_ARGUMENT;
    Parent parent;
    std::string target;
    int32_t rc = open_parent(path, VZ_PATH_FROM_PROGRAM, &parent, &target);
    if (rc != VZ_OK)
        return rc;
    std::string temp = replace_temp_path(parent.name);
    mode_t mode = private_file ? 0600 : create_mode(target);
    // O_TRUNC: a temporary file left by a crash may be longer than the new content (and, made
    // before, may have another mode). O_NOFOLLOW: a link placed under the temporary name would
    // have the state written over the file it points to.
    int fd = openat(parent.fd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == ELOOP)
        return below_error(errno, parent.fd, temp.c_str(), target);
    if (fd < 0)
        return vz_errno_to_win32(errno, VzErrnoUse::folder);
    if (private_file && fchmod(fd, mode) != 0)
        rc = sys_error(errno);
    if (rc == VZ_OK && n > 0)
        rc = vz_pwrite_file(fd, data, n, 0, nullptr);
    if (rc == VZ_OK && sim_file_sync_enabled() && fsync(fd) != 0)
        rc = sys_error(errno);
    if (close(fd) != 0 && rc == VZ_OK && errno != EINTR)
        rc = sys_error(errno);
    // A link under the file's own name is replaced, never followed.
    if (rc == VZ_OK && renameat(parent.fd, temp.c_str(), parent.fd, parent.name.c_str()) != 0)
        rc = sys_error(errno);
    if (rc != VZ_OK) {
        unlinkat(parent.fd, temp.c_str(), 0);
        return rc;
    }
    return sim_file_sync_enabled() && fsync(parent.fd) != 0 ? sys_error(errno) : VZ_OK;
}

}  // namespace

int32_t vz_os_replace_file(const char* path, const void* data, size_t n)
{
    return replace_file(path, data, n, false);
}

int32_t vz_os_replace_private_file(const char* path, const void* data, size_t n)
{
    return replace_file(path, data, n, true);
}

int32_t vz_os_rename_over_file(const char* old_path, const char* new_path)
{
    Parent from;
    Parent to;
    int32_t rc = open_pair(old_path, new_path, &from, &to);
    if (rc != VZ_OK)
        return rc;
    if (renameat(from.fd, from.name.c_str(), to.fd, to.name.c_str()) != 0)
        return rename_error(errno, from);
    return sim_file_sync_enabled() && fsync(to.fd) != 0 ? sys_error(errno) : VZ_OK;
}

bool vz_file_exist(const char* path, int32_t base)
{
    std::string linux_path;
    if (map_path(path, base, &linux_path) != VZ_OK)
        return false;
    struct stat st{};
    return stat(linux_path.c_str(), &st) == 0;
}

int32_t vz_os_mkdir(const char* path)
{
    Parent parent;
    std::string linux_path;
    int32_t rc = open_parent(path, VZ_PATH_FROM_ROOT, &parent, &linux_path);
    if (rc != VZ_OK)
        return rc;
    if (mkdirat(parent.fd, parent.name.c_str(), 0755) == 0)
        return VZ_OK;
    if (errno != EEXIST)
        return vz_errno_to_win32(errno, VzErrnoUse::folder);
    // A link in the folder's place is no folder of ours: what is made in it would lie elsewhere.
    struct stat st{};
    if (fstatat(parent.fd, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return below_error(EEXIST, parent.fd, parent.name.c_str(), linux_path);
    // Nor is a file: a download saved "in" it would fail only later, with no word why.
    if (fstatat(parent.fd, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        return VZ_WIN_FILE_EXISTS;
    return VZ_OK;
}

int32_t vz_os_mkdir_parents(char* path)
{
    if (!path)
        return INVALID_ARGUMENT;
    ptrdiff_t sep = vz_path_last_sep(path, strlen(path));
    if (sep < 0)
        return VZ_FILE_NO_PARENT;
    if (sep == 0)
        return vz_os_mkdir("\\");
    path[sep] = '\0';
    int32_t rc = vz_os_mkdir(path);
    if (rc == VZ_WIN_PATH_NOT_FOUND) {
        rc = vz_os_mkdir_parents(path);
        if (rc == VZ_OK)
            rc = vz_os_mkdir(path);
    }
    path[sep] = '\\';
    return rc;
}

int32_t vz_os_mkdir_recursive(const char* path)
{
    // Made absolute first, so that the parents are found towards "\" and never the cwd.
    char absolute[VZ_PATH_SIZE];
    int32_t rc = vz_path_resolve(path, VZ_PATH_FROM_ROOT, absolute);
    if (rc != VZ_OK)
        return rc;
    rc = vz_os_mkdir(absolute);
    if (rc == VZ_WIN_PATH_NOT_FOUND) {
        char copy[VZ_PATH_SIZE];
        memcpy(copy, absolute, sizeof copy);
        rc = vz_os_mkdir_parents(copy);
        if (rc == VZ_OK)
            rc = vz_os_mkdir(absolute);
    }
    return rc;
}

int32_t vz_os_rmdir(const char* path)
{
    return unlink_below(path, VZ_PATH_FROM_ROOT, AT_REMOVEDIR);
}

int32_t vz_os_get_file_info(const char* path, uint64_t* size, uint32_t* time)
{
    if (size)
        *size = 0;
    if (time)
        *time = 0;
    std::string linux_path;
    int32_t rc = map_path(path, VZ_PATH_FROM_PROGRAM, &linux_path);
    if (rc != VZ_OK)
        return rc;
    // Only asks: a missing file is not created.
    struct stat st{};
    if (stat(linux_path.c_str(), &st) != 0)
        return path_error(errno, linux_path);
    if (S_ISDIR(st.st_mode))
        return VZ_WIN_ACCESS_DENIED;  // the phone could not open a folder as a file
    if (size)
        *size = static_cast<uint64_t>(st.st_size);
    if (time) {
        int64_t sec = st.st_mtim.tv_sec;
        *time = sec < 0 ? 0 : (sec > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(sec));
    }
    return VZ_OK;
}

int32_t vz_get_free_disk(const char* path, uint32_t* free_kb)
{
    if (!free_kb)
        return INVALID_ARGUMENT;
    *free_kb = 0;
    // The folder part of an absolute path is measured ("\<card>" itself when there is no
    // other backslash); for a relative path, the program folder.
    char folder[VZ_PATH_SIZE];
    int32_t rc = vz_path_resolve(vz_path_is_absolute(path) ? path : "", VZ_PATH_FROM_PROGRAM, folder);
    if (rc != VZ_OK)
        return rc;
    ptrdiff_t sep = vz_path_last_sep(folder, strlen(folder));
    if (sep > 0)
        folder[sep] = '\0';
    std::string linux_path;
    std::string phone;
    rc = vz_path_to_linux(folder, &linux_path, &phone);
    if (rc != VZ_OK)
        return rc;
    unsigned __int128 bytes = 0;
    uint64_t forced = 0;
    if (sim_free_space_lookup(phone.c_str(), &forced)) {
        bytes = forced;
    } else {
        struct statvfs vfs{};
        if (statvfs(linux_path.c_str(), &vfs) != 0)
            return vz_errno_to_win32(errno, VzErrnoUse::folder);
        bytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
    }
    // Saturates: a volume with 4 TiB or more free must not look nearly full.
    unsigned __int128 kb = bytes / 1024;
    *free_kb = kb > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kb);
    return VZ_OK;
}

// ---- Path calls --------------------------------------------------------------------------------

int32_t vz_open_file(const char* path, int32_t mode, VzFile* file)
{
    if (const PlatformHooks* h = hooks(); h && h->open)
        return h->open(path, mode, file);
    if ((mode & VZ_OPEN_PRIVATE) != 0)
        return with_normalized(path, false, [file](const char* p) { return vz_os_open_private_file(p, file); });
    return with_normalized(path, false, [file](const char* p) { return vz_os_open_file(p, file); });
}

int32_t vz_rename_file(const char* old_path, const char* new_path)
{
    return with_normalized_pair(old_path, new_path, vz_os_rename_file);
}

int32_t vz_copy_file(const char* source, const char* target)
{
    return with_normalized_pair(source, target, vz_os_copy_file);
}

int32_t vz_delete_file(const char* path)
{
    return with_normalized(path, false, vz_os_delete_file);
}

int32_t vz_replace_file(const char* path, const void* data, size_t n)
{
    return with_normalized(path, false, [data, n](const char* p) { return vz_os_replace_file(p, data, n); });
}

int32_t vz_rename_over_file(const char* old_path, const char* new_path)
{
    if (const PlatformHooks* h = hooks(); h && h->rename_over)
        return h->rename_over(old_path, new_path);
    return with_normalized_pair(old_path, new_path, vz_os_rename_over_file);
}

int32_t vz_replace_private_file(const char* path, const void* data, size_t n)
{
    return with_normalized(path, false, [data, n](const char* p) { return vz_os_replace_private_file(p, data, n); });
}

bool vz_check_file_exist(const char* path)
{
    int32_t rc = with_normalized(path, false, [](const char* p) { return vz_file_exist(p, VZ_PATH_FROM_PROGRAM) ? 1 : 0; });
    return rc == 1;
}

int32_t vz_check_folder_writable(const char* path)
{
    return with_normalized(path, true, [](const char* p) {
        std::string linux_path;
        int32_t rc = map_path(p, VZ_PATH_FROM_ROOT, &linux_path);
        if (rc != VZ_OK)
            return rc;
        struct stat st{};
        if (stat(linux_path.c_str(), &st) != 0)
            return vz_errno_to_win32(errno, VzErrnoUse::folder);
        if (!S_ISDIR(st.st_mode))
            return int32_t{VZ_WIN_PATH_NOT_FOUND};
        // The effective ids, as an open would be checked; the kernel also answers EPERM for an
        // immutable folder and EROFS for a read-only mount, to root as well.
        if (faccessat(AT_FDCWD, linux_path.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            return vz_errno_to_win32(errno, VzErrnoUse::folder);
        return int32_t{VZ_OK};
    });
}

int32_t vz_ensure_dir(const char* path)
{
    return with_normalized(path, true, [](const char* p) {
        if (vz_file_exist(p, VZ_PATH_FROM_ROOT))
            return int32_t{VZ_OK};
        char absolute[VZ_PATH_SIZE];
        int32_t rc = vz_path_resolve(p, VZ_PATH_FROM_ROOT, absolute);
        return rc != VZ_OK ? rc : vz_os_mkdir_parents(absolute);
    });
}

int32_t vz_mkdir(const char* path)
{
    return with_normalized(path, true, vz_os_mkdir_recursive);
}

int32_t vz_rmdir(const char* path)
{
    return with_normalized(path, true, vz_os_rmdir);
}

int32_t vz_delete_dir_tree(const char* path)
{
    return with_normalized(path, true, [](const char* p) {
        std::string linux_path;
        int32_t rc = map_path(p, VZ_PATH_FROM_ROOT, &linux_path);
        if (rc != VZ_OK)
            return rc;
        // Without the trailing slash: "link/" would make the walk start inside the link's target.
        linux_path = without_trailing_slash(linux_path);
        if (holds_mount(linux_path))
            return int32_t{VZ_WIN_ACCESS_DENIED};
        t_tree_errno = 0;
        if (nftw(linux_path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
            return path_error(t_tree_errno != 0 ? t_tree_errno : errno, linux_path);
        return int32_t{VZ_OK};
    });
}

int32_t vz_get_file_info(const char* path, uint64_t* size, uint32_t* time)
{
    return with_normalized(path, false, [size, time](const char* p) { return vz_os_get_file_info(p, size, time); });
}

int32_t vz_query_free_disk(const char* path, uint32_t* free_kb)
{
    if (const PlatformHooks* h = hooks(); h && h->free_disk)
        return h->free_disk(path, free_kb);
    return with_normalized(path, false, [free_kb](const char* p) { return vz_get_free_disk(p, free_kb); });
}
