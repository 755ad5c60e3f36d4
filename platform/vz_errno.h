// The one translation of Linux errno values into the error numbers the system passes around:
// Win32 numbers for files and folders, Winsock numbers for sockets. Unknown values map to a
// general failure of each family (VZ_WIN_GEN_FAILURE and VZ_WSAEINVAL).
#pragma once

#include <cstdint>

// Win32 numbers the system names.
enum : int32_t {
    VZ_WIN_FILE_NOT_FOUND = 2,             // the file is not there
    VZ_WIN_PATH_NOT_FOUND = 3,             // a folder of the path is not there
    VZ_WIN_ACCESS_DENIED = 5,              // access denied
    VZ_WIN_WRITE_PROTECT = 19,             // the file system is read only
    VZ_WIN_GEN_FAILURE = 31,               // the system call failed
    VZ_WIN_FILE_EXISTS = 80,               // the file exists
    VZ_WIN_DISK_FULL = 112,                // the disk is full
    VZ_WIN_ALREADY_EXISTS = 183,           // the target exists
    VZ_WIN_FILENAME_EXCED_RANGE = 206,     // the name or path is too long
    VZ_WIN_INVALID_HANDLE = 6,
    VZ_WIN_INVALID_PARAMETER = 87,
    VZ_WIN_INVALID_NAME = 123,
    VZ_WIN_DIR_NOT_EMPTY = 145,
    VZ_WIN_NO_UNICODE_TRANSLATION = 1113,  // a path that has no form in the target code page
};

// Winsock numbers the system names.
enum : int32_t {
    VZ_WSAEINTR = 10004,          // the call was interrupted
    VZ_WSAEINVAL = 10022,         // the socket call failed
    VZ_WSAEWOULDBLOCK = 10035,
    VZ_WSAECONNABORTED = 10053,   // the connection was aborted
    VZ_WSAECONNRESET = 10054,     // the server reset the connection
    VZ_WSAETIMEDOUT = 10060,      // timed out: the server did not answer or went silent
    VZ_WSAECONNREFUSED = 10061,   // connection refused
};

// What the failed call was about: a file (ENOENT -> VZ_WIN_FILE_NOT_FOUND,
// EEXIST -> VZ_WIN_FILE_EXISTS) or a folder or rename target (ENOENT -> VZ_WIN_PATH_NOT_FOUND,
// EEXIST -> VZ_WIN_ALREADY_EXISTS).
enum class VzErrnoUse : uint8_t { file, folder };

// Win32 number for errno value err.
int32_t vz_errno_to_win32(int err, VzErrnoUse use = VzErrnoUse::file);
// Winsock number for errno value err. EAGAIN, EWOULDBLOCK, EINPROGRESS and EALREADY give
// VZ_WSAEWOULDBLOCK; socket wrappers turn that into their own would-block result.
int32_t vz_errno_to_wsa(int err);
