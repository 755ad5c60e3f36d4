// The file name a link suggests: what a download created without a name is saved as, and what
// the new-task dialog proposes (qvm_get_file_name_from_url).
//
// Links: http, https and ftp URLs give their last path segment (the host when the path names
// nothing of two characters or more), ed2k file links ("ed2k://|file|name|...") their name
// field, and korvane:// links the same from the URL they wrap: the rest of the link is base64
// (padding optional) of two bytes, the URL, two bytes. The name is percent-decoded, kept from
// its last '/' on and cut at its first ';' (filename_from_url_path), and when that fails or
// leaves a character the file-name check refuses, sanitised (filename_sanitize: such characters
// become '_', an empty name "UNKNOWN_FILE_NAME"). "." and ".." name folders, not files: they
// become "UNKNOWN_FILE_NAME" too. So every name that comes out passes the file-name check.
//
// Texts are bytes in whatever code page the link carries; nothing is converted. Any thread, no
// started manager needed; nothing is allocated.
#pragma once

#include "manager/mgr_services.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t URL_NAME_LINK_MAX = 512;   // longer links are refused
constexpr size_t URL_NAME_RESULT_SIZE = 256;  // a derived name is at most 247 bytes and a terminator

// Derives the name of the link in the first `length` bytes of url (a NUL before ends it) into
// out (URL_NAME_RESULT_SIZE bytes). false for a null link, a length of 0 or above
// URL_NAME_LINK_MAX, a link without "://", an ed2k link that is not "ed2k://|file|name|...";
// out is then empty.
bool url_derive_file_name(const char* url, uint32_t length, char* out);
// url_derive_file_name into a result buffer of the calling thread, which the thread's next call
// overwrites; null when nothing is derived.
const char* url_get_file_name(const char* url, uint32_t length);

// The name service behind qvm_get_file_name_from_url (the manager's default table; it needs no
// start).
extern const MgrNameOps kUrlNameService;
