// Status codes of the torrent parser (the BT codes from BT_ERR_SEED_FILE_NOT_EXIST on that the
// parser returns; the BT task's own codes live in its module's header). Append only; numbers
// never change.
//
// Other codes the parser passes through: INVALID_ARGUMENT for a number that is not a plain
// unsigned decimal and for a null dictionary, MAP_DUPLICATE_KEY for a repeated dictionary key,
// BUFFER_OVERFLOW for a caller or folder buffer that is too small, OUT_OF_MEMORY and the other
// pool errors, and the file layer's errors when a seed cannot be opened or sized.
#pragma once

#include <cstdint>

enum : int32_t {
    BT_ERR_SEED_FILE_NOT_EXIST = 15361,      // the seed file does not exist
    BT_ERR_INVALID_SEED = 15362,             // malformed bencode, a required key missing or of the
                                             // wrong kind, an unsafe name, inconsistent sizes
    BT_ERR_SEED_FILE_TOO_LARGE = 15363,      // a seed of 4 GiB or more
    BT_ERR_INVALID_FILE_INDEX = 15364,       // a sub-file index at or past the count, or absent
    BT_ERR_SEED_READ_FAILED = 15367,         // seeking or reading the seed failed
    BT_ERR_INVALID_ENCODING_MODE = 15368,    // an encoding mode above 5
    BT_ERR_GBK_TO_UTF8_FAILED = 15369,       // conversion failed
    BT_ERR_GBK_TO_BIG5_UNSUPPORTED = 15370,  // GBK text asked for as Big5
    BT_ERR_UTF8_TO_GBK_FAILED = 15371,       // conversion failed
    BT_ERR_UTF8_TO_BIG5_FAILED = 15372,      // conversion failed
    BT_ERR_BIG5_TO_GBK_UNSUPPORTED = 15373,  // Big5 text asked for as GBK
    BT_ERR_BIG5_TO_UTF8_FAILED = 15374,      // conversion failed
    BT_ERR_NO_UTF8_NAME = 15375,             // mode 4 and "name.utf-8" or "path.utf-8" missing
    BT_ERR_READ_WINDOW_TOO_SMALL = 15407,    // a read window below TORRENT_MIN_WINDOW bytes
    BT_ERR_FILE_INFO_INCOMPLETE = 15408,     // a sub-file outside the selected set (no name or path)
};
