/*
 * Translates errno values through one constant table that both public functions search with
 * find_row. Each then reads the column of its own family and falls back to that family's general
 * failure when there is no row or the column holds 0. No state changes between calls, so their
 * order does not matter.
 */
#include "platform/vz_errno.h"

#include <cerrno>

namespace {

// One row per errno value: its Win32 number for a file, for a folder, and its Winsock number.
// 0 in a column: that family has no specific number (the general failure is used).
struct ErrnoRow {
    int err;
    int32_t win_file;
    int32_t win_folder;
    int32_t wsa;
};

// The search stops at the first match, so a second row for the same errno value would have no
// effect; row order is otherwise free.
constexpr ErrnoRow kRows[] = {
    {ENOENT, 2, 3, 0},
    {ENOTDIR, 3, 3, 0},
    {EEXIST, 80, 183, 0},
    {EACCES, 5, 5, 10013},
    {EPERM, 5, 5, 10013},
    {EISDIR, 5, 5, 0},
    {ENOSPC, 112, 112, 0},
    {EDQUOT, 112, 112, 0},
    {ENAMETOOLONG, 206, 206, 0},
    {EBUSY, 32, 32, 0},
    {ETXTBSY, 32, 32, 0},
    {ENOTEMPTY, 145, 145, 0},
    {EROFS, 19, 19, 0},
    {EXDEV, 17, 17, 0},
    {EMFILE, 4, 4, 10024},
    {ENFILE, 4, 4, 10024},
    {ENOMEM, 8, 8, 10055},
    {EBADF, 6, 6, 10038},
    {ENOTSOCK, 6, 6, 10038},
    {EINVAL, 87, 87, 10022},
    {EFAULT, 487, 487, 10014},
    {EIO, 1117, 1117, 0},
    {EFBIG, 223, 223, 0},
    {ELOOP, 1921, 1921, 0},
    {EINTR, 0, 0, 10004},
    {EAGAIN, 0, 0, 10035},
    {EINPROGRESS, 0, 0, 10035},
    {EALREADY, 0, 0, 10035},
    {ECONNREFUSED, 0, 0, 10061},
    {ECONNRESET, 0, 0, 10054},
    {ETIMEDOUT, 0, 0, 10060},
    {ECONNABORTED, 0, 0, 10053},
    {ENETUNREACH, 0, 0, 10051},
    {EHOSTUNREACH, 0, 0, 10065},
    {EHOSTDOWN, 0, 0, 10064},
    {ENETDOWN, 0, 0, 10050},
    {ENETRESET, 0, 0, 10052},
    {EADDRINUSE, 0, 0, 10048},
    {EADDRNOTAVAIL, 0, 0, 10049},
    {ENOTCONN, 0, 0, 10057},
    {EISCONN, 0, 0, 10056},
    {EPIPE, 0, 0, 10058},
    {EMSGSIZE, 0, 0, 10040},
    {ENOBUFS, 0, 0, 10055},
    {EAFNOSUPPORT, 0, 0, 10047},
    {EPROTONOSUPPORT, 0, 0, 10043},
    {EPROTOTYPE, 0, 0, 10041},
    {ENOPROTOOPT, 0, 0, 10042},
    {EOPNOTSUPP, 0, 0, 10045},
    {EDESTADDRREQ, 0, 0, 10039},
};
// Where the two values differed, EWOULDBLOCK would find no row and come out as VZ_WSAEINVAL, so
// the build stops instead.
static_assert(EWOULDBLOCK == EAGAIN, "EWOULDBLOCK is covered by the EAGAIN row");

const ErrnoRow* find_row(int err)
{
    for (const ErrnoRow& row : kRows)
        if (row.err == err)
            return &row;
    return nullptr;
}

}  // namespace

int32_t vz_errno_to_win32(int err, VzErrnoUse use)
{
    const ErrnoRow* row = find_row(err);
    // A missing row becomes 0, the same mark as an empty column, so one test below covers both:
    // ENOENT for a folder gives 3, EINTR gives 0 and then 31. An err of 0 has no row either and
    // also gives 31, not success.
    int32_t v = row == nullptr ? 0 : (use == VzErrnoUse::folder ? row->win_folder : row->win_file);
    return v != 0 ? v : VZ_WIN_GEN_FAILURE;
}

int32_t vz_errno_to_wsa(int err)
{
    const ErrnoRow* row = find_row(err);
    // ENOENT has a row but no Winsock number, so it gives 10022, which callers cannot tell from a
    // real EINVAL.
    return row != nullptr && row->wsa != 0 ? row->wsa : VZ_WSAEINVAL;
}
