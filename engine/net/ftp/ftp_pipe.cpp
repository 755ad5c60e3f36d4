#include "engine/net/ftp/ftp_pipe.h"

#include "base/device/device_info.h"
#include "base/loop/event_loop.h"
#include "base/memory/slab.h"
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "base/status.h"
#include "base/text/format.h"
#include "base/thread/thread_status.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/net/kind_slot.h"
#include "engine/net/socket_proxy.h"
#include "engine/net/speed_limit.h"

#include <bit>
#include <cstring>
#include <iterator>
#include <string_view>

using std::string_view;

namespace {

constexpr uint32_t kPipeSlab = 32;
constexpr uint32_t kSizeWaitMs = 1000;
constexpr int32_t kDefaultReceiveRanges = 16;  // 256 KiB per buffer with units of 16 KiB
constexpr int32_t kOwnerBusy = 6160;           // the owner cannot take the size now: offer it again
constexpr uint32_t kFruitlessLimit = 2;        // transfers in a row that end early without a unit
// The server outpaces the pipe when more than this waits in the data socket as a buffer fills, for
// kOutpacedBuffers of the last 8 buffers and the last one (a pause of the engine alone fills the
// socket once; a server that limits its rate leaves it nearly empty between its sends).
constexpr uint32_t kOutpacedBytes = 128u << 10;
constexpr int kOutpacedBuffers = 6;
constexpr char kDefaultPassword[] = "guest@korvane.com";

enum : uintptr_t {
    TIMER_SIZE_WAIT = 2,
};

Slab* g_pipe_slab = nullptr;
int32_t g_receive_ranges = kDefaultReceiveRanges;
char g_password[SETTINGS_TEXT_SIZE] = {};
uint32_t g_live_pipes = 0;

FtpPipe* as_ftp(DataPipe* pipe)
{
    return pipe != nullptr && pipe->kind == PIPE_KIND_FTP ? reinterpret_cast<FtpPipe*>(pipe) : nullptr;
}

uint32_t now_ms()
{
    uint32_t t = 0;
    vz_get_tick_count(&t);
    return t;
}

uint64_t unit_size()
{
    return range_get_unit_size();
}

uint64_t min_u64(uint64_t a, uint64_t b)
{
    return a < b ? a : b;
}

// The file size as far as anyone knows it: the server's, else the owner's; 0 when unknown.
uint64_t known_size(FtpPipe* p)
{
    if (p->resource->size_learned)
        return p->resource->file_size;
    return data_pipe_get_file_size(&p->head);
}

Range first_assigned(FtpPipe* p)
{
    Range r{0, 0};
    data_pipe_first_assigned(&p->head, &r);
    return r;
}

// The range cut to the units one buffer receives.
Range cut_to_buffer(Range r)
{
    uint32_t limit = g_receive_ranges > 0 ? static_cast<uint32_t>(g_receive_ranges) : 1;
    if (r.count > limit)
        r.count = limit;
    return r;
}

const char* state_name(int32_t state)
{
    static const char* const kNames[] = {"idle", "connecting", "USER", "PASS", "FEAT", "ready", "CWD", "TYPE", "MDTM",
                                         "SIZE", "PASV", "REST", "data connecting", "RETR", "transfer", "ABOR",
                                         "closing"};
    static_assert(std::size(kNames) == FTP_STATE_CLOSING + 1, "one name per state");
    return state >= 0 && state < static_cast<int32_t>(std::size(kNames)) ? kNames[state] : "failed";
}

// The one place the pipe's state changes; each change is traced by name.
void ftp_pipe_set_state(FtpPipe* p, int32_t state)
{
    if (p->state != state)
        KV_TRACE(TRACE_FTP, "pipe on %s:%u: state %s -> %s", p->resource->url.host,
                 p->resource->url.port, state_name(p->state), state_name(state));
    p->state = state;
}

int32_t on_timer(DeviceRequest* request, int32_t status, int16_t remaining, uint32_t elapsed, uint32_t id);

int32_t arm_timer(FtpPipe* p, uintptr_t kind, uint32_t interval, uint32_t* id)
{
    if (p->steps.closing)
        return FTP_ERR_PIPE_CLOSING;
    return asyn_start_timer(on_timer, 1, interval, reinterpret_cast<uintptr_t>(p), kind, id);
}

// ---- Failing and closing --------------------------------------------------------------------------

void fail(FtpPipe* p, int32_t error)
{
    if (p->state == FTP_STATE_FAILED)
        return;
    KV_TRACE(TRACE_FTP, "pipe on %s:%u failed in state %s: %s (%d), last reply %u %s", p->resource->url.host,
             p->resource->url.port, state_name(p->state), status_name(error), error, p->reply.code, p->reply.text);
    p->last_error = error;
    p->resource->head.last_error = static_cast<uint32_t>(error);
    if (error == FTP_ERR_SIZE_MISMATCH)
        p->resource->head.state = RESOURCE_STATE_DISCARDED;
    p->head.state = PIPE_STATE_FAILED;
    ftp_pipe_set_state(p, FTP_STATE_FAILED);
    if (p->control != VZ_INVALID_SOCKET && (p->control_connecting || p->control_sending || p->control_receiving))
        socket_proxy_cancel(p->control, ASYN_CLASS_STREAM);
    if (p->data != VZ_INVALID_SOCKET && p->data_busy)
        socket_proxy_cancel(p->data, ASYN_CLASS_STREAM);
    data_pipe_set_stream(&p->head, nullptr);
    data_pipe_origin_failing(&p->head, p->resource->origin != 0);
}

// The stream's position as the dispatcher sees it (DataPipe::stream, the unit the transfer
// delivers next): set from the transfer's start to its end, so that passes leave its assignment
// alone. A position inside a unit (the file's last) names none.
void mark_stream(FtpPipe* p)
{
    uint64_t at = p->stream_position / unit_size();
    bool whole_unit = p->stream_position % unit_size() == 0 && at < RANGE_UNIT_LIMIT;
    uint32_t unit = static_cast<uint32_t>(at);
    data_pipe_set_stream(&p->head, whole_unit ? &unit : nullptr);
}

void close_data(FtpPipe* p)
{
    if (p->data != VZ_INVALID_SOCKET)
        socket_proxy_close(p->data);
    p->data = VZ_INVALID_SOCKET;
    data_pipe_set_stream(&p->head, nullptr);  // the transfer delivers nothing more
    p->head.outpaced = 0;
}

void close_control(FtpPipe* p)
{
    if (p->control != VZ_INVALID_SOCKET)
        socket_proxy_close(p->control);
    p->control = VZ_INVALID_SOCKET;
    p->control_connected = 0;
}

bool control_busy(const FtpPipe* p)
{
    return p->control_connecting || p->control_sending || p->control_receiving;
}

// Frees the pipe once nothing is outstanding any more.
void finish_close_if_done(FtpPipe* p)
{
    if (!pipe_steps_idle(&p->steps) || control_busy(p) || p->data_busy || p->size_wait_timer != 0)
        return;
    close_data(p);
    close_control(p);
    pipe_fill_release(&p->head, &p->fill);
    data_pipe_uninit(&p->head);
    slab_free(g_pipe_slab, p);
    --g_live_pipes;
}

// ---- Commands -------------------------------------------------------------------------------------

int32_t on_control_sent(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data);
int32_t on_control_recv(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data);
int32_t on_data_connect(int32_t status, uint32_t pending, void* user_data);
int32_t on_data(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data);

// Keeps a receive into the reply buffer outstanding while the control connection is up.
int32_t keep_receiving(FtpPipe* p)
{
    if (p->control_receiving || !p->control_connected || p->steps.closing)
        return 0;
    if (p->replies_fill >= FTP_REPLY_BUFFER_SIZE)
        return FTP_ERR_BUFFER_FULL;
    int32_t rc = socket_proxy_recv_some(p->control, reinterpret_cast<uint8_t*>(p->replies + p->replies_fill),
                                        FTP_REPLY_BUFFER_SIZE - p->replies_fill, on_control_recv, p);
    if (rc == 0)
        p->control_receiving = 1;
    return rc;
}

// Sends "verb argument" and enters the state that awaits its answer; a failure fails the pipe.
void send_command(FtpPipe* p, const char* verb, const char* argument, size_t length, int32_t state)
{
    if (p->steps.closing || p->state == FTP_STATE_FAILED)
        return;  // closed or failed from inside an owner's slot: nothing more goes out
    if (p->control_sending) {
        // The answer to a command whose send has not even completed: the server is out of step.
        fail(p, FTP_ERR_WRONG_STATE);
        return;
    }
    int32_t rc = ftp_build_command(verb, argument, length, p->command, sizeof p->command, &p->command_length);
    if (rc == 0)
        rc = socket_proxy_send(p->control, reinterpret_cast<uint8_t*>(p->command), p->command_length, on_control_sent, p);
    if (rc != 0) {
        fail(p, rc);
        return;
    }
    p->control_sending = 1;
    ftp_pipe_set_state(p, state);
    p->head.last_data_time = now_ms();
    rc = keep_receiving(p);
    if (rc != 0)
        fail(p, rc);
}

void send_text(FtpPipe* p, const char* verb, const char* text, int32_t state)
{
    send_command(p, verb, text, text != nullptr ? strlen(text) : 0, state);
}

// The folder or file name in the form the server gets: the settled or last tried re-encoding,
// else the text itself. False when the form cannot be made.
bool part_form(const char* text, int32_t variant, char* out)
{
    memset(out, 0, URL_TEXT_SIZE);
    if (variant == URL_VARIANT_NONE || variant == URL_VARIANT_NONE_LEFT) {
        memcpy(out, text, strnlen(text, URL_TEXT_SIZE - 1));
        return true;
    }
    return url_to_code_type(text, strlen(text), out, URL_TEXT_SIZE, variant) == 0;
}

void send_cwd(FtpPipe* p)
{
    char form[URL_TEXT_SIZE];
    char argument[URL_TEXT_SIZE];
    FtpResource* r = p->resource;
    if (!part_form(r->folder, r->folder_variant, form) || ftp_cwd_argument(form, strlen(form), argument, sizeof argument) != 0) {
        fail(p, FTP_ERR_FOLDER_NOT_FOUND);
        return;
    }
    send_text(p, "CWD", argument, FTP_STATE_CWD);
}

// MDTM, SIZE and RETR carry the file name in its current form.
void send_with_file_name(FtpPipe* p, const char* verb, int32_t state)
{
    FtpResource* r = p->resource;
    if (r->file_name[0] == '\0') {
        fail(p, FTP_ERR_NO_FILE_NAME);
        return;
    }
    char form[URL_TEXT_SIZE];
    if (!part_form(r->file_name, r->file_name_variant, form)) {
        fail(p, FTP_ERR_FILE_NOT_FOUND);
        return;
    }
    send_text(p, verb, form, state);
}

// ---- Sizes ----------------------------------------------------------------------------------------

// Once the size is known nothing past the file's end stays assigned (an open range given while
// the size was unknown ends there). False when the pipe has failed (short of a node).
bool clip_assigned(FtpPipe* p)
{
    int32_t rc = data_pipe_remove_past(&p->head, known_size(p));
    if (rc != 0)
        fail(p, rc);
    return rc == 0;
}

// Takes a size the server gave. 0 accepted (the whole file is then available), 1 waiting for a
// busy owner (the size-wait timer goes on later), else the pipe has failed.
int32_t take_size(FtpPipe* p, uint64_t size)
{
    FtpResource* r = p->resource;
    if (!r->size_learned || size != r->file_size) {
        r->file_size = size;
        r->size_learned = 1;
        uint64_t owner = data_pipe_get_file_size(&p->head);
        if (owner != size) {
            if (!r->origin) {
                fail(p, FTP_ERR_SIZE_MISMATCH);
                return -1;
            }
            int32_t rc = data_pipe_set_file_size(&p->head, size);
            if (rc == kOwnerBusy) {
                r->size_learned = 0;  // offered again when the owner is ready
                p->size_wait_value = size;
                if (arm_timer(p, TIMER_SIZE_WAIT, kSizeWaitMs, &p->size_wait_timer) != 0) {
                    fail(p, FTP_ERR_SIZE_MISMATCH);
                    return -1;
                }
                return 1;
            }
            if (rc != 0) {
                fail(p, FTP_ERR_SIZE_MISMATCH);
                return -1;
            }
        }
    }
    Range whole{0, static_cast<uint32_t>(min_u64(range_bytes_to_units(size), RANGE_UNIT_LIMIT))};
    data_pipe_clear_available(&p->head);
    int32_t listed = whole.count != 0 ? data_pipe_add_available(&p->head, &whole) : 0;
    if (listed != 0) {
        fail(p, listed);
        return -1;
    }
    return clip_assigned(p) ? 0 : -1;
}

// ---- Transfers ------------------------------------------------------------------------------------

void start_work(FtpPipe* p);
void receive_next(FtpPipe* p);
void transfer_over(FtpPipe* p);

void ask_for_ranges(FtpPipe* p)
{
    // A request the owner refuses leaves the pipe to the dispatcher's next pass.
    (void)data_pipe_request_ranges(&p->head);
}

// Logged in and nothing to do, or a transfer over: fetch what is assigned, else ask for more.
void become_ready(FtpPipe* p)
{
    if (p->steps.closing || p->state == FTP_STATE_FAILED)
        return;
    ftp_pipe_set_state(p, FTP_STATE_READY);
    if (data_pipe_assigned_count(&p->head) > 0) {
        start_work(p);
        return;
    }
    ask_for_ranges(p);  // new ranges start the work from inside (the pipe is ready)
}

// A pipe on a server without REST: the first assigned range widened to begin at the file's start.
// False when the pipe has failed (short of a node).
bool widen_to_start(FtpPipe* p)
{
    Range first = first_assigned(p);
    Range widened{0, static_cast<uint32_t>(min_u64(static_cast<uint64_t>(first.first) + first.count, RANGE_UNIT_LIMIT))};
    data_pipe_clear_assigned(&p->head);
    if (data_pipe_add_assigned(&p->head, &widened) != 0) {
        fail(p, OUT_OF_MEMORY);
        return false;
    }
    return true;
}

// The source takes no REST: this pipe and those opened later read the file as one stream.
void without_rest(FtpPipe* p)
{
    p->head.range_support = 0;
    p->resource->rest_supported = 0;
    p->resource->rest_refused = 1;
}

// A new transfer for the first assigned range: PASV, then REST where it does not start at 0.
void begin_transfer(FtpPipe* p)
{
    Range first = first_assigned(p);
    if (first.count == 0) {
        become_ready(p);
        return;
    }
    uint64_t size = known_size(p);
    uint64_t start = static_cast<uint64_t>(first.first) * unit_size();
    if (size != 0 && start >= size) {
        fail(p, FTP_ERR_BEYOND_END);
        return;
    }
    if (start != 0 && !p->head.range_support) {
        // Without REST a transfer can only start at the file's start: the units already there
        // come again and are dropped by the owner.
        if (!widen_to_start(p))
            return;
        start = 0;
    }
    p->stream_position = start;
    p->waiting_buffers = 0;
    p->head.outpaced = 0;
    mark_stream(p);
    p->ended_short = 0;
    p->final_reply = 0;
    p->replies_due = 0;
    p->transfer_bytes = 0;
    p->fill.current = Range{0, 0};
    send_text(p, "PASV", nullptr, FTP_STATE_PASV);
}

// The work for the assigned ranges: the first transfer prepares the session (CWD, TYPE I, MDTM,
// SIZE), later ones start at PASV.
void start_work(FtpPipe* p)
{
    if (!p->prepared)
        send_cwd(p);
    else
        begin_transfer(p);
}

void open_data(FtpPipe* p)
{
    if (p->steps.closing || p->state == FTP_STATE_FAILED)
        return;
    if (p->data != VZ_INVALID_SOCKET) {
        fail(p, FTP_ERR_BAD_PASV);
        return;
    }
    VzSocket s = VZ_INVALID_SOCKET;
    int32_t rc = socket_proxy_create(&s, VZ_SOCK_STREAM);
    if (rc != 0) {
        fail(p, rc);
        return;
    }
    // The control connection's own peer: the address in the PASV answer is not trusted.
    SockAddr to = p->server;
    to.port = static_cast<uint16_t>((p->data_port >> 8) | (p->data_port << 8));
    p->data = s;
    rc = socket_proxy_connect(s, &to, on_data_connect, p);
    if (rc != 0) {
        close_data(p);
        fail(p, rc);
        return;
    }
    p->data_busy = 1;
    ftp_pipe_set_state(p, FTP_STATE_DATA_CONNECTING);
}

// The next piece to read from the stream: the first assigned range when it starts exactly where
// the stream stands, cut to one buffer.
bool take_next_piece(FtpPipe* p)
{
    Range first = first_assigned(p);
    if (first.count == 0 || static_cast<uint64_t>(first.first) * unit_size() != p->stream_position)
        return false;
    p->fill.current = cut_to_buffer(first);
    data_pipe_set_current_range(&p->head, &p->fill.current);
    return true;
}

// Hands the filled part of the buffer to the owner: whole units, and a last partial unit only
// where the file ends.
void deliver(FtpPipe* p)
{
    uint32_t delivered = 0;
    int32_t rc =
        pipe_fill_deliver(&p->head, &p->fill, pipe_fill_ends(&p->fill, known_size(p)), &delivered);
    p->transfer_bytes += delivered;
    if (rc != 0)
        fail(p, rc);
}

// The stream is not wanted any further: the data connection closes; a transfer the server has
// not ended is given up with ABOR (its own end and the ABOR's answer are awaited).
void end_stream(FtpPipe* p)
{
    close_data(p);
    pipe_fill_release(&p->head, &p->fill);
    if (p->final_reply != 0) {
        transfer_over(p);
        return;
    }
    uint64_t size = known_size(p);
    if (size != 0 && p->stream_position >= size) {
        ftp_pipe_set_state(p, FTP_STATE_TRANSFER);  // the server has sent it all: its end follows
        return;
    }
    p->replies_due = 2;
    send_text(p, "ABOR", nullptr, FTP_STATE_ABOR);
}

// Takes a buffer for the current piece (or the next one) and receives into it.
void receive_next(FtpPipe* p)
{
    if (p->state != FTP_STATE_TRANSFER || p->data == VZ_INVALID_SOCKET || p->data_busy || p->head.buffer_wait ||
        p->size_wait_timer != 0)
        return;
    if (p->fill.buffer == nullptr) {
        if (p->fill.current.count == 0 && !take_next_piece(p)) {
            // The dispatcher lets the stream go on where it stands when that part is free: ending
            // the transfer throws away what the server has sent already.
            mark_stream(p);
            ask_for_ranges(p);  // the owner's answer is only recorded while the transfer runs
            if (p->state != FTP_STATE_TRANSFER || !take_next_piece(p)) {
                if (p->state == FTP_STATE_TRANSFER)
                    end_stream(p);
                return;
            }
        }
        uint64_t target = range_get_length(&p->fill.current, known_size(p));
        if (target == 0) {
            end_stream(p);
            return;
        }
        if (!pipe_fill_take(&p->head, &p->fill,
                            static_cast<uint32_t>(min_u64(target, UINT32_MAX)))) {
            if (pipe_wait_for_buffer(&p->steps) != 0)
                fail(p, FTP_ERR_ALREADY_WAITING);
            return;
        }
    }
    uint32_t room = p->fill.target - p->fill.held;
    uint32_t chunk = speed_limit_get_recv_chunk();
    p->receive_length = room < chunk ? room : chunk;
    int32_t rc = socket_proxy_recv_some(p->data, p->fill.buffer + p->fill.held, p->receive_length,
                                        on_data, p);
    if (rc != 0) {
        fail(p, rc);
        return;
    }
    p->data_busy = 1;
}

// The data connection ended before the pieces wanted from it did (the server closed it, or it
// broke): whole units are kept; the rest is asked again by the next transfer.
void data_ended(FtpPipe* p)
{
    if (p->fill.buffer != nullptr && p->fill.held < p->fill.target)
        p->ended_short = 1;
    deliver(p);
    if (p->state == FTP_STATE_FAILED)
        return;
    pipe_fill_release(&p->head, &p->fill);
    close_data(p);
    if (p->final_reply != 0)
        transfer_over(p);
    // else the transfer's last reply is awaited (state transfer, no data connection)
}

// The transfer has ended on both connections: the next transfer, or ready for ranges.
void transfer_over(FtpPipe* p)
{
    if (p->steps.closing || p->state == FTP_STATE_FAILED)
        return;
    // The server called the transfer complete (226 or 250) where the known size says more follows.
    bool said_complete = p->final_reply == 226 || p->final_reply == 250;
    p->final_reply = 0;
    p->replies_due = 0;
    p->fill.current = Range{0, 0};
    p->head.current = Range{0, 0};
    if (!clip_assigned(p))
        return;
    bool left = data_pipe_assigned_count(&p->head) > 0;
    // A transfer that brought no whole unit and ended short of what it was reading (or left
    // ranges to read) got nothing: counted whether or not the range is still this pipe's, as
    // pipes that take turns at a piece the server never sends must fail all the same.
    bool ended_short = p->ended_short != 0;
    p->ended_short = 0;
    if ((left || ended_short) && p->transfer_bytes < unit_size()) {
        if (++p->fruitless_transfers >= kFruitlessLimit) {
            fail(p, said_complete ? FTP_ERR_ENDS_EARLY : FTP_ERR_CLOSED_BY_SERVER);
            return;
        }
    } else {
        p->fruitless_transfers = 0;
    }
    if (left)
        begin_transfer(p);
    else
        become_ready(p);
}

// ---- Answers, one function per state ---------------------------------------------------------------

void unexpected(FtpPipe* p, const FtpReply& r)
{
    fail(p, r.code == 502 ? FTP_ERR_UNEXPECTED_COMMAND : FTP_ERR_UNEXPECTED_REPLY);
}

// Replies where none is awaited (a late end of an earlier transfer, a note) change nothing.
void ignore_reply(FtpPipe*, const FtpReply&) {}

void logged_in(FtpPipe* p)
{
    p->head.state = PIPE_STATE_WORKING;
    p->head.state_since = now_ms();
    p->head.kind_flag = 1;
    become_ready(p);
}

void user_answered(FtpPipe* p, const FtpReply& r)
{
    FtpResource* res = p->resource;
    if (r.code == 331) {
        const char* password = res->url.user[0] != '\0' ? res->url.password : g_password;
        send_text(p, "PASS", password, FTP_STATE_PASS);
    } else if (r.code == 230) {
        send_text(p, "FEAT", nullptr, FTP_STATE_FEAT);
    } else if (r.code == 530 || r.code == 550) {
        fail(p, FTP_ERR_LOGIN_REFUSED);
    } else {
        unexpected(p, r);
    }
}

void pass_answered(FtpPipe* p, const FtpReply& r)
{
    if (r.code == 230 || r.code == 202)
        send_text(p, "FEAT", nullptr, FTP_STATE_FEAT);
    else if (r.code == 530 || r.code == 550)
        fail(p, FTP_ERR_LOGIN_REFUSED);
    else
        unexpected(p, r);
}

void feat_answered(FtpPipe* p, const FtpReply& r)
{
    if (r.code == 211 && string_view(r.text, r.text_length).find("REST") != string_view::npos) {
        p->head.range_support = p->resource->rest_refused ? 0 : 1;
        p->resource->rest_supported = p->resource->rest_refused ? 0 : 1;
    } else if (r.code == 211) {
        // A feature list without REST: the file is read as one stream (a server without FEAT
        // at all may still take REST; its answer to REST tells).
        without_rest(p);
    }
    if (r.code == 211 || r.code >= 500)
        logged_in(p);  // a server without FEAT is served all the same
    else
        unexpected(p, r);
}

// A 550 to CWD or RETR: the part's next form, once more; false when none is left.
bool next_form(const char* text, int32_t code_type, uint32_t settled, int32_t* variant)
{
    if (code_type == URL_CODE_ASCII || settled || *variant == URL_VARIANT_NONE_LEFT)
        return false;
    char out[URL_TEXT_SIZE];
    int32_t kind = *variant;
    if (url_next_code_variant(text, strlen(text), out, sizeof out, &kind) != 0) {
        *variant = URL_VARIANT_NONE_LEFT;
        return false;
    }
    *variant = kind;
    return true;
}

void cwd_answered(FtpPipe* p, const FtpReply& r)
{
    FtpResource* res = p->resource;
    if (r.code == 250 || r.code == 200) {
        res->folder_settled = 1;
        send_text(p, "TYPE", "I", FTP_STATE_TYPE);
    } else if (r.code == 550) {
        if (next_form(res->folder, res->folder_code_type, res->folder_settled, &res->folder_variant) ||
            ftp_resource_rebuild_path(res, r.text, r.text_length))
            send_cwd(p);
        else
            fail(p, FTP_ERR_FOLDER_NOT_FOUND);
    } else {
        unexpected(p, r);
    }
}

void type_answered(FtpPipe* p, const FtpReply& r)
{
    if (r.code == 200)
        send_with_file_name(p, "MDTM", FTP_STATE_MDTM);
    else
        unexpected(p, r);
}

void mdtm_answered(FtpPipe* p, const FtpReply& r)
{
    if (r.code == 213 || r.code == 500 || r.code == 502 || r.code == 550)
        send_with_file_name(p, "SIZE", FTP_STATE_SIZE);
    else
        unexpected(p, r);
}

// The session is prepared; the size (when the owner was busy, once it took it) is in.
void size_settled(FtpPipe* p)
{
    p->prepared = 1;
    begin_transfer(p);
}

void size_answered(FtpPipe* p, const FtpReply& r)
{
    if (r.code == 213) {
        uint64_t size = 0;
        int32_t rc = ftp_parse_size(r.text, r.text_length, &size);
        if (rc != 0) {
            fail(p, rc);
            return;
        }
        if (take_size(p, size) == 0)
            size_settled(p);
    } else if (r.code == 500 || r.code == 502 || r.code == 550) {
        size_settled(p);  // the size may come with the transfer
    } else {
        unexpected(p, r);
    }
}

void pasv_answered(FtpPipe* p, const FtpReply& r)
{
    if (r.code == 225 || r.code == 226 || r.code == 426)
        return;  // the end of an earlier transfer, answered late
    if (r.code != 227) {
        unexpected(p, r);
        return;
    }
    int32_t rc = ftp_parse_pasv(r.text, r.text_length, p->pasv_host, sizeof p->pasv_host, &p->data_port);
    if (rc != 0) {
        fail(p, rc);
        return;
    }
    if (p->stream_position == 0) {
        open_data(p);
        return;
    }
    char position[24];
    int32_t written = string_format(position, sizeof position, "%llu", static_cast<unsigned long long>(p->stream_position));
    send_command(p, "REST", position, written > 0 ? static_cast<size_t>(written) : 0, FTP_STATE_REST);
}

void rest_answered(FtpPipe* p, const FtpReply& r)
{
    if (r.code == 350) {
        p->head.range_support = 1;
        p->resource->rest_supported = 1;
        open_data(p);
    } else if (r.code == 500 || r.code == 502 || r.code == 504) {
        // Only whole files from this server: a transfer from elsewhere than the start cannot be
        // had. This pipe gives its range back; the file is read from the start as one stream
        // (a pipe already reading from the start goes on, later pipes begin there).
        without_rest(p);
        fail(p, FTP_ERR_REST_REFUSED);
    } else {
        unexpected(p, r);
    }
}

void retr_answered(FtpPipe* p, const FtpReply& r)
{
    FtpResource* res = p->resource;
    if (r.code == 150 || r.code == 125) {
        if (known_size(p) == 0) {
            uint64_t size = 0;
            int32_t rc = ftp_parse_transfer_size(r.text, r.text_length, &size);
            if (rc != 0) {
                fail(p, rc);
                return;
            }
            ftp_pipe_set_state(p, FTP_STATE_TRANSFER);
            if (take_size(p, size) < 0)
                return;
        }
        res->file_name_settled = 1;
        ftp_pipe_set_state(p, FTP_STATE_TRANSFER);
        receive_next(p);
    } else if (r.code == 550) {
        close_data(p);
        if (next_form(res->file_name, res->file_name_code_type, res->file_name_settled, &res->file_name_variant))
            begin_transfer(p);
        else
            fail(p, FTP_ERR_FILE_NOT_FOUND);
    } else {
        unexpected(p, r);
    }
}

// The transfer's last reply (226 when the server sent it all, 426 or 451 when it broke off).
void transfer_answered(FtpPipe* p, const FtpReply& r)
{
    if (r.code < 200)
        return;
    p->final_reply = r.code;
    if (p->data == VZ_INVALID_SOCKET)
        transfer_over(p);
}

// After ABOR: the transfer's own end and the ABOR's answer, whatever their codes.
void abor_answered(FtpPipe* p, const FtpReply& r)
{
    if (r.code < 200)
        return;
    if (p->replies_due > 0)
        --p->replies_due;
    if (p->replies_due == 0)
        transfer_over(p);
}

using ReplyStep = void (*)(FtpPipe* p, const FtpReply& r);

// The answer handler of each state, indexed by FTP_STATE_*.
const ReplyStep kReplySteps[] = {
    ignore_reply,       // idle: no control connection
    ignore_reply,       // connecting
    user_answered,      // USER
    pass_answered,      // PASS
    feat_answered,      // FEAT
    ignore_reply,       // ready: nothing awaited
    cwd_answered,       // CWD
    type_answered,      // TYPE I
    mdtm_answered,      // MDTM
    size_answered,      // SIZE
    pasv_answered,      // PASV
    rest_answered,      // REST
    ignore_reply,       // data connecting: nothing sent yet
    retr_answered,      // RETR
    transfer_answered,  // transfer
    abor_answered,      // ABOR
    ignore_reply,       // closing
};
static_assert(std::size(kReplySteps) == FTP_STATE_CLOSING + 1, "one answer handler per state");

// States that wait for a reply within the receive's time-out (the others are quiet by nature).
bool awaits_reply(const FtpPipe* p)
{
    switch (p->state) {
    case FTP_STATE_READY:
    case FTP_STATE_DATA_CONNECTING:
        return false;
    case FTP_STATE_TRANSFER:
        return p->data == VZ_INVALID_SOCKET;  // while data flow, the end may be far
    default:
        return true;
    }
}

// ---- Callbacks --------------------------------------------------------------------------------------

// The control connection ended while the pipe was not closing: between transfers the session is
// simply over (a new one is made when ranges wait); in the middle of an exchange the pipe fails.
void control_lost(FtpPipe* p, int32_t status)
{
    if (p->state != FTP_STATE_READY) {
        fail(p, status == SOCKET_CLOSED || status == 0 ? FTP_ERR_CLOSED_BY_SERVER : status);
        return;
    }
    if (p->control_sending) {
        fail(p, FTP_ERR_CLOSED_BY_SERVER);
        return;
    }
    close_control(p);
    p->head.kind_flag = 0;
    p->prepared = 0;
    p->replies_fill = 0;
    ftp_pipe_set_state(p, FTP_STATE_IDLE);
    if (data_pipe_assigned_count(&p->head) > 0) {
        int32_t rc = ftp_pipe_open(&p->head);
        if (rc != 0)
            fail(p, rc);
    }
}

void control_received(FtpPipe* p, int32_t status, uint32_t bytes)
{
    if (bytes > 0) {
        p->replies_fill += bytes;
        p->head.last_data_time = now_ms();
    }
    int32_t rc = 0;
    while (p->state != FTP_STATE_FAILED && p->state != FTP_STATE_IDLE && !p->steps.closing) {
        rc = ftp_reply_next(p->replies, &p->replies_fill, p->state == FTP_STATE_PASV, &p->reply);
        if (rc != 0)
            break;
        kReplySteps[p->state](p, p->reply);
    }
    if (p->state == FTP_STATE_FAILED || p->state == FTP_STATE_IDLE || p->steps.closing)
        return;
    if (rc == FTP_ERR_REPLY_INCOMPLETE && p->replies_fill >= FTP_REPLY_BUFFER_SIZE) {
        fail(p, FTP_ERR_BUFFER_FULL);
        return;
    }
    if (status == ASYN_STATUS_TIMEOUT && bytes == 0) {
        if (awaits_reply(p)) {
            fail(p, FTP_ERR_TIMEOUT);
            return;
        }
    } else if (status != 0 || bytes == 0) {
        control_lost(p, status);
        return;
    }
    rc = keep_receiving(p);
    if (rc != 0)
        fail(p, rc);
}

void control_connected(FtpPipe* p, int32_t status)
{
    if (status != 0) {
        fail(p, status);
        return;
    }
    p->control_connected = 1;
    if (vz_getpeername(p->control, &p->server) != 0) {
        fail(p, FTP_ERR_BAD_PASV);
        return;
    }
    if (!data_pipe_has_available(&p->head)) {
        Range whole{0, RANGE_OPEN_COUNT};
        int32_t listed = data_pipe_add_available(&p->head, &whole);
        if (listed != 0) {
            fail(p, listed);
            return;
        }
    }
    p->replies_fill = 0;
    // USER goes out at once; the greeting is dropped by the scanner when it comes.
    const char* user = p->resource->url.user[0] != '\0' ? p->resource->url.user : "anonymous";
    send_text(p, "USER", user, FTP_STATE_USER);
}

void data_connected(FtpPipe* p, int32_t status)
{
    if (status != 0) {
        close_data(p);
        fail(p, status);
        return;
    }
    send_with_file_name(p, "RETR", FTP_STATE_RETR);
}

// Records whether the data socket held more than kOutpacedBytes as this buffer filled: a server
// that keeps it so sends faster than this pipe reads, and another transfer would not add speed.
void note_waiting(FtpPipe* p)
{
    uint32_t pending = 0;
    bool waiting = p->data != VZ_INVALID_SOCKET && vz_pending_bytes(p->data, &pending) == 0 && pending > kOutpacedBytes;
    p->waiting_buffers = ((p->waiting_buffers << 1) | (waiting ? 1u : 0u)) & 0xffu;
    // Data waits now and waited mostly before: a server that sends in bursts and then pauses (a
    // rate limit kept per second) leaves the socket empty once the burst is read.
    p->head.outpaced = waiting && std::popcount(p->waiting_buffers) >= kOutpacedBuffers ? 1 : 0;
}

void data_received(FtpPipe* p, int32_t status, uint32_t bytes)
{
    if (bytes > 0) {
        p->fill.held += bytes;
        p->stream_position += bytes;
        p->total_bytes += bytes;
        speed_counter_add(&p->speed_counter, bytes);
        p->head.last_data_time = now_ms();
    }
    // A receive that emptied the socket: the server does not outpace the reading now (the end of
    // a burst of a server that keeps its rate per second by pausing).
    if (bytes < p->receive_length)
        p->head.outpaced = 0;
    if (p->fill.buffer != nullptr && p->fill.held == p->fill.target) {
        note_waiting(p);
        deliver(p);
        if (p->state != FTP_STATE_FAILED && status == 0)
            receive_next(p);
        else if (p->state != FTP_STATE_FAILED)
            data_ended(p);
        return;
    }
    if (status == 0 && bytes > 0) {
        receive_next(p);
        return;
    }
    data_ended(p);
}

int32_t on_control_connect(int32_t status, uint32_t pending, void* user_data)
{
    auto* p = static_cast<FtpPipe*>(user_data);
    p->control_connecting = 0;
    if (pipe_callback_begins(&p->steps))
        pipe_run_step(&p->steps, [&] { control_connected(p, status); });
    return 0;
}

int32_t on_control_sent(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data)
{
    auto* p = static_cast<FtpPipe*>(user_data);
    p->control_sending = 0;
    if (pipe_callback_begins(&p->steps) && status != 0)
        pipe_run_step(&p->steps, [&] { fail(p, status); });
    return 0;
}

int32_t on_control_recv(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data)
{
    auto* p = static_cast<FtpPipe*>(user_data);
    p->control_receiving = 0;
    if (pipe_callback_begins(&p->steps))
        pipe_run_step(&p->steps, [&] { control_received(p, status, bytes); });
    return 0;
}

int32_t on_data_connect(int32_t status, uint32_t pending, void* user_data)
{
    auto* p = static_cast<FtpPipe*>(user_data);
    p->data_busy = 0;
    if (pipe_callback_begins(&p->steps))
        pipe_run_step(&p->steps, [&] { data_connected(p, status); });
    return 0;
}

int32_t on_data(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data)
{
    auto* p = static_cast<FtpPipe*>(user_data);
    p->data_busy = 0;
    if (pipe_callback_begins(&p->steps))
        pipe_run_step(&p->steps, [&] { data_received(p, status, bytes); });
    return 0;
}

void size_wait_over(FtpPipe* p)
{
    int32_t rc = take_size(p, p->size_wait_value);
    if (rc != 0)
        return;
    if (p->state == FTP_STATE_SIZE)
        size_settled(p);
    else
        receive_next(p);
}

int32_t on_timer(DeviceRequest* request, int32_t status, int16_t remaining, uint32_t elapsed, uint32_t id)
{
    auto* p = reinterpret_cast<FtpPipe*>(request->handle);
    uintptr_t kind = request->user_data;
    if (kind == TIMER_SIZE_WAIT)
        p->size_wait_timer = 0;
    if (p->steps.closing) {
        finish_close_if_done(p);
        return 0;
    }
    if (status == ASYN_STATUS_CANCELLED || p->state == FTP_STATE_FAILED)
        return 0;
    pipe_run_step(&p->steps, [&] {
        if (kind == TIMER_SIZE_WAIT)
            size_wait_over(p);
        else
            fail(p, FTP_ERR_UNEXPECTED_TIMER);
    });
    return 0;
}

// On a server without REST a new range can only continue the stream being read or begin at the
// file's start: a range that reaches past the unit the stream stands at continues it from there,
// another is widened to the start (restarting from byte 0 each time the whole file is handed out
// again would never get past what one pass lets it read).
Range stream_range(FtpPipe* p, Range range)
{
    uint64_t end_unit = min_u64(static_cast<uint64_t>(range.first) + range.count, RANGE_UNIT_LIMIT);
    bool streaming = p->state == FTP_STATE_TRANSFER && p->data != VZ_INVALID_SOCKET;
    uint64_t stream_unit =
        p->fill.current.count != 0 ? p->fill.current.first : p->stream_position / unit_size();
    uint64_t from = streaming && end_unit > stream_unit ? stream_unit : 0;
    return Range{static_cast<uint32_t>(from), static_cast<uint32_t>(end_unit - from)};
}

void change_ranges_step(FtpPipe* p, Range range)
{
    if (!p->head.range_support)
        range = stream_range(p, range);
    data_pipe_clear_assigned(&p->head);
    if (data_pipe_add_assigned(&p->head, &range) != 0) {
        fail(p, OUT_OF_MEMORY);
        return;
    }
    if (p->state == FTP_STATE_READY) {
        start_work(p);
    } else if (p->state == FTP_STATE_IDLE && p->control == VZ_INVALID_SOCKET &&
               (p->head.state == PIPE_STATE_NEW || p->head.state == PIPE_STATE_WORKING)) {
        int32_t rc = ftp_pipe_open(&p->head);
        if (rc != 0)
            fail(p, rc);
    }
    // Otherwise the running exchange takes the new ranges up when its transfer ends.
}

void free_resource(Resource* resource)
{
    (void)ftp_resource_destroy(&resource);  // an FTP resource: its own slab takes it
}

// Only names with a known extension: a name without one is left to the owner's own rules.
bool guess_known_name(const FtpResource* r, char* buffer, size_t size)
{
    return ftp_resource_guess_file_name(r, buffer, size, false);
}

bool failed(const FtpPipe* p)
{
    return p->state == FTP_STATE_FAILED;
}

const PipeStepOps kFtpStepOps = {
    kind_slot<failed>,                // failed: the pipe's state says so
    kind_slot<finish_close_if_done>,  // finish_close: freed once no operation or timer is outstanding
    kind_slot<receive_next>,          // buffer_ready: the transfer receives on
};

// The transfer's bytes in the data buffer being filled: not the owner's until it is handed on.
uint32_t buffered(const FtpPipe* p, uint32_t* first)
{
    *first = p->fill.current.first;
    return p->fill.buffer != nullptr ? p->fill.held : 0;
}

}  // namespace

