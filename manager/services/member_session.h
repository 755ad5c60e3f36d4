// The member session: logs a user in to the member service, keeps the session alive, reports
// finished downloads, logs out and fetches the member's avatar picture.
//
// Everything runs on the user-interface thread: the UI calls the entry points below, requests go
// out through the manager's HTTP service (qvm_http_post, qvm_http_get), and each completion,
// which the manager delivers on its own thread, is posted back to the UI thread through the
// UI-thread port (base/thread/ui_thread.h) before its answer is looked at. Results reach the UI through the one
// callback given to member_init, as (kind, code) with the kinds MEMBER_EVENT_*.
//
// Data flow of a login: member_login -> password digest -> login request (command 1) to the
// member family's current server -> user information (command 3) -> VIP information (command 19)
// to the VIP family's server -> callback (MEMBER_EVENT_LOGIN_OK, 0) and the keep-alive timer. An
// answer "this server cannot serve" (result 6 or 8) or no answer at all moves the family to its
// next server: the first time the family's portal is asked for a list of up to 16 servers
// (command 23), which are then tried in turn; when none is left the login fails with
// MEMBER_NO_SERVER. The avatar is fetched beside the VIP request into "<user id>.jpg.tmp" in the
// avatar folder and renamed over "<user id>.jpg" once whole.
//
// Session states (MemberSessionState) and what moves them:
//   idle, logged out, ended --member_start_login--> logging in
//   logging in --chain done with 0--> logged in (MEMBER_EVENT_LOGIN_OK)
//   logging in --chain failed--> ended (MEMBER_EVENT_LOGIN_FAILED, code)
//   logged in --member_logout--> logged out (MEMBER_EVENT_LOGGED_OUT)
//   logged in --3 keep-alives unanswered, or kick flag 2--> ended (MEMBER_EVENT_LOST, MEMBER_TIMED_OUT)
//   logged in --kick flag 1--> ended (MEMBER_EVENT_KICKED, MEMBER_LOGGED_IN_ELSEWHERE)
// The keep-alive timer (period MEMBER_KEEPALIVE_MS) runs exactly while logged in.
//
// Secrets: the password itself is never kept; a login holds the password digest (member_cipher.h)
// until its chain ends, the session key while logged in; both are wiped afterwards, and the send
// buffer is wiped after every request. No trace line shows a digest, a key or a password.
//
// Server addresses are settings (MEMBER_KEY_*) read at member_init. The service's own hosts are
// not known to this build: the defaults name hosts under the reserved top-level domain
// ".invalid", which never resolve, so that a login without configured servers fails in bounded
// time with MEMBER_NO_SERVER instead of reaching some unrelated machine.
#pragma once

#include "manager/services/member_level.h"
#include "manager/services/member_message.h"
#include "manager/services/member_status.h"

#include <cstddef>
#include <cstdint>

struct QvmHttpRequest;
struct QvmHttpHeaderInfo;

// What the UI's callback receives as its kind, with the code that goes with it.
enum : int32_t {
    MEMBER_EVENT_LOGIN_OK = 0,      // code 0: the user information is ready
    MEMBER_EVENT_LOGIN_FAILED = 1,  // code: why (member_get_error_text)
    MEMBER_EVENT_AVATAR = 2,        // code 0: the avatar picture is in place (member_get_avatar_path)
    MEMBER_EVENT_KICKED = 3,        // code MEMBER_LOGGED_IN_ELSEWHERE: the session has ended
    MEMBER_EVENT_LOST = 4,          // code MEMBER_TIMED_OUT: the session has ended
    MEMBER_EVENT_LOGGED_OUT = 5,    // code 0: the user logged out
    MEMBER_EVENT_REPORTED = 6,      // code 0: a download report was answered; the points are new
};

enum MemberSessionState : uint32_t {
    MEMBER_STATE_IDLE = 0,
    MEMBER_STATE_LOGGING_IN = 1,
    MEMBER_STATE_LOGGED_IN = 2,
    MEMBER_STATE_LOGGED_OUT = 3,
    MEMBER_STATE_ENDED = 4,  // the login failed or the session was lost
};

// Result codes of the service's answers (a parser gives them as its status).
inline constexpr int32_t MEMBER_RESULT_CREDENTIALS = 2;      // wrong account or password
inline constexpr int32_t MEMBER_RESULT_CREDENTIALS_ALT = 3;  // wrong account or password
inline constexpr int32_t MEMBER_RESULT_SERVER_BUSY = 6;      // this server cannot serve: try the next
inline constexpr int32_t MEMBER_RESULT_LOCKED = 7;           // the account is locked
inline constexpr int32_t MEMBER_RESULT_SERVER_BUSY_ALT = 8;  // this server cannot serve: try the next

