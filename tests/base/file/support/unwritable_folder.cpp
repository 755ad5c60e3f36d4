/*
 * Makes a folder refuse new files by the means that works for the current user, and remembers
 * which one was applied so that release undoes just that.
 */
#include "tests/base/file/support/unwritable_folder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace {

// Sets or clears the immutable flag; false when the file system refuses.
bool set_immutable(const std::string& dir, bool on)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // Changes one bit of the flags just read, so the folder's other flags survive.
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

}  // namespace

UnwritableFolder::UnwritableFolder(std::string linux_dir) : dir_(std::move(linux_dir))
{
    if (geteuid() == 0)
        immutable_ = set_immutable(dir_, true);
    else
        moded_ = chmod(dir_.c_str(), 0555) == 0;
}

UnwritableFolder::~UnwritableFolder()
{
    release();
}

bool UnwritableFolder::ok() const
{
    // Tests real access with the effective ids, as a mode change can succeed without keeping the
    // process out.
    return (immutable_ || moded_) && faccessat(AT_FDCWD, dir_.c_str(), W_OK, AT_EACCESS) != 0;
}

void UnwritableFolder::release()
{
    // The member stays true if clearing fails, so a later release or the destructor tries again.
    if (immutable_)
        immutable_ = !set_immutable(dir_, false);
    if (moded_)
        moded_ = chmod(dir_.c_str(), 0755) != 0;
}
