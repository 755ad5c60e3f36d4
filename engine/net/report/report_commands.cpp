// The report commands' shared path (report_build.h) and the P2SP task's reports.
#include "engine/net/report/report_commands.h"

#include "base/device/device_info.h"
#include "base/memory/pool.h"
#include "base/net/local_address.h"
#include "base/net/netconn.h"
#include "base/net/url.h"
#include "base/status.h"
#include "base/text/number.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/download_task.h"
#include "engine/net/connect_manager_settings.h"
#include "engine/net/hub/hub_packet.h"
#include "engine/net/report/report_build.h"
#include "engine/net/report/reporter.h"
#include "engine/p2sp/p2sp_task.h"

#include <cstring>

namespace {

// Sizes both the gap in front of the packet and the stack buffer the header is built in. A header
// that fits the buffer therefore fits the gap too, and the packet can move down but not up.
constexpr uint32_t kPostRoom = 1024;  // the POST header's area
constexpr char kKxEnding[] = ".kx";
// The size of the literal counts its terminator: 4 - 1 = 3.
constexpr uint32_t kKxEndingLength = sizeof kKxEnding - 1;

}  // namespace

// ---- Shared ------------------------------------------------------------------------------------------

void ReportWriter::text(const char* t, uint32_t limit)
{
    // Reads at most limit bytes, so a longer text needs no terminator within them. The cut is by
    // bytes and can split a multi-byte character. Null gives length 0, and str then writes the
    // length word alone.
    str(t, t != nullptr ? static_cast<uint32_t>(strnlen(t, limit)) : 0);
}

void ReportWriter::event_words(const ReportEvent* event, uint32_t first, uint32_t count)
{
    // The index is the word's position in the record, so first + count must stay within it. A null
    // event still writes count words, which keeps the fields after them in place.
    for (uint32_t i = first; i < first + count; ++i)
        u32(event != nullptr ? event->words[i] : 0);
}

void report_identity(ReportIdentity* out)
{
    // The zero fill supplies the terminators: the copies below take at most the limit and the
    // arrays are one byte longer.
    std::memset(out, 0, sizeof *out);
    (void)peer_id_get(out->peer_id, sizeof out->peer_id);  // 16 bytes of room: it cannot fail
    char text[64] = {};
    (void)vz_get_version(text, sizeof text - 1);           // fails only for a null buffer
    std::memcpy(out->version, text, strnlen(text, REPORT_VERSION_MAX));
    // Clears the buffer again so that no byte of the version can remain behind the id text.
    std::memset(text, 0, sizeof text);
    (void)vz_get_id_string(text, sizeof text - 1);
    std::memcpy(out->id_text, text, strnlen(text, REPORT_EMULE_ID_TEXT_MAX));
    out->report_flag = vz_get_report_flag();
    out->local_ip = vz_get_local_ip();
    out->net_type = netconn_get_net_type();
}

void report_usage_lead(ReportWriter* w, const ReportIdentity* me)
{
    w->text(me->version, REPORT_VERSION_MAX);
    w->text(me->id_text, REPORT_ID_TEXT_MAX);
    w->str(me->peer_id, REPORT_PEER_ID_BYTES);
}

void report_address_text(ReportWriter* w, uint32_t local_ip)
{
    char text[REPORT_ADDRESS_TEXT_MAX + 1] = {};
    ip_to_text(local_ip, text, sizeof text);
    w->text(text, REPORT_ADDRESS_TEXT_MAX);
}

uint32_t report_duration(const DownloadTask* task)
{
    // Compared before subtracting, because a negative difference would wrap to a huge u32. A start
    // of 100 and a refresh of 160 give 60; the reverse gives 0.
    return task->refresh_time > task->start_time ? task->refresh_time - task->start_time : 0;
}

uint32_t report_speed(uint64_t bytes, uint32_t seconds)
{
    if (seconds == 0)
        return 0;
    // Divides in 64 bits and cuts afterwards: 10 bytes in 3 seconds give 3, while 8589934592 bytes
    // in 1 second give 4294967295 instead of wrapping to 0.
    uint64_t speed = bytes / seconds;
    return speed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(speed);
}

uint32_t report_end_class(const DownloadTask* task)
{
    switch (task->state) {
    case TASK_STATE_HELD:
    case TASK_STATE_SUCCEEDED:
        return 1;
    case TASK_STATE_FAILED:
        return 2;
    // Any state not listed above counts as running, so a newly added end state needs its own case
    // here.
    default:
        return 0;
    }
}

