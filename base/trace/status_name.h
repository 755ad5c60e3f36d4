// The names of the system's status codes, for traces and test messages: every code of every
// module's status header (base/status.h, the *_status.h headers) and the Win32 and Winsock
// numbers of platform/vz_errno.h. The table is generated at build time from those headers
// (scripts/gen-status-names), so a code appended to a header has its name at once.
#pragma once

#include <cstddef>
#include <cstdint>

// The constant's name ("HTTP_ERR_NOT_FOUND"); names of one number in several headers are joined
// with '/' ("DATA_MANAGER_NO_DISK_SPACE/VZ_WIN_DISK_FULL"). "HTTP status" for a number from 200 to
// 599 no header names (the HTTP pipe's failure with a server's status as it came, such as 403 or
// 500), "?" for any other number no header names.
const char* status_name(int32_t code);
// What the code means in words, from the comment beside it in its header ("unknown task id"):
// the first header's that has one; null when none does.
const char* status_words(int32_t code);
// The index-th code of the lists in ascending order (0 first): true with *code, false past the
// last. For walking every code.
bool status_code_at(size_t index, int32_t* code);
