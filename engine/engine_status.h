// Status codes that the engine's public calls, its task manager and the task kinds return to the
// download manager: the task manager's codes (4096 + k) and the task-creation codes (4196 + k).
// The names are part of the interface. Codes marked "not returned" are kept in the list with
// their numbers although no engine path returns them. Append only; numbers never change.
//
// Other codes these calls pass through: -1 (engine not running, or no task manager), the
// platform's codes (base/status.h and the platform modules' headers) and each engine module's
// own codes (in that module's status header).
#pragma once

#include <cstdint>

enum : int32_t {
    TM_ERR_UNKNOWN = 4096,                // a task of an unknown kind is started or stopped
    TM_ERR_TASK_MANAGER_EXIST = 4097,     // engine init finds a task manager
    TM_ERR_FILE_NOT_EXIST = 4098,         // not returned
    TM_ERR_CFG_FILE_NOT_EXIST = 4099,     // not returned
    TM_ERR_INVALID_URL = 4100,            // not returned
    TM_ERR_INVALID_FILE_PATH = 4101,      // not returned
    TM_ERR_INVALID_FILE_NAME = 4102,      // not returned
    TM_ERR_TASK_FULL = 4103,              // creation at the task limit
    TM_ERR_RUNNING_TASK_FULL = 4104,      // not returned
    TM_ERR_INVALID_TCID = 4105,           // not returned
    TM_ERR_INVALID_FILE_SIZE = 4106,      // not returned
    TM_ERR_INVALID_TASK_ID = 4107,        // id 0, or no task with that id
    TM_ERR_INVALID_DOWNLOAD_TASK = 4108,  // not returned
    TM_ERR_TASK_IS_RUNNING = 4109,        // delete of a busy task; task-manager stop while tasks exist
    TM_ERR_TASK_NOT_RUNNING = 4110,       // stop of an idle or stopped task; name or cid of an idle task
    TM_ERR_IVALID_GCID = 4111,            // not returned (the name's spelling is part of the list)
    TM_ERR_INVALID_PARAMETER = 4112,      // argument checks
    TM_ERR_NO_TASK = 4113,                // lookup or listing with no task at all
    TM_ERR_RES_QUERY_REQING = 4114,       // not returned
    TM_ERR_BUFFER_NOT_ENOUGH = 4115,      // id list too small
    TM_ERR_TASK_TYPE = 4116,              // query that does not apply to the task's kind
    TM_ERR_TASK_IS_NOT_READY = 4117,      // start of a task that is not idle
    TM_ERR_OPERATION_CLASH = 4119,        // a creation or delete while another call is parked
    TM_ERR_WAIT_FOR_SIGNAL = 4120,        // internal: a delete answered later (never reaches the caller)

    DT_ERR_UNKNOWN = 4196,                // not returned
    DT_ERR_TASK_MANAGER_EXIST = 4197,     // not returned
    DT_ERR_FILE_NOT_EXIST = 4198,         // not returned
    DT_ERR_CFG_FILE_NOT_EXIST = 4199,     // resume without a state file
    DT_ERR_INVALID_URL = 4200,            // bad URL, or a korvane:// link that does not decode
    DT_ERR_INVALID_FILE_PATH = 4201,      // bad or missing save path, or no room for its '/'
    DT_ERR_INVALID_FILE_NAME = 4202,      // bad file name, or no name where one is required
    DT_ERR_TASK_FULL = 4203,              // not returned
    DT_ERR_RUNNING_TASK_FULL = 4204,      // not returned
    DT_ERR_INVALID_TCID = 4205,           // missing or all-zero content id
    DT_ERR_INVALID_FILE_SIZE = 4206,      // not returned
    DT_ERR_INVALID_TASK_ID = 4207,        // not returned
    DT_ERR_INVALID_DOWNLOAD_TASK = 4208,  // unknown creation type; a redirect for a task that is not P2SP
    DT_ERR_TASK_IS_RUNNING = 4209,        // not returned
    DT_ERR_TASK_NOT_RUNNING = 4210,       // stop of a stopped P2SP task; refresh of a task not running
    DT_ERR_INVALID_GCID = 4211,           // not returned
    DT_ERR_INVALID_PARAMETER = 4212,      // not returned
    DT_ERR_NO_TASK = 4213,                // not returned
    DT_ERR_RES_QUERY_REQING = 4214,       // not returned
    DT_ERR_BUFFER_NOT_ENOUGH = 4215,      // file-name buffer too small (needed length written back)
    DT_ERR_ORIGIN_RESOURCE_EXIST = 4216,  // a task for the same URL, cid, gcid or info hash exists
    DT_ERR_INVALID_BCID = 4217,           // not returned
    DT_ERR_GETTING_ORIGIN_URL = 4218,     // resume by URL: no usable origin URL and no content id
    DT_ERR_GETTING_CID = 4219,            // resume by content id: none stored, or another one
    DT_ERR_TASK_IS_NOT_READY = 4220,      // a P2SP task is started while not idle
    DT_ERR_URL_NOAUTH_DECODE = 4221,      // internal: origin URL with no canonical form for a hub query
    DT_ERR_FILE_EXIST = 4222,             // the finished file (save path and name) already exists
};

// A task's failure code that is none of the codes above (the task's snapshot reports it).
enum : int32_t {
    TASK_FAILURE_NO_SOURCES = 130,        // every source of the task was tried and none is left
};