// The server state word of the server set: what was last sent.
enum : uint32_t {
    MEMBER_SERVERS_RESET = 0,       // nothing since the last reset
    MEMBER_SERVERS_LOGIN_SENT = 1,
    MEMBER_SERVERS_ANSWERED = 2,    // the last request was answered
    MEMBER_SERVERS_KEEPALIVE_SENT = 3,
    MEMBER_SERVERS_REPORT_SENT = 4,
};

inline constexpr uint32_t MEMBER_KEEPALIVE_MS = 300000;   // keep-alive period
inline constexpr uint32_t MEMBER_KEEPALIVE_MISSES = 3;    // unanswered keep-alives that end a session
inline constexpr uint32_t MEMBER_REQUEST_TIMEOUT_S = 30;  // time-out of every POST
inline constexpr uint32_t MEMBER_RECEIVE_SIZE = 1024;     // receive buffer of a POST

// Settings (qvm.cfg) and their defaults.
inline constexpr char MEMBER_KEY_MAIN_HOST[] = "member.main_server_host";
inline constexpr char MEMBER_KEY_MAIN_PORT[] = "member.main_server_port";
inline constexpr char MEMBER_KEY_PORTAL_HOST[] = "member.portal_server_host";
inline constexpr char MEMBER_KEY_PORTAL_PORT[] = "member.portal_server_port";
inline constexpr char MEMBER_KEY_VIP_HOST[] = "member.vip_main_server_host";
inline constexpr char MEMBER_KEY_VIP_PORT[] = "member.vip_main_server_port";
inline constexpr char MEMBER_KEY_VIP_PORTAL_HOST[] = "member.vip_portal_server_host";
inline constexpr char MEMBER_KEY_VIP_PORTAL_PORT[] = "member.vip_portal_server_port";
inline constexpr char MEMBER_DEFAULT_MAIN_HOST[] = "member.korvane.invalid";
inline constexpr char MEMBER_DEFAULT_PORTAL_HOST[] = "portal.korvane.invalid";
inline constexpr char MEMBER_DEFAULT_VIP_HOST[] = "vip.korvane.invalid";
inline constexpr uint16_t MEMBER_DEFAULT_MAIN_PORT = 80;
inline constexpr uint16_t MEMBER_DEFAULT_PORTAL_PORT = 80;
inline constexpr uint16_t MEMBER_DEFAULT_VIP_PORT = 8001;

inline constexpr size_t MEMBER_ACCOUNT_FIELD = 32;        // GBK, at most 31 bytes
inline constexpr size_t MEMBER_NICKNAME_FIELD = 32;       // GBK, at most 31 bytes
inline constexpr size_t MEMBER_AVATAR_PATH_FIELD = 260;
inline constexpr size_t MEMBER_AVATAR_FOLDER_FIELD = 256; // a phone path and its terminator
inline constexpr size_t MEMBER_AVATAR_NAME_FIELD = 64;

// What the UI shows of the member; handed out by copy.
struct MemberUserInfo {
    uint32_t vip_flag;            // non-zero for a VIP
    uint32_t reserved;            // 0
    uint64_t user_id;
    char account[MEMBER_ACCOUNT_FIELD];    // GBK: the account name, or the account number in decimal
    char nickname[MEMBER_NICKNAME_FIELD];  // GBK
    char title[MEMBER_TITLE_SIZE];         // GBK rank title of the level
    uint16_t level;
    uint16_t vip_type;
    uint32_t points;              // replaced by every answered download report
    uint32_t next_level_points;   // member_level_threshold(level + 1)
    uint32_t rank;                // global historical rank
    uint32_t days_to_next_level;  // at login
    char avatar_path[MEMBER_AVATAR_PATH_FIELD];  // empty until the avatar arrives
};

// Both families of servers and what the login chain keeps between its steps.
struct MemberServerSet {
    MemberServerFamily member;
    MemberServerFamily vip;
    uint32_t state_word;          // MEMBER_SERVERS_*
    uint32_t timeout_s;           // of every POST
    MemberLoginRequest login;     // the login being made (its digest wiped when the chain ends)
    MemberReply reply;            // fields of the login, user-information and VIP answers
    char avatar_folder[MEMBER_AVATAR_FOLDER_FIELD];  // ends in a backslash
    uint32_t avatar_folder_length;
    char avatar_file[MEMBER_AVATAR_NAME_FIELD];      // "<user id>.jpg" once the avatar arrived
    uint32_t avatar_file_length;
    uint32_t avatar_bytes;
};

using MemberCallback = void (*)(int32_t kind, int32_t code);

// ---- Entry points (UI thread) -------------------------------------------------------------------

// Zeroes the session, stores the callback and loads the server settings (member_load_servers)
// with the avatar folder (a phone path: the UI's images folder). The calling thread becomes the
// session's UI thread. INVALID_ARGUMENT for a null or too short folder or one too long for the
// avatar's path; MEMBER_NOT_ALLOWED when the session is set up already; MEMBER_INIT_FAILED
// without a UI-thread port (base/thread/ui_thread.h) to bring answers and the keep-alive there.
[[nodiscard]] int32_t member_init(MemberCallback callback, const char* avatar_folder, uint32_t folder_length);
// Ends everything: the keep-alive stops, the session is wiped. Requests still under way finish
// unseen. Nothing happens when the session is not set up.
void member_uninit();

