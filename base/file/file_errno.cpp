/*
 * Translates a Linux errno value into a Win32 error number with a single switch; it keeps no state
 * and looks only at its argument, so the caller hands in the errno it caught.
 */
#include "base/file/file_errno.h"

#include <cerrno>

int32_t file_error_from_errno(int err)
{
    switch (err) {
    case 0:
        return 0;
    case ENOENT:
        return WIN_ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return WIN_ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
        return WIN_ERROR_ACCESS_DENIED;
    case EROFS:
        return WIN_ERROR_WRITE_PROTECT;
    case EBUSY:
        return WIN_ERROR_SHARING_VIOLATION;
    case EEXIST:
        return WIN_ERROR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT:
        return WIN_ERROR_DISK_FULL;
    case ENOTEMPTY:
        return WIN_ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG:
        return WIN_ERROR_FILENAME_EXCED_RANGE;
    case EBADF:
        return WIN_ERROR_INVALID_HANDLE;
    case EINVAL:
        return WIN_ERROR_INVALID_PARAMETER;
    case EFBIG:
        return WIN_ERROR_FILE_TOO_LARGE;
    default:
        // An errno without a case above, such as EIO, still comes back as a failure, never as 0.
        return WIN_ERROR_GEN_FAILURE;
    }
}
