// Status codes of the HTTP message codec, the HTTP resource and the HTTP pipe (9217 and up).
// A pipe that fails on a status the module does not handle fails with the status number itself
// (202, 403, 500, ...). Append only; numbers never change.
#pragma once

#include <cstdint>

enum : int32_t {
    HTTP_ERR_PROTOCOL = 9217,               // header over 16 KiB, a receive in the wrong mode,
                                            // nothing left to reconnect for
    HTTP_ERR_PIPE_EXISTS = 9218,            // create: the out pointer is not empty
    HTTP_ERR_NOT_HTTP_PIPE = 9219,          // null pipe or another kind
    HTTP_ERR_NO_RESOURCE = 9220,            // create without resource
    HTTP_ERR_NOT_HTTP_RESOURCE = 9221,      // resource of another kind
    HTTP_ERR_INVALID_URL = 9223,            // URL missing, 512 bytes or longer, not http/https, no host
    HTTP_ERR_PIPE_CLOSING = 9225,           // pipe is being closed
    HTTP_ERR_WRONG_STATE = 9226,            // a completion in an unexpected state, or ranges for a
                                            // failed pipe
    HTTP_ERR_INVALID_STATE = 9227,          // open or close in a state that does not allow it
    HTTP_ERR_INVALID_RANGE = 9228,          // empty range, or one starting at or beyond the file size
    HTTP_ERR_HEADER_INCOMPLETE = 9229,      // header not complete yet (not a failure)
    HTTP_ERR_BAD_STATUS_LINE = 9230,
    HTTP_ERR_BAD_STATUS_CODE = 9231,
    HTTP_ERR_BAD_HEADER_LINE = 9232,
    HTTP_ERR_BAD_REDIRECT = 9237,           // redirect without usable Location (or over 2 KiB)
    HTTP_ERR_NO_BUFFER = 9238,              // data to deliver but no data buffer
    HTTP_ERR_BUFFER_OVERRUN = 9239,         // data beyond the expected length or the buffer
    HTTP_ERR_NO_RANGE = 9241,               // connection closed and no range is assigned
    HTTP_ERR_SIZE_WAIT_ABORTED = 9242,      // the file-size wait ended where it cannot go on
    HTTP_ERR_NOT_MODIFIED = 9243,           // status 304
    HTTP_ERR_NOT_FOUND = 9244,              // status 400 or 404 after every path variant was tried
    HTTP_ERR_PROXY_AUTH = 9245,             // status 407
    HTTP_ERR_RANGE_NOT_SATISFIABLE = 9246,  // status 416
    HTTP_ERR_INVALID_CONTENT = 9247,        // wrong size, empty body, or an HTML page for the file
    HTTP_ERR_URL_TOO_LONG = 9249,           // request path over 2 KiB
    HTTP_ERR_RANGE_IGNORED = 9250,          // the server sends more than asked, or cannot continue
    HTTP_ERR_BAD_CHUNK = 9251,              // malformed chunked body
    HTTP_ERR_REDIRECT_TO_FTP = 9252,        // redirected to an ftp URL (handed to the task)
    HTTP_ERR_SERVER_BUSY = 9262,            // status 502 or 503
    HTTP_ERR_TOO_MANY_REDIRECTS = 9263,     // ten redirects in a row
    HTTP_ERR_UNSAFE_TEXT = 9264,            // a text bound for the request line or a header line
                                            // holds a control byte
    HTTP_ERR_GATEWAY_PAGE = 9265,           // the WAP gateway sent its own page again after the
                                            // one resend of the request
    HTTP_ERR_RANGE_MISMATCH = 9266,         // a 206 whose Content-Range does not start at the
                                            // byte asked for
    HTTP_ERR_ENDS_EARLY = 9267,             // the server ends before the length it announced
                                            // (the answers closed twice in a row where they had
                                            // ended before, with no new byte)
    HTTP_ERR_REDIRECT_TO_HTTP = 9268,       // an https address redirected to a plain http one
                                            // (the download, its cookies and its referer would
                                            // travel in clear)
    HTTP_ERR_REDIRECT_INSECURE = 9269,      // an https address redirected to another scheme
                                            // than https (ftp: its login, commands and file
                                            // would travel in clear)
};
