// A folder no file can be made in, for the tests of what must refuse one: mode 0555 for a user,
// and for root, whom no mode keeps out, the immutable flag as chattr +i sets it (FS_IOC_SETFLAGS).
// ok() says whether the folder is unwritable now (a file system without the flag leaves it
// writable: the caller skips); the destructor makes it writable again, so that the folder's tree
// can be removed.
#pragma once

#include <string>

class UnwritableFolder {
public:
    // The folder must exist.
    explicit UnwritableFolder(std::string linux_dir);
    ~UnwritableFolder();
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;

    bool ok() const;
    // Writable again (the destructor does it too).
    void release();

private:
    std::string dir_;
    bool immutable_ = false;
    bool moded_ = false;
};
