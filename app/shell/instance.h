// One instance per user and one per program folder, and the hand-over of links from a second
// start.
//
// First the program folder's lock (base/file/folder_lock.h, which its manager takes too): a start
// that finds it held by another process hands its frame over to that process, through the socket
// whose path the holder noted in the lock file, whatever runtime folder either start has; a
// holder that notes none (it runs without a socket, or is a manager of its own) takes no
// hand-over, and the start says so (APP_FOLDER_IN_USE) after APP_INSTANCE_WAIT_MS.
//
// The first start takes an exclusive flock on "KORVANE_EMBED_WINDOW.lock" and listens on the Unix
// stream socket "KORVANE_EMBED_WINDOW.sock", both in a folder of the user's own: the folder
// "korvane" of $XDG_RUNTIME_DIR, else korvane-<uid> of $TMPDIR (or /tmp), else "run" of the
// program folder (when another user made the folder in /tmp first); each must be a real folder
// owned by the user with no access for others (mode 0700), or the next is tried. Without any the
// program runs without the single instance. A later start finds the lock taken, connects and sends one frame: the links of its
// command line as a hand-over text (app/shell/handover.h), or only "activate". The running instance
// checks the peer's user (SO_PEERCRED: another user's connection is closed unread), reads one
// frame of at most APP_FRAME_MAX_DATA bytes within APP_FRAME_READ_MS (up to APP_READING_MAX
// connections are read at once, so idle ones hold up no other), and hands it to the UI
// thread as message APP_MSG_COPY_DATA on a receiver widget; once the UI thread has taken it the
// connection gets the answer byte APP_ANSWER_TAKEN and the second start exits 0 (or
// APP_ANSWER_REFUSED when the text is not one the hand-over takes).
//
// Frame, little-endian, field by field: u32 kind (APP_FRAME_ACTIVATE or APP_FRAME_COPY_DATA),
// u32 data word (not used), u32 byte length of the data, then the data (UTF-16LE).
//
// A second start whose frame gets no answer (the first instance is shutting down: its listener is
// closed, or its loop ended before the UI thread took the frame) keeps trying: it takes the lock
// as soon as it is free and then runs as the first instance with its own links waiting, or
// connects again; it gives up after APP_INSTANCE_WAIT_MS.
#pragma once

#include "app/app_common.h"
#include "app/shell/handover.h"

#include "toolkit/widget/widget.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t APP_FRAME_ACTIVATE = 1;
inline constexpr uint32_t APP_FRAME_COPY_DATA = 2;
inline constexpr uint32_t APP_FRAME_HEADER = 12;
inline constexpr uint32_t APP_FRAME_MAX_DATA = 64 * 1024;
inline constexpr int32_t APP_FRAME_READ_MS = 2000;      // for the whole frame
inline constexpr size_t APP_READING_MAX = 128;          // connections read at once
inline constexpr int32_t APP_ANSWER_WAIT_MS = 10000;    // for the answer byte
inline constexpr int32_t APP_INSTANCE_WAIT_MS = 30000;  // for the lock or an answer, in all
// The answer byte.
inline constexpr uint8_t APP_ANSWER_TAKEN = 1;
inline constexpr uint8_t APP_ANSWER_REFUSED = 2;

// What the receiver's handler gets: the copy-data record, the frame's kind, and the answer it
// sets once the UI thread has dealt with the frame (0 until then: the completion then closes the
// connection unanswered).
struct AppHandedFrame {
    AppCopyData copy;
    uint32_t kind;
    uint8_t answer;
    int fd;  // the connection (owned by the record)
};

// The folder of the lock and the socket, made when missing (mode 0700) and checked: a folder, not
// a link, owned by the user, no access for others. 0 with the folder's path; APP_NO_RUNTIME_FOLDER
// when none can be had; APP_PATH_TOO_LONG when the socket's name would not fit.
[[nodiscard]] int32_t app_instance_folder(std::string* folder);

// The hand-over text of links given on a command line: each a URL (http, https, ftp, ed2k,
// korvane, file) or the path of a file; a file URL or a path becomes the file's absolute path. A
// record per link, UTF-16LE. APP_TEXT_INVALID for a link holding a control character (CR, LF and
// TAB would break the records), a character UTF-16 cannot carry here, or a path that does not
// exist; APP_FRAME_INVALID when the text would pass APP_FRAME_MAX_DATA.
[[nodiscard]] int32_t app_links_text(const std::vector<std::string>& links,
                                     std::vector<uint8_t>* utf16, std::string* refused);

// Becomes the first instance (*first = true: the program folder's lock and the runtime folder's
// lock are held) or hands data (empty: activate only) to the running one (*first = false). 0;
// APP_INSTANCE_RUNNING when the running instance neither answered nor let go of the lock within
// APP_INSTANCE_WAIT_MS (wait_ms in tests); APP_FOLDER_IN_USE when the program folder's holder
// takes no hand-over within that time; APP_TEXT_INVALID when it refused the text;
// APP_NO_RUNTIME_FOLDER when there is no private folder (*first = true: run alone, the program
// folder's lock held).
[[nodiscard]] int32_t app_instance_claim(const std::vector<uint8_t>& data, bool* first,
                                         int32_t wait_ms = APP_INSTANCE_WAIT_MS);
// First instance: listens and hands frames to the receiver (UI thread) from a thread of its own,
// and notes the socket's path in the program folder's lock file. 0, or the failing call's errno
// as a Win32 number (traced); nothing listens then.
[[nodiscard]] int32_t app_instance_listen(Widget* receiver);
// Stops listening: the listener thread ends, the socket is closed and removed. A second start
// from now on waits for the lock. Frames taken but not yet handled get no answer.
void app_instance_stop_listening();
// Lets go of the locks (at the very end, after the manager stopped).
void app_instance_release();

// Sends one frame to the socket of the folder and waits for the answer: 0 when it was taken;
// APP_TEXT_INVALID when it was refused; APP_PEER_REFUSED when the connection closed without an
// answer; the errno of a failed connect as a Winsock number otherwise.
[[nodiscard]] int32_t app_instance_send(const std::string& folder, uint32_t kind,
                                        const std::vector<uint8_t>& data, int32_t answer_wait_ms);
