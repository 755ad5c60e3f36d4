// FtpResource: one FTP source of a download (an ftp origin URL, a mirror, the target of an HTTP
// redirect). It holds the parsed URL, the folder and file-name texts its pipes send (at first
// the URL's own, later a re-encoded form or a path rebuilt from a server's answer) and what the
// server taught: whether it takes REST (without it, its pipes read the file as one stream from
// the start, as an HTTP server without ranges is read), and the file's size. Engine thread only.
#pragma once

#include "base/net/url.h"
#include "engine/net/ftp/ftp_status.h"
#include "engine/net/resource.h"

#include <cstddef>
#include <cstdint>

// Size known neither by the source nor by the owner.
inline constexpr uint64_t FTP_SIZE_UNKNOWN = UINT64_MAX;

struct FtpResource {
    Resource head;                  // kind RESOURCE_KIND_FTP
    UrlInfo url;                    // user, password, host, port, path (still percent-encoded)
    char folder[URL_TEXT_SIZE];     // the folder part the pipes send (the path up to its last '/')
    char file_name[URL_TEXT_SIZE];  // the file name the pipes send
    int32_t folder_code_type;       // URL_CODE_* of each
    int32_t file_name_code_type;
    int32_t folder_variant;         // URL_VARIANT_* of the form that worked or was last tried;
    int32_t file_name_variant;      // URL_VARIANT_NONE_LEFT when none is left
    uint32_t folder_settled;        // the form in folder_variant worked (CWD accepted)
    uint32_t file_name_settled;     // the form in file_name_variant worked (RETR accepted)
    uint32_t path_rebuilt;          // the path was rebuilt once from a 550 answer
    uint32_t rest_supported;        // the server takes REST
    uint32_t rest_refused;          // the server refused REST (or left it out of its FEAT list):
                                    // its file is read as one stream from the start
    uint64_t file_size;             // 0 while unknown
    uint32_t size_learned;          // the size came from the server (SIZE or the 150 text)
    uint32_t origin;                // the task's origin
};

// Resources come from a slab of 32 made at the FTP pipe module's start (the page pool when it is
// empty or not made).
[[nodiscard]] int32_t ftp_resource_module_init();
void ftp_resource_module_uninit();

// 0 with a new resource, or FTP_ERR_INVALID_URL: the URL must be 1 to 511 bytes, parse as ftp,
// and name a file. The allocation error when the slab and pool refuse.
[[nodiscard]] int32_t ftp_resource_create(const char* url, size_t length, uint32_t origin, FtpResource** out);
// FTP_ERR_NO_HOST for a record that is not an FTP resource; else frees it and clears *resource.
int32_t ftp_resource_destroy(Resource** resource);
// The REST flag (the connect manager opens more pipes only on servers that take REST).
bool ftp_resource_supports_rest(const FtpResource* resource);
// The URL's file name, decoded, when it carries a known extension (or any name when
// accept_any): true with a valid name in buffer.
[[nodiscard]] bool ftp_resource_guess_file_name(const FtpResource* resource, char* buffer,
                                                size_t size, bool accept_any);
// Rebuilds the path from a server's "550 <path>: ..." answer text: the text before its first
// ':' (1 to 509 bytes, no control byte), when it differs from the folder, becomes the folder
// ('/' appended when more than one byte follows its last '/'); the file name stays; code types
// recomputed, forms cleared. Once per resource: true when rebuilt.
bool ftp_resource_rebuild_path(FtpResource* resource, const char* text, size_t length);
