// Status codes of the BT data side: the sub-file table and its conversions, the piece checker,
// the piece store and the BT data manager. They continue the torrent parser's BT codes
// (engine/bt/torrent_status.h). Append only; numbers never change.
//
// Other codes these modules pass through: the torrent parser's (BT_ERR_INVALID_SEED for a seed
// whose sizes, unit count or piece hashes the engine cannot hold, BT_ERR_INVALID_FILE_INDEX,
// BT_ERR_FILE_INFO_INCOMPLETE), the data manager's (DATA_MANAGER_NAME_TOO_LONG for a path too
// long, DATA_MANAGER_BAD_FILE_SIZE, DATA_MANAGER_RESUME_FAILED, DATA_MANAGER_RANGE_RECEIVED,
// DATA_MANAGER_CID_NO_MEMORY), OUT_OF_MEMORY and the other pool errors, and the file layer's and
// file manager's errors.
#pragma once

#include <cstdint>

enum : int32_t {
    BT_ERR_NO_SUB_FILES = 15377,         // a torrent without sub-files
    BT_ERR_INVALID_SUB_FILE = 15378,     // an index or unit outside the table, a zero piece length,
                                         // a sub-file that cannot be started, an unrecoverable
                                         // range failure (as the task's status)
    BT_ERR_RANGE_GIVEN_UP = 15383,       // a range of a sub-file failed too often
    BT_ERR_SUB_FILE_NOT_LOADED = 15384,  // the sub-file has no data manager
    BT_ERR_GCID_MISMATCH = 15386,        // the complete sub-file's gcid differs
    BT_ERR_EMPTY_RANGE = 15387,          // a span that covers no whole unit, or an empty span
    BT_ERR_BEYOND_END = 15388,           // a span past the end of its sub-file or of the torrent
    BT_ERR_SUB_FILE_IDLE = 15389,        // no speed for the idle limit of passes
    BT_ERR_CID_MISMATCH = 15393,         // the complete sub-file's cid differs
    BT_ERR_CREATE_FILE_FAILED = 15394,   // the sub-file's data file could not be created
    BT_ERR_WAIT_PIECES = 15395,          // pending: complete, but not all of its pieces passed
    BT_ERR_WAIT_CID = 15396,             // pending: no memory to compute the cid
    BT_ERR_WAIT_CHECK = 15397,           // pending: the data manager's check asked to wait
    BT_ERR_SUB_FILE_FAILED = 15400,      // every sub-file ended and at least one failed (status)
    BT_ERR_NO_PIECE = 15401,             // an empty sub-file, or no piece wholly inside it
    BT_ERR_SUB_FILE_ENDED = 15403,       // data or a read for a sub-file that is done or failed
    BT_ERR_NOT_BOUNDARY = 15404,         // data offered to the piece store outside its wanted units
    BT_ERR_CID_FAILED = 15406,           // the cid of a complete sub-file could not be computed
    BT_ERR_DUPLICATE_PATH = 15409,       // two selected sub-files of one torrent name the same file
};
