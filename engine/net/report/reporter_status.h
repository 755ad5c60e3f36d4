// Status codes of the reporter (16389 and up). Append only; numbers never change.
#pragma once

#include <cstdint>

enum : int32_t {
    REPORTER_BAD_CHANNEL = 16389,      // a channel number outside 1..5
    REPORTER_UNKNOWN_REPLY = 16390,    // an acknowledgement with a command the channel does not know
    REPORTER_REPLY_TOO_LARGE = 16391,  // an acknowledgement over 1024 bytes, HTTP header included
    // The report commands' codes: what a report could not be built without.
    REPORTER_NO_CID = 16402,           // the content id is not known or is all zero
    REPORTER_NO_ORIGIN_URL = 16403,    // a task created from a URL has no origin URL
    REPORTER_NO_GCID = 16404,
    REPORTER_NO_FILE_NAME = 16405,
    REPORTER_NO_BLOCK_HASHES = 16406,  // the block-hash list is not complete
    REPORTER_WRONG_TASK_KIND = 16410,
    REPORTER_NOT_RUNNING = 16411,      // a report queued while the module is not started
    REPORTER_BAD_REPLY = 16412,        // an acknowledgement shorter than its command's fields, or
                                       // whose cipher padding is wrong
    REPORTER_NO_REPLY = 16413,         // the connection ended before the acknowledgement was whole
    REPORTER_BAD_HOST = 16414,         // a host setting longer than 63 bytes or with a control byte
    REPORTER_CHANNEL_OFF = 16415,      // the channel's destination has no host: nothing is sent
    REPORTER_QUEUE_FULL = 16416,       // REPORTER_QUEUE_MAX reports wait on the channel already
};
