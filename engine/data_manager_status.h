// Status codes of the data manager and its files (the block from 6145; the buffer pool's and the
// file manager's codes have their own headers), and the states a data manager reports. Append
// only; numbers never change.
#pragma once

#include <cstdint>

enum : int32_t {
    DATA_MANAGER_BAD_BLOCK_INDEX = 6147,      // block index outside the block table
    DATA_MANAGER_BLOCK_DATA_MISSING = 6148,   // data of a block missing in the buffers
    DATA_MANAGER_BLOCK_HASH_DIFFERS = 6149,   // block hash differs
    DATA_MANAGER_OTHER_READ = 6151,           // read completion for another request
    DATA_MANAGER_NAME_TOO_LONG = 6152,        // name or path too long
    DATA_MANAGER_BAD_FILE_SIZE = 6153,        // invalid file size (0 or conflicting)
    DATA_MANAGER_NO_FOLDER = 6155,            // no folder set
    DATA_MANAGER_NO_NAME = 6156,              // no name set
    DATA_MANAGER_NO_FILE_NAME = 6157,         // no file name could be found
    DATA_MANAGER_OPEN_REFUSED = 6158,         // the file manager refused the open
    DATA_MANAGER_RESUME_FAILED = 6159,        // resume from a state file failed
    DATA_MANAGER_PIPE_SIZE_SMALL = 6160,      // pipe size below 16384 before confirmation
    DATA_MANAGER_PIPE_SIZE_CONFLICT = 6161,   // pipe size below 16384 against a known size of 1 MiB or more
    DATA_MANAGER_FILE_NOT_OPEN = 6165,        // the data file is not open yet (writing waits)
    DATA_MANAGER_LENGTH_MISFIT = 6175,        // buffer length does not fit the range or the file end
    DATA_MANAGER_RANGE_RECEIVED = 6176,       // range already received
    DATA_MANAGER_CID_NO_MEMORY = 6194,        // out of memory while computing the cid
    DATA_MANAGER_CID_READ_FAILED = 6195,      // file read failed while computing the cid
    DATA_MANAGER_NOT_WHOLE = 6196,            // at the end, the data file is not the whole download
                                              // (a range not written, or shorter than the size):
                                              // never reported complete
};

// Answers of data_manager_read_range besides 0 and -1.
enum : int32_t {
    DATA_MANAGER_READ_POSTED = 1926,       // a read from the file was posted; the callback follows
    DATA_MANAGER_READ_NOT_WRITTEN = 1927,  // the range is received but not yet written
};

// The data manager's states. The core raises 0 (complete: run the final verification) and the
// failures DATA_MANAGER_CREATE_FAILED, DATA_MANAGER_WRITE_FAILED, DATA_MANAGER_TABLE_NO_MEMORY,
// DATA_MANAGER_CHECK_NO_MEMORY and DATA_MANAGER_NO_DISK_SPACE through its status event; the
// owner keeps the state.
enum : int32_t {
    DATA_MANAGER_STOPPED = 99,             // after the owner stopped it
    DATA_MANAGER_SUCCEEDED = 100,          // verified and moved to its final name
    DATA_MANAGER_RUNNING = 101,            // initial state
    DATA_MANAGER_BLOCK_UNCORRECTABLE = 102,
    DATA_MANAGER_CID_FAILED = 103,         // the cid of the complete file could not be computed
    DATA_MANAGER_GCID_FAILED = 104,        // the gcid of the complete file could not be computed
    DATA_MANAGER_CID_DIFFERS = 105,
    DATA_MANAGER_GCID_DIFFERS = 106,
    DATA_MANAGER_CREATE_FAILED = 107,      // the data file could not be created or grown
    DATA_MANAGER_WRITE_FAILED = 108,       // a write to the data file failed
    DATA_MANAGER_TABLE_NO_MEMORY = 110,    // no memory for the block-hash tables
    DATA_MANAGER_CHECK_NO_MEMORY = 111,    // waiting: no memory for a block check
    DATA_MANAGER_NO_DISK_SPACE = 112,      // not enough free space for the file
    DATA_MANAGER_CID_READ_ERROR = 113,     // reading the file for the cid failed
    DATA_MANAGER_CID_WAIT_MEMORY = 114,    // waiting: no memory for the cid computation
    DATA_MANAGER_RANGES_NO_MEMORY = 115,   // a range list could not be kept: the download stops
};