const PipeKindOps kFtpPipeOps = {
    ftp_pipe_change_ranges,  // change_ranges
    ftp_pipe_update_speed,   // update_speed
    ftp_pipe_close,          // close
    ftp_pipe_create,         // create: INVALID_ARGUMENT before the module started
    ftp_pipe_open,           // open
    nullptr,                 // cancel: a new assignment replaces the ranges anyway
    kind_slot<buffered>,     // buffered: the transfer's bytes in the current data buffer, from its unit
};

const ResourceKindOps kFtpResourceOps = {
    free_resource,                           // destroy
    kind_slot<ftp_resource_supports_rest>,   // serves_ranges: the server takes REST
    kind_slot<guess_known_name>,             // guess_file_name
    nullptr,                                 // level: servers have none
};

// ---- Module ---------------------------------------------------------------------------------------

int32_t ftp_pipe_module_init()
{
    g_receive_ranges = kDefaultReceiveRanges;
    int32_t rc = settings_get_int("ftp_data_pipe.receive_ranges_number", &g_receive_ranges);
    if (rc != 0)
        return rc;
    if (g_receive_ranges < 1)
        return INVALID_ARGUMENT;
    memset(g_password, 0, sizeof g_password);
    memcpy(g_password, kDefaultPassword, sizeof kDefaultPassword);
    if ((rc = settings_get_string("ftp_data_pipe.anonymous_password", g_password)) != 0)
        return rc;
    if ((rc = ftp_resource_module_init()) != 0)
        return rc;
    if (g_pipe_slab == nullptr && (rc = slab_create(sizeof(FtpPipe), kPipeSlab, &g_pipe_slab)) != 0) {
        ftp_resource_module_uninit();
        return rc;
    }
    return 0;
}