void report_statistics_tail(ReportWriter* w, const DataManagerStats* data, const ConnectManagerStats* connect,
                            const uint32_t* answers, uint32_t net_type)
{
    // Each block of the tail is written in full even when its source is null, so the tail's length
    // does not depend on what the caller has.
    for (size_t i = 0; i < DATA_STAT_COUNT; ++i)
        w->u64(data != nullptr ? data->value[i] : 0);
    ConnectManagerStats none{};
    // The struct is sent as raw 32-bit words in declaration order. Reordering, adding or removing
    // a field of ConnectManagerStats therefore changes the packet's layout.
    uint32_t counters[sizeof(ConnectManagerStats) / 4];
    std::memcpy(counters, connect != nullptr ? connect : &none, sizeof counters);
    for (uint32_t counter : counters)
        w->u32(counter);
    for (uint32_t i = 0; i < REPORT_ANSWER_STATS; ++i)
        w->u32(answers != nullptr ? answers[i] : 0);
    w->u32(net_type);
}

uint32_t report_file_name(DataManager* dm, char* out, uint32_t limit)
{
    // Clears limit + 1 bytes, which terminates the name at any length up to limit and leaves an
    // empty text when there is no name.
    std::memset(out, 0, limit + 1);
    const char* name = nullptr;
    if (!data_manager_get_name(dm, &name))
        return 0;
    size_t n = std::strlen(name);
    // The flag alone decides; the characters are not compared. "a.avi.kx" has 8 bytes and keeps 5,
    // "a.avi". A name of 3 bytes or fewer stays whole, so the cut cannot leave it empty. The
    // ending goes before the limit is applied, since afterwards real characters of a shortened
    // name would be lost.
    if (dm->kx_ending != 0 && n > kKxEndingLength)
        n -= kKxEndingLength;
    n = n < limit ? n : limit;
    std::memcpy(out, name, n);
    return static_cast<uint32_t>(n);
}

bool report_channel_on(const ReportKind* kind)
{
    return reporter_channel_on(kind->channel);
}

int32_t report_refused(const ReportKind* kind, const DownloadTask* task, int32_t code)
{
    KV_TRACE(TRACE_HUB, "task %u: report %u (%s) not built: %d %s", task->id, kind->command, kind->name, code,
             status_name(code));
    // Handing the code back lets a caller trace and return in one statement. The task must not be
    // null, as its id is read above.
    return code;
}

int32_t report_send(const ReportKind* kind, DownloadTask* task, uint32_t extra_room, ReportFields fields,
                    const void* figures)
{
    // A channel that is off counts as success, and no sequence number or memory is used for it.
    if (!reporter_channel_on(kind->channel))
        return 0;
    bool hub = kind->channel != REPORT_CHANNEL_EMB;
    uint32_t room = REPORT_FIELDS_ROOM + extra_room;
    // The last cipher block lies beyond the room given to the writer, so fields that fill the room
    // still leave encryption space to lengthen the packet.
    uint32_t capacity = kPostRoom + HUB_LONG_HEADER + room + HUB_CIPHER_BLOCK;
    void* memory = nullptr;
    int32_t rc = pool_alloc(capacity, &memory);
    if (rc != 0)
        return report_refused(kind, task, rc);
    auto* block = static_cast<uint8_t*>(memory);
    uint8_t* packet = block + kPostRoom;
    uint32_t sequence = reporter_next_sequence();
    // The packet is written behind the POST header's area: the header's length follows from the
    // packet's, and the packet then moves down behind it.
    ReportWriter w(packet, HUB_LONG_HEADER + room);
    // Both headers leave the body length open, because it is known only after the fields are
    // written.
    if (hub) {
        w.rc = hub_packet_write_long_header(&w.cursor, &w.remaining, sequence, 0, kind->command);
    } else {
        w.u32(REPORT_VERSION);
        w.u32(sequence);
        w.u32(0);  // body length, below
        w.u32(kind->command);
    }
    fields(&w, figures);
    uint32_t length = w.written();
    // Puts the body length into the header for both channel types, through a separate cursor that
    // has just the 4 bytes of that word. This has to come before encryption, while length is still
    // that of the plain packet.
    if (w.rc == 0) {
        uint8_t* field = packet + HUB_KEY_SOURCE;
        int32_t left = 4;
        w.rc = buffer_set_u32(&field, &left, length - HUB_PLAIN_PREFIX);
    }
    // Encryption updates length, and the POST header is built from it, so the two steps cannot be
    // swapped. Usage packets skip this step and go out as written.
    if (w.rc == 0 && hub)
        w.rc = hub_packet_encrypt(packet, &length);
    char header[kPostRoom];
    uint32_t header_length = sizeof header;
    if (w.rc == 0)
        w.rc = reporter_post_header(header, &header_length, length, kind->channel);
    // w.rc carries the first error of the writer, the length, the cipher or the POST header; once
    // it is set the later steps are skipped. That makes this the single place where an unfinished
    // block is freed.
    if (w.rc != 0) {
        pool_free(block);
        return report_refused(kind, task, w.rc);
    }
    std::memcpy(block, header, header_length);
    // The areas can overlap, which rules out memcpy: with a 200-byte header, a packet longer than
    // 824 bytes reaches past its own old start at 1024. The header copied just before ends at or
    // below 1024 and so leaves the packet untouched.
    std::memmove(block + header_length, packet, length);
    // The block is the channel's from here on, also when it is refused.
    rc = reporter_enqueue(kind->channel, kind->command, block, header_length + length,
                          kind->with_owner ? task : nullptr, sequence);
    if (rc != 0)
        return report_refused(kind, task, rc);
    return 0;
}

