// Status codes of the FTP resource, the reply scanner and the FTP pipe (10241 and up). A pipe
// that fails on a connect or a socket error fails with the socket layer's status instead.
// Append only; numbers never change.
#pragma once

#include <cstdint>

enum : int32_t {
    FTP_ERR_BUFFER_FULL = 10241,         // the reply buffer ran full without a complete line
    FTP_ERR_PIPE_EXISTS = 10242,         // create: the out pointer is not empty
    FTP_ERR_NOT_FTP_PIPE = 10243,        // null pipe or another kind
    FTP_ERR_NO_OWNER = 10244,            // create without owner
    FTP_ERR_NOT_FTP_RESOURCE = 10245,    // create on a resource of another kind
    FTP_ERR_NO_HOST = 10246,             // a resource without host, or destroy of another kind
    FTP_ERR_INVALID_URL = 10247,         // URL missing, 512 bytes or longer, not ftp, no file name
    FTP_ERR_PIPE_CLOSING = 10248,        // the pipe is being closed
    FTP_ERR_WRONG_STATE = 10249,         // a completion in the wrong state, or ranges for a
                                         // failed pipe
    FTP_ERR_INVALID_STATE = 10250,       // open in a state that does not allow it
    FTP_ERR_INVALID_RANGE = 10251,       // empty range, or nothing left to fetch
    FTP_ERR_NO_BYTES = 10252,            // a transfer with no bytes to receive
    FTP_ERR_ALREADY_WAITING = 10253,     // a second wait for a data buffer
    FTP_ERR_FOLDER_NOT_FOUND = 10255,    // CWD refused in every form of the folder
    FTP_ERR_REST_REFUSED = 10256,        // a range not at 0 on a server that refused REST
    FTP_ERR_CLOSED_BY_SERVER = 10258,    // the server closed the connection
    FTP_ERR_UNEXPECTED_TIMER = 10259,    // a timer of the pipe fired in a state that has none
    FTP_ERR_FILE_NOT_FOUND = 10260,      // RETR refused in every form of the file name
    FTP_ERR_LOGIN_REFUSED = 10261,       // USER or PASS answered 530 or 550
    FTP_ERR_BEYOND_END = 10262,          // a range that starts beyond the file's end
    FTP_ERR_NO_FILE_NAME = 10263,        // the URL names no file to ask the server for
    FTP_ERR_UNEXPECTED_COMMAND = 10264,  // 502 to a command the session cannot do without
    FTP_ERR_UNEXPECTED_REPLY = 10265,    // the server answered a command with a code it may not
    FTP_ERR_REPLY_INCOMPLETE = 10266,    // no complete reply line yet (not a failure)
    FTP_ERR_BAD_SIZE = 10267,            // a SIZE answer that is not a number
    FTP_ERR_BAD_PASV = 10268,            // a malformed PASV answer, or a data connection already up
    FTP_ERR_PASV_HOST_TOO_LONG = 10269,  // the PASV answer's address does not fit its field
    FTP_ERR_SIZE_MISMATCH = 10271,       // the server's size differs from the download's
    FTP_ERR_NO_REST = 10273,             // a range not at 0 for a server without REST
    FTP_ERR_VIA_GATEWAY = 10274,         // FTP on a WAP-gateway network, which passes only HTTP
    FTP_ERR_UNSAFE_TEXT = 10275,         // a text bound for a command holds a control byte
    FTP_ERR_TIMEOUT = 10276,             // the server did not answer a command in time
    FTP_ERR_ENDS_EARLY = 10277,          // the transfers end before the size the server gave
                                         // (twice in a row with no whole unit, the server
                                         // saying they were complete)
};