int32_t ftp_pipe_module_uninit()
{
    if (g_pipe_slab != nullptr)
        slab_destroy(g_pipe_slab);
    g_pipe_slab = nullptr;
    ftp_resource_module_uninit();
    return 0;
}

int32_t ftp_pipe_create(void* owner, Resource* resource, DataPipe** out)
{
    // The kind is in the engine's table from the start; its pipes come from the module's slab.
    if (out == nullptr || g_pipe_slab == nullptr)
        return INVALID_ARGUMENT;
    if (*out != nullptr)
        return FTP_ERR_PIPE_EXISTS;
    if (resource == nullptr || resource->kind != RESOURCE_KIND_FTP)
        return FTP_ERR_NOT_FTP_RESOURCE;
    if (owner == nullptr)
        return FTP_ERR_NO_OWNER;
    auto* r = reinterpret_cast<FtpResource*>(resource);
    if (r->url.host[0] == '\0')
        return FTP_ERR_NO_HOST;
    void* mem = nullptr;
    int32_t rc = slab_alloc(g_pipe_slab, &mem);
    if (rc != 0)
        return rc;
    auto* p = static_cast<FtpPipe*>(mem);
    memset(p, 0, sizeof *p);
    data_pipe_init(&p->head, PIPE_KIND_FTP, resource, owner);
    speed_counter_init(&p->speed_counter);
    p->resource = r;
    p->control = VZ_INVALID_SOCKET;
    p->data = VZ_INVALID_SOCKET;
    ftp_pipe_set_state(p, FTP_STATE_IDLE);
    p->head.range_support = r->rest_refused ? 0 : 1;
    pipe_steps_init(&p->steps, &p->head, &kFtpStepOps);
    ++g_live_pipes;
    *out = &p->head;
    return 0;
}