// ---- P2SP figures ------------------------------------------------------------------------------------

namespace {

const ReportKind kStatP2spDone = {"statistics hub, P2SP done", REPORT_CMD_STAT_P2SP_DONE, REPORT_CHANNEL_STAT_HUB, true};
const ReportKind kStatP2spFailed = {"statistics hub, P2SP failed", REPORT_CMD_STAT_P2SP_FAILED, REPORT_CHANNEL_STAT_HUB,
                                    true};
const ReportKind kShubInsert = {"server hub, new file", REPORT_CMD_SHUB_INSERT, REPORT_CHANNEL_SHUB, true};
const ReportKind kUsageP2spDone = {"usage, P2SP done", REPORT_CMD_USAGE_P2SP_DONE, REPORT_CHANNEL_EMB, true};
const ReportKind kUsageP2spFailed = {"usage, P2SP failed", REPORT_CMD_USAGE_P2SP_FAILED, REPORT_CHANNEL_EMB, true};
const ReportKind kUsageP2spEvent = {"usage, P2SP event", REPORT_CMD_USAGE_P2SP_EVENT, REPORT_CHANNEL_EMB, false};

// Query flags of the statistics hub's done report.
constexpr uint32_t QUERY_FLAG_SIZE_TAKEN = 0x1;   // a size was taken from the server hub
constexpr uint32_t QUERY_FLAG_SHUB_KNOWS = 0x2;   // the server hub knew the file
constexpr uint32_t QUERY_FLAG_ORIGIN_ONLY = 0x4;  // connect_manager.is_only_using_origin_server is set
constexpr uint32_t QUERY_FLAG_PEER_HUB = 0x8;     // the peer hub answered
constexpr uint32_t QUERY_FLAG_TRACKER = 0x10;     // the tracker answered

// What the P2SP reports say of one task, gathered once per report.
struct P2spFigures {
    ReportIdentity me;
    P2spTask* t;
    const ReportEvent* event;
    uint32_t create_kind;           // 0..3; 4 and 5 for kinds 2 and 3 created with a gcid
    bool url_task;                  // created from a URL (kinds 0 and 1)
    char origin[URL_TEXT_SIZE];      // canonical form, URL tasks only; "" otherwise
    bool origin_has_user;
    const char* referer;            // "" when none
    // Points to cid_bytes in this same struct, as gcid does to gcid_bytes. A copy of the struct
    // would still point into the first one, so pass it by address.
    const uint8_t* cid;             // null when unknown or all zero
    const uint8_t* gcid;
    uint8_t cid_bytes[REPORT_ID_BYTES];
    uint8_t gcid_bytes[REPORT_ID_BYTES];
    uint64_t file_size;
    uint64_t bytes[3];              // from servers, from peers, from peers reached directly
    uint32_t duration;
    uint32_t speed;
    char name[DATA_MANAGER_NAME_MAX + 1];
    const char* suffix;
    FileNameKind name_kind;
    uint32_t block_size;
    uint32_t block_count;           // with hashes: the hub's list, or every block checked
    const uint8_t* hashes;          // null when the list is not whole
    uint32_t query_flags;
};

P2spTask* p2sp_of(DownloadTask* task)
{
    // Holds only for a task whose kind is TASK_KIND_P2SP, where the DownloadTask is the head of a
    // P2spTask. Callers check the kind first.
    return reinterpret_cast<P2spTask*>(task);
}

void gather_p2sp(P2spTask* t, const ReportEvent* event, P2spFigures* f)
{
    // Leaves the id and hash pointers null, which missing() and the field writers read as not
    // known. The struct must stay plain data for this to be valid.
    std::memset(f, 0, sizeof *f);
    report_identity(&f->me);
    f->t = t;
    f->event = event;
    P2spDataManager* dm = &t->dm;
    f->create_kind = t->creation_type;
    // Kind 2 becomes 4 and kind 3 becomes 5; URL tasks keep 0 or 1 even with the flag set.
    if (t->cid_with_gcid != 0 && (f->create_kind == 2 || f->create_kind == 3))
        f->create_kind += 2;
    f->url_task = t->creation_type == 0 || t->creation_type == 1;
    const char* origin = nullptr;
    if (f->url_task && data_manager_get_origin_url(&dm->core, &origin)) {
        // The canonical form carries no user name or password; a URL that does not parse is
        // not sent at all.
        if (url_normalize(origin, f->origin, sizeof f->origin) < 0)
            f->origin[0] = '\0';
        // Asks the URL as it was given, because the canonical form has already lost the user part.
        f->origin_has_user = url_has_user(origin);
    }
    // Set before the call and tested after it, since the call's result is dropped: the field ends
    // up as a text whether the getter leaves it alone or stores null.
    f->referer = "";
    (void)data_manager_get_referer(&dm->core, &f->referer);
    if (f->referer == nullptr)
        f->referer = "";
    // The bytes may be filled although the id is not valid, so readers must go by the pointer and
    // not by cid_bytes.
    if (p2sp_data_manager_get_cid(dm, f->cid_bytes) && id20_is_valid(f->cid_bytes) == 1)
        f->cid = f->cid_bytes;
    // Computing is the fallback for when no gcid is stored. A stored one that fails the validity
    // test is not computed again; it counts as unknown.
    if ((p2sp_data_manager_get_gcid(dm, f->gcid_bytes) || p2sp_data_manager_compute_gcid(dm, f->gcid_bytes)) &&
        id20_is_valid(f->gcid_bytes) == 1)
        f->gcid = f->gcid_bytes;
    f->file_size = p2sp_data_manager_get_file_size(dm);
    p2sp_data_manager_get_byte_counts(dm, &f->bytes[0], &f->bytes[1], &f->bytes[2]);
    f->duration = report_duration(&t->head);
    f->speed = report_speed(f->bytes[0] + f->bytes[1] + f->bytes[2], f->duration);
    (void)report_file_name(&dm->core, f->name, DATA_MANAGER_NAME_MAX);
    f->suffix = p2sp_data_manager_get_file_suffix(dm);
    f->name_kind = p2sp_data_manager_check_file_suffix(dm);
    f->block_size = p2sp_data_manager_get_block_size(dm);
    const uint8_t* hashes = nullptr;
    // A count may be left behind when the list is not whole, so hashes, not block_count, tells
    // whether there is a list.
    if (p2sp_data_manager_get_bcid(dm, &f->block_count, &hashes))
        f->hashes = hashes;
    const P2spQueries& q = t->queries;
    // The answers combine as bits: a size taken and a tracker answer alone give 0x1 + 0x10 = 0x11.
    f->query_flags = (q.size_taken != 0 ? QUERY_FLAG_SIZE_TAKEN : 0) | (q.shub_knows != 0 ? QUERY_FLAG_SHUB_KNOWS : 0) |
                     (connect_manager_get_is_only_using_origin_server() ? QUERY_FLAG_ORIGIN_ONLY : 0) |
                     (q.phub_answered != 0 ? QUERY_FLAG_PEER_HUB : 0) |
                     (q.tracker_answered != 0 ? QUERY_FLAG_TRACKER : 0);
}

uint32_t word(const P2spFigures* f, uint32_t n)
{
    // Words are counted from 1, so word 5 is report[4]. An n of 0 would wrap to a huge index.
    return f->t->head.stats.report[n - 1];
}

uint32_t hash_bytes(const P2spFigures* f)
{
    // 100 blocks give 2000 bytes. The same figure serves as the length of the hash string and as
    // the extra room asked of report_send, so the list fits the packet whatever its length.
    return f->hashes != nullptr ? f->block_count * REPORT_ID_BYTES : 0;
}

// The ids a report cannot go without; 0 or the first missing one's code.
enum : uint32_t {
    NEED_CID = 0x1,
    NEED_ORIGIN = 0x2,       // for URL tasks
    NEED_GCID = 0x4,
    NEED_NAME = 0x8,
    NEED_HASHES = 0x10,
};

int32_t missing(const P2spFigures* f, uint32_t needs)
{
    // The order of the tests decides which code is returned when several ids are missing: a task
    // without cid and gcid reports the cid.
    if ((needs & NEED_CID) != 0 && f->cid == nullptr)
        return REPORTER_NO_CID;
    // A task not created from a URL has an empty origin by nature and passes.
    if ((needs & NEED_ORIGIN) != 0 && f->url_task && f->origin[0] == '\0')
        return REPORTER_NO_ORIGIN_URL;
    if ((needs & NEED_GCID) != 0 && f->gcid == nullptr)
        return REPORTER_NO_GCID;
    if ((needs & NEED_NAME) != 0 && f->name[0] == '\0')
        return REPORTER_NO_FILE_NAME;
    if ((needs & NEED_HASHES) != 0 && f->hashes == nullptr)
        return REPORTER_NO_BLOCK_HASHES;
    return 0;
}

// ---- P2SP fields, in the tables' order ------------------------------------------------------------

void stat_done_fields(ReportWriter* w, const void* figures)
{
    // The fields carry no tags, so their order and widths are the format. The zeros and empty
    // strings below hold the places of fields this client does not fill; dropping one would shift
    // everything after it.
    const auto* f = static_cast<const P2spFigures*>(figures);
    const P2spTask* t = f->t;
    w->str(f->me.peer_id, REPORT_PEER_ID_BYTES);
    w->id_or_empty(f->cid);
    w->text(f->origin, REPORT_URL_MAX);
    w->text(f->referer, REPORT_URL_MAX);
    w->u32(f->url_task ? 0 : 2);
    w->u64(f->file_size);
    for (uint64_t bytes : f->bytes)
        w->u64(bytes);
    w->u32(word(f, 5));
    // A task shorter than a second is sent as 1 here, while the usage reports send the 0.
    w->u32(f->duration != 0 ? f->duration : 1);
    w->text(f->suffix, REPORT_SUFFIX_MAX);
    // One byte on the wire keeps the low 8 bits: a count of 300 would go out as 44.
    w->u8(static_cast<uint8_t>(word(f, 1)));
    w->u8(static_cast<uint8_t>(word(f, 2)));
    w->u8(static_cast<uint8_t>(word(f, 8)));
    // Five groups of 1 + 1 + 8 + 8 bytes, 90 zero bytes in all.
    for (int group = 0; group < 5; ++group) {
        w->u8(0);
        w->u8(0);
        w->u64(0);
        w->u64(0);
    }
    w->u32(word(f, 7));
    w->u32(f->me.report_flag);
    w->text(f->me.version, REPORT_VERSION_MAX);
    w->text(f->me.id_text, REPORT_ID_TEXT_MAX);
    w->u64(0);
    w->u64(0);
    w->empty();
    w->u32(t->queries.report_b[1]);
    w->address(f->me.local_ip);
    w->u32(0);
    w->u32(word(f, 6));
    w->id_or_empty(f->gcid);
    w->u8(static_cast<uint8_t>(word(f, 4)));
    w->empty();
    w->u32(f->query_flags);
    w->u32(0);
    w->empty();
    w->text(f->name, REPORT_NAME_MAX);
    for (int i = 0; i < 4; ++i)
        w->u64(0);
    w->empty();
}

void stat_failed_fields(ReportWriter* w, const void* figures)
{
    // Has a field order of its own and carries neither gcid nor file name, which is why its sender
    // does not ask for them.
    const auto* f = static_cast<const P2spFigures*>(figures);
    const P2spTask* t = f->t;
    w->str(f->me.peer_id, REPORT_PEER_ID_BYTES);
    w->text(f->origin, REPORT_URL_MAX);
    // The code's bit pattern is sent, so -1 goes out as 4294967295.
    w->u32(static_cast<uint32_t>(t->head.failure_code));
    w->text(f->referer, REPORT_URL_MAX);
    w->id_or_empty(f->cid);
    w->u64(f->file_size);
    w->u32(word(f, 7));
    w->u32(f->me.report_flag);
    w->text(f->me.version, REPORT_VERSION_MAX);
    w->text(f->me.id_text, REPORT_ID_TEXT_MAX);
    w->empty();
    w->u32(t->queries.report_b[1]);
    w->address(f->me.local_ip);
    w->u32(0);
    w->u32(word(f, 6));
    // Word 1 goes out in full here, where the done report cuts it to a byte.
    w->u32(word(f, 1));
    w->u32(word(f, 3));
    w->u8(static_cast<uint8_t>(word(f, 4)));
    w->empty();
    w->u32(0);
    w->u32(t->head.stats.progress);
}

void shub_insert_fields(ReportWriter* w, const void* figures)
{
    const auto* f = static_cast<const P2spFigures*>(figures);
    const P2spQueries& q = f->t->queries;
    w->str(f->me.peer_id, REPORT_PEER_ID_BYTES);
    w->text(f->origin, REPORT_URL_MAX);
    w->text(f->referer, REPORT_URL_MAX);
    w->empty();
    w->u64(f->file_size);
    w->id_or_empty(f->cid);
    w->id_or_empty(f->gcid);
    w->u32(q.report_b[0]);
    w->u32(f->block_size);
    // The length in front of the list is in bytes, not blocks. The sender requires the hashes, so
    // the pointer is set by the time this runs.
    w->str(f->hashes, hash_bytes(f));
    w->text(f->suffix, REPORT_SUFFIX_MAX);
    w->u32(q.report_words[0]);
    // Tells the hub that the URL had a user part, which the origin sent above no longer shows.
    w->u8(f->origin_has_user ? 1 : 0);
    w->address(f->me.local_ip);
    w->u32(word(f, 6));
    w->u32(q.report_words[1]);
    w->text(f->me.id_text, REPORT_ID_TEXT_MAX);
    w->u32(f->me.report_flag);
    w->u8(0);
}

// The usage reports' common head of a P2SP task: create kind to file name.
void usage_p2sp_head(ReportWriter* w, const P2spFigures* f, bool with_failure)
{
    report_usage_lead(w, &f->me);
    w->u32(f->create_kind);
    w->text(f->origin, REPORT_URL_MAX);
    w->text(f->referer, REPORT_USAGE_REFERER_MAX);
    w->id_or_empty(f->cid);
    w->id_or_empty(f->gcid);
    w->u64(f->file_size);
    w->u32(f->block_size);
    w->text(f->name, REPORT_USAGE_NAME_MAX);
    // The failure fields sit between the name and the duration, so the flag changes the layout and
    // has to match the command being sent.
    if (with_failure) {
        w->u32(static_cast<uint32_t>(f->t->head.failure_code));
        w->u32(f->t->head.stats.progress);
        report_address_text(w, f->me.local_ip);
    }
    w->u32(f->duration);
    w->u32(f->speed);
}

void usage_done_fields(ReportWriter* w, const void* figures)
{
    usage_p2sp_head(w, static_cast<const P2spFigures*>(figures), false);
    w->u32(0);
}

void usage_failed_fields(ReportWriter* w, const void* figures)
{
    usage_p2sp_head(w, static_cast<const P2spFigures*>(figures), true);
    w->u32(0);
}

void usage_event_fields(ReportWriter* w, const void* figures)
{
    const auto* f = static_cast<const P2spFigures*>(figures);
    DownloadTask* head = &f->t->head;
    usage_p2sp_head(w, f, false);
    w->u32(f->t->dm.play_while_downloading != 0 ? 1 : 0);
    // The event record is sent in two pieces with the task's own figures between them. The second
    // call starts at the word where this one stops, so each word goes out once.
    w->event_words(f->event, 0, REPORT_EVENT_FIRST_WORDS);
    for (uint64_t bytes : f->bytes)
        w->u64(bytes);
    w->u32(report_end_class(head));
    w->u32(static_cast<uint32_t>(head->failure_code));
    w->u32(head->stats.progress);
    w->event_words(f->event, REPORT_EVENT_FIRST_WORDS, REPORT_EVENT_WORDS - REPORT_EVENT_FIRST_WORDS);
    // The offset skips the three send ticks, so the tail reads words 3 to 17 of the query
    // statistics block as its 15 answer figures.
    report_statistics_tail(w, p2sp_data_manager_get_report_stats(&f->t->dm),
                           connect_manager_get_stats(&head->connect_manager, -1),
                           dt_get_report_info(head) + REPORT_ANSWER_STATS_AT, f->me.net_type);
}

// One P2SP report: the kind check, the figures, the ids it needs, then the packet.
int32_t send_p2sp(const ReportKind* kind, DownloadTask* task, uint32_t needs, ReportFields fields,
                  const ReportEvent* event = nullptr)
{
    // The kind is checked before the cast to P2spTask below. A null task gets its code without a
    // trace, because tracing needs the task's id.
    if (task == nullptr || task->kind != TASK_KIND_P2SP)
        return task != nullptr ? report_refused(kind, task, REPORTER_WRONG_TASK_KIND) : INVALID_ARGUMENT;
    // report_send makes this test too, but gathering may have to compute a gcid, which would be
    // wasted on a channel that is off.
    if (!report_channel_on(kind))
        return 0;
    P2spFigures f;
    gather_p2sp(p2sp_of(task), event, &f);
    int32_t rc = missing(&f, needs);
    if (rc != 0)
        return report_refused(kind, task, rc);
    // The hash room is added for each P2SP report, though of these just the new-file report writes
    // the list. The figures can live on the stack because the fields are written before
    // report_send returns.
    return report_send(kind, task, hash_bytes(&f), fields, &f);
}

}  // namespace

