// Status codes of the file layer. Failed system calls return the Win32 error numbers of
// platform/vz_errno.h; these are the layer's own. Append only; numbers never change.
#pragma once

#include "base/status.h"

enum : int32_t {
    VZ_FILE_NO_PARENT = 3082,   // making parent folders of a path that has no backslash
    VZ_PATH_NO_ROOM = 6163,     // a normalised path does not fit its output
    VZ_FILE_IS_LINK = 3083,     // a symbolic link below a mount where a file or folder is expected
                                // (never followed: it could lead out of the folder)
    VZ_FOLDER_LOCKED = 3084,    // another process holds the folder's lock (base/file/folder_lock.h)
};