int32_t ftp_pipe_open(DataPipe* pipe)
{
    FtpPipe* p = as_ftp(pipe);
    if (p == nullptr)
        return FTP_ERR_NOT_FTP_PIPE;
    if (p->steps.closing)
        return FTP_ERR_PIPE_CLOSING;
    if ((p->head.state != PIPE_STATE_NEW && p->head.state != PIPE_STATE_WORKING) || p->state != FTP_STATE_IDLE ||
        p->control != VZ_INVALID_SOCKET)
        return FTP_ERR_INVALID_STATE;
    // The gateway speaks HTTP only: an FTP session through it cannot work.
    if ((netconn_get_net_type() & NETCONN_WAP_BIT) != 0)
        return FTP_ERR_VIA_GATEWAY;
    VzSocket s = VZ_INVALID_SOCKET;
    int32_t rc = socket_proxy_create(&s, VZ_SOCK_STREAM);
    if (rc != 0)
        return rc;
    p->control = s;
    rc = socket_proxy_connect_host(s, p->resource->url.host, static_cast<uint16_t>(p->resource->url.port),
                                   on_control_connect, p);
    if (rc != 0) {
        close_control(p);
        return rc;
    }
    p->control_connecting = 1;
    p->head.state = PIPE_STATE_CONNECTING;
    p->head.state_since = now_ms();
    ftp_pipe_set_state(p, FTP_STATE_CONNECTING);
    return 0;
}

