// Unpacking of compressed replies: the page cache keeps what a portal server sent, and a reply
// with "Content-Encoding: gzip" (or "deflate") is unpacked in place before it is read.
//
// gzip (RFC 1952): a member header read field by field (ten fixed bytes, then the optional
// extra field, name, comment and header CRC the flag byte announces), a raw deflate stream
// (RFC 1951, zlib's inflate with a window of 2^15 and no wrapper), and the trailer: the CRC-32
// and the length modulo 2^32 of the unpacked data, both checked. "deflate" coding: a zlib stream
// (RFC 1950), or a raw deflate stream from servers that leave the wrapper out.
//
// Safety: the unpacked size is bounded (PAGE_UNPACK_LIMIT): a small reply that would unpack to
// more stops there as a failure, so a compression bomb cannot fill the disk. Every failure (a
// bad header, a corrupt or cut stream, a trailer that does not match, the limit) is traced under
// the module "page" and leaves no output file behind: a cache file is either the whole unpacked
// reply or absent.
//
// Any thread; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>

// Most bytes an unpacked reply may have.
inline constexpr uint64_t PAGE_UNPACK_LIMIT = 8u * 1024 * 1024;
// Input is read, and output written, in pieces of this size; a gzip member header must lie in
// the first piece.
inline constexpr size_t PAGE_UNPACK_CHUNK = 4096;

// Flag bits of a gzip member header (its fourth byte).
inline constexpr uint8_t GZIP_FLAG_TEXT = 1;
inline constexpr uint8_t GZIP_FLAG_HCRC = 2;
inline constexpr uint8_t GZIP_FLAG_EXTRA = 4;
inline constexpr uint8_t GZIP_FLAG_NAME = 8;
inline constexpr uint8_t GZIP_FLAG_COMMENT = 16;

// Content codings page_unpack knows.
enum PageCoding : int32_t {
    PAGE_CODING_GZIP = 1,     // "gzip"
    PAGE_CODING_DEFLATE = 2,  // "deflate": zlib stream, or raw deflate
};

// The length of the gzip member header at the start of bytes (the offset of the compressed
// data), or -1: fewer than 10 bytes, or an optional field that runs past the data (an extra
// field's length or body, a name or comment without its terminating zero, a header CRC). Only
// the flag byte is read of the fixed part: page_unpack checks the magic and the method.
[[nodiscard]] int32_t gzip_header_length(const uint8_t* bytes, size_t length);

// Where page_unpack reads and writes. read fills up to capacity bytes and sets *count (0 at the
// end of the input); write takes n bytes. Each returns 0, or an error that ends the unpacking.
struct PageUnpackIo {
    void* context;
    int32_t (*read)(void* context, uint8_t* buffer, size_t capacity, size_t* count);
    int32_t (*write)(void* context, const uint8_t* data, size_t n);
};

// Unpacks the input in the coding given into the output, at most limit bytes. 0 when the stream
// ended properly (gzip: magic 1f 8b, method 8, no reserved flag, a matching header CRC when one
// is present, a matching trailer; bytes after the first member are ignored); -1 otherwise, the
// output then holding whatever was written before the failure.
[[nodiscard]] int32_t page_unpack(const PageUnpackIo* io, int32_t coding, uint64_t limit);

// Unpacks a file (phone paths) into another, created or cut to nothing, with PAGE_UNPACK_LIMIT.
// 0 when the whole stream was unpacked; -1 when the input is missing or cannot be read, the
// output cannot be written, or page_unpack fails: the output file is then deleted.
[[nodiscard]] int32_t gunzip_file(const char* input, const char* output);
// The same for the "deflate" coding.
[[nodiscard]] int32_t inflate_file(const char* input, const char* output);
