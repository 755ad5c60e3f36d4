/*
 * Checks how errno values become Win32 error numbers and Winsock numbers, row by row against
 * literal tables.
 */
#include "platform/vz_errno.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(VzErrno, FileAndFolderNumbers)
{
    struct {
        int err;
        int32_t file;
        // Differs from file in two rows only: ENOENT gives 3 instead of 2, EEXIST 183 instead of
        // 80.
        int32_t folder;
    } cases[] = {
        {ENOENT, 2, 3},    {EEXIST, 80, 183}, {EACCES, 5, 5},       {EPERM, 5, 5},
        {EISDIR, 5, 5},    {ENOSPC, 112, 112}, {ENAMETOOLONG, 206, 206}, {EBUSY, 32, 32},
        {ENOTEMPTY, 145, 145}, {EROFS, 19, 19}, {ECONNRESET, 31, 31},
    };
    for (auto c : cases) {
        // Called without a use, the function must give the file number.
        EXPECT_EQ(vz_errno_to_win32(c.err), c.file) << c.err;
        EXPECT_EQ(vz_errno_to_win32(c.err, VzErrnoUse::folder), c.folder) << c.err;
    }
}

// The same errno has another number here: ECONNRESET is 10054, not 31.
TEST(VzErrno, WinsockNumbers)
{
    struct {
        int err;
        int32_t wsa;
    } cases[] = {
        {EAGAIN, 10035},      {EWOULDBLOCK, 10035}, {EINPROGRESS, 10035}, {EALREADY, 10035},
        {ECONNREFUSED, 10061}, {ECONNRESET, 10054}, {ETIMEDOUT, 10060},   {ECONNABORTED, 10053},
        {ENETUNREACH, 10051}, {EHOSTUNREACH, 10065}, {EADDRINUSE, 10048}, {ENOTCONN, 10057},
        {EPIPE, 10058},       {EMSGSIZE, 10040},    {ENOBUFS, 10055},     {EACCES, 10013},
        {EINVAL, 10022},      {EBADF, 10038},       {ENOTSOCK, 10038},    {EINTR, 10004},
        {ENOSPC, 10022},
    };
    // EXPECT lets the later rows run after a mismatch, and the streamed errno tells which row
    // failed.
    for (auto c : cases)
        EXPECT_EQ(vz_errno_to_wsa(c.err), c.wsa) << c.err;
}