int32_t ftp_pipe_change_ranges(DataPipe* pipe, const Range* range, uint32_t mode)
{
    FtpPipe* p = as_ftp(pipe);
    if (p == nullptr)
        return FTP_ERR_NOT_FTP_PIPE;
    if (p->steps.closing)
        return FTP_ERR_PIPE_CLOSING;
    if (range == nullptr || range->count == 0)
        return FTP_ERR_INVALID_RANGE;
    if (p->head.state == PIPE_STATE_FAILED)
        return FTP_ERR_WRONG_STATE;
    pipe_run_step(&p->steps, [&] { change_ranges_step(p, *range); });
    return 0;
}

void ftp_pipe_update_speed(DataPipe* pipe)
{
    FtpPipe* p = as_ftp(pipe);
    if (p == nullptr)
        return;
    uint32_t speed = 0;
    speed_counter_get(&p->speed_counter, &speed);
    p->head.speed = speed;
    if (speed > p->head.best_speed)
        p->head.best_speed = speed;
}

int32_t ftp_pipe_get_speed(DataPipe* pipe, uint32_t* speed)
{
    FtpPipe* p = as_ftp(pipe);
    if (p == nullptr)
        return FTP_ERR_NOT_FTP_PIPE;
    *speed = 0;
    speed_counter_get(&p->speed_counter, speed);
    return 0;
}

int32_t ftp_pipe_close(DataPipe* pipe)
{
    FtpPipe* p = as_ftp(pipe);
    if (p == nullptr)
        return FTP_ERR_NOT_FTP_PIPE;
    if (p->steps.closing)
        return FTP_ERR_INVALID_STATE;
    pipe_steps_close(&p->steps);
    data_pipe_set_interface(&p->head, nullptr);
    if (p->size_wait_timer != 0)
        asyn_cancel_timer(p->size_wait_timer);
    if (control_busy(p))
        socket_proxy_cancel(p->control, ASYN_CLASS_STREAM);
    if (p->data_busy)
        socket_proxy_cancel(p->data, ASYN_CLASS_STREAM);
    if (p->state != FTP_STATE_FAILED)
        ftp_pipe_set_state(p, FTP_STATE_CLOSING);
    finish_close_if_done(p);
    return 0;
}

uint32_t ftp_pipe_live_count()
{
    return g_live_pipes;
}
