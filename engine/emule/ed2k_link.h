// ed2k file links: "ed2k://|file|NAME|SIZE|HASH|...|/" with optional pieces "h=" (the AICH root
// hash in base32), "p=" (the part hashes in hex, separated by ':'), "s=" (a web source URL) and
// "sources,IP:PORT,..." (peers of the ed2k network, parsed and kept but not used by this engine).
//
// The parser runs on the calling thread and takes no lock; the sources and the part hashes come
// from the engine-side pool and belong to the parsed record until ed2k_link_release.
//
// What a link may carry is bounded here, so that nothing behind the parser meets an unchecked
// text: the name is percent-decoded (escapes of reserved characters kept), converted to GBK, at
// most 247 bytes, and must be a plain file name (no separator or other forbidden character, no
// control byte, not empty, "." or ".."); the web source is at most 511 bytes without control
// bytes; the size is 1 to 64 x 2^32 bytes; each part hash is exactly 32 hex digits.
#pragma once

#include "base/containers/list.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t ED2K_HASH_BYTES = 16;
constexpr uint32_t ED2K_AICH_BYTES = 20;
constexpr uint32_t ED2K_NAME_MAX = 247;          // bytes of a name, without the terminator
constexpr uint32_t ED2K_WEB_SOURCE_MAX = 511;    // bytes of a web source, without the terminator
constexpr uint64_t ED2K_SIZE_MAX = 64ull << 32;  // largest file an ed2k link may name
constexpr uint64_t ED2K_PART_SIZE = 9728000;     // bytes of an ed2k part

// A peer named by the link's "sources," piece.
struct Ed2kSource {
    uint32_t ip;     // network order
    uint16_t port;
};

struct Ed2kLink {
    char name[256];                   // GBK, terminated
    uint64_t size;
    uint8_t hash[ED2K_HASH_BYTES];    // the file's ed2k hash
    uint8_t aich[ED2K_AICH_BYTES];    // zero when the link has none
    List sources;                     // Ed2kSource* from the pool
    uint8_t* part_hashes;             // part_hash_bytes / 16 hashes from the pool, or null
    uint32_t part_hash_bytes;
    char web_source[516];             // terminated; empty when the link has none
};

// Parses `length` bytes of link text (no terminator needed; the text is not changed). 0 with
// *out filled; -1 for a malformed link (structure, scheme, kind, size, hash, AICH, part hashes,
// an over-long or unsafe web source); DT_ERR_INVALID_FILE_NAME for a name that does not
// decode, convert or pass the file-name check; an allocation error. On failure nothing stays
// allocated and *out holds no pointers.
[[nodiscard]] int32_t ed2k_link_parse(const char* text, size_t length, Ed2kLink* out);
// Frees the sources and the part hashes (the record may be parsed again afterwards).
void ed2k_link_release(Ed2kLink* link);
// Takes the part hashes out of the record: the caller owns them (pool_free) from now on.
uint8_t* ed2k_link_take_part_hashes(Ed2kLink* link, uint32_t* bytes);