int32_t reporter_send_stat_p2sp_done(DownloadTask* task)
{
    return send_p2sp(&kStatP2spDone, task, NEED_CID | NEED_ORIGIN | NEED_GCID | NEED_NAME, stat_done_fields);
}

int32_t reporter_send_stat_p2sp_failed(DownloadTask* task)
{
    return send_p2sp(&kStatP2spFailed, task, NEED_CID | NEED_ORIGIN, stat_failed_fields);
}

int32_t reporter_send_shub_res_report(DownloadTask* task)
{
    // A small file, or one whose suffix is not a known extension, is not worth the hub's record.
    if (task != nullptr && task->kind == TASK_KIND_P2SP) {
        // The task is tested here just to make the cast valid; a null task or one of another kind
        // goes on to send_p2sp, which returns the error.
        P2spDataManager* dm = &p2sp_of(task)->dm;
        // Skipping returns 0, so the caller sees no error. A file that has no name yet is
        // FILE_NAME_NONE and still goes on.
        if (p2sp_data_manager_get_file_size(dm) < REPORT_HUB_MIN_FILE_SIZE ||
            p2sp_data_manager_check_file_suffix(dm) == FILE_NAME_OTHER)
            return 0;
    }
    return send_p2sp(&kShubInsert, task, NEED_CID | NEED_ORIGIN | NEED_GCID | NEED_HASHES, shub_insert_fields);
}

int32_t reporter_send_emb_p2sp_done(DownloadTask* task)
{
    // Unlike the statistics report this one does not need the origin: a URL that does not parse
    // goes out as an empty string.
    return send_p2sp(&kUsageP2spDone, task, NEED_CID | NEED_GCID | NEED_NAME, usage_done_fields);
}

int32_t reporter_send_emb_p2sp_failed(DownloadTask* task)
{
    // Nothing is required, since a task can fail before its ids or name are known; unknown ones
    // are sent as empty strings.
    return send_p2sp(&kUsageP2spFailed, task, 0, usage_failed_fields);
}

int32_t reporter_send_emb_p2sp_event(DownloadTask* task, const ReportEvent* event)
{
    // A task with too short a duration is skipped with 0, and so is one not refreshed since its
    // start, whose duration is 0. Null and other kinds pass on to send_p2sp for their error.
    if (task != nullptr && task->kind == TASK_KIND_P2SP && report_duration(task) < REPORT_EVENT_MIN_SECONDS)
        return 0;
    return send_p2sp(&kUsageP2spEvent, task, 0, usage_event_fields, event);
}