// A login with a GBK user name and either the plain password (is_digest false: its digest is
// taken at once and the password is not kept) or the stored password digest. INVALID_ARGUMENT for
// null texts or a name that is not GBK; otherwise what member_start_login answers.
[[nodiscard]] int32_t member_login(const char* name_gbk, const char* password, bool is_digest);
// A login with a UTF-8 name (cut to 63 bytes at a whole character) and the stored digest (cut to
// 64 characters): sends the login request. MEMBER_INIT_FAILED before member_init;
// MEMBER_NOT_ALLOWED while logging in or logged in; INVALID_ARGUMENT for a missing name or digest;
// MEMBER_NO_SERVER or MEMBER_SEND_FAILED when the request cannot go out, or the builder's status
// (the state then stays as it was). 0: the chain runs and ends in exactly one callback.
[[nodiscard]] int32_t member_start_login(const char* name, uint32_t name_length, const char* digest,
                                         uint32_t digest_length);
// Logs out (the service is told, its answer ignored): state logged out, the timer stopped,
// callback MEMBER_EVENT_LOGGED_OUT. MEMBER_NOT_ALLOWED unless logged in. A logout request that
// cannot be sent is traced; the session ends all the same.
[[nodiscard]] int32_t member_logout();
// Reports a finished download: its size, its content id (40 hex characters) and its URL or file
// name (cut to 256 bytes; may be empty). MEMBER_NOT_ALLOWED unless logged in; INVALID_ARGUMENT for
// a missing content id or text; MEMBER_NO_SERVER or MEMBER_SEND_FAILED. The answer calls back
// MEMBER_EVENT_REPORTED with the member's new points in the user information; a failed report is
// silent.
[[nodiscard]] int32_t member_report_download(uint64_t file_size, const char* content_id, const char* text,
                                             uint32_t text_length);
// A copy of the user information. MEMBER_NOT_ALLOWED unless logged in; INVALID_ARGUMENT for null.
[[nodiscard]] int32_t member_get_user_info(MemberUserInfo* out);
// The avatar's full path and terminator into out. MEMBER_NOT_ALLOWED unless logged in;
// INVALID_ARGUMENT for null; -1 when size is not larger than the path's length.
[[nodiscard]] int32_t member_get_avatar_path(char* out, uint32_t size);
bool member_is_logged_in();
bool member_is_logging_in();
// The message text the UI shows for a result code (GBK, static).
const char* member_get_error_text(int32_t code);
// Why the last login's last request went unanswered: the HTTP service's code (a name lookup that
// found no such host, a refused connection, a time-out), which tells more than the
// MEMBER_NO_SERVER the chain ends with; 0 when every request of that login was answered.
int32_t member_login_unanswered();

// ---- Steps the entry points use -----------------------------------------------------------------

// Fills the set from the settings: each host and port starts from its default and takes the
// qvm.cfg value when the manager has one that is usable (a host of letters, digits, '.', '-' and
// '_'; a port from 1 to 65535). Counts 1, indexes 0, the time-out; the avatar folder copied with
// a backslash at its end and created when missing. INVALID_ARGUMENT without a set or folder, for a
// folder shorter than 2 bytes, or one that leaves no room for the avatar's file name.
[[nodiscard]] int32_t member_load_servers(MemberServerSet* set, const char* folder, uint32_t folder_length,
                                          uint32_t timeout_s);
// Both families back to their main hosts (indexes 0, counts 1), the state word 0. The listed
// servers stay in their slots.
void member_reset_servers(MemberServerSet* set);
// "<user id>.jpg" into out (at least MEMBER_AVATAR_NAME_FIELD bytes); its length.
uint32_t member_avatar_file_name(uint64_t user_id, char* out);

// The HTTP service's completion of every member request (any thread): posted to the UI thread
// unless it runs there already.
void member_on_http_done(void* user_data, int32_t result, uint8_t* buffer, uint32_t length,
                         const QvmHttpHeaderInfo* info);

// ---- Views and hooks for tests ----------------------------------------------------------------

uint32_t member_state();
uint32_t member_missed_keepalives();
// The server set (read only).
const MemberServerSet* member_server_set();

// How requests leave: the manager's HTTP service by default. A test may put its own calls in (a
// transport that keeps the requests and completes them itself); null goes back to the manager's.
struct MemberTransport {
    int32_t (*post)(QvmHttpRequest* request);  // a POST into the request's buffer (qvm_http_post)
    int32_t (*get)(QvmHttpRequest* request);   // a GET into a file (qvm_http_get)
};
void member_set_transport(const MemberTransport* transport);
