// The BT task's reports (report_commands.h): per sub-file to the BT hub, the statistics hub and
// the usage channel, and for the whole torrent.
#include "engine/bt/torrent_status.h"
#include "engine/bt/bt_task.h"
#include "engine/net/report/report_build.h"
#include "engine/net/report/report_commands.h"
#include "engine/net/report/reporter.h"
#include "engine/net/report/reporter_status.h"
#include "base/status.h"
#include "base/text/number.h"

#include <cstring>

namespace {

// Builds and queues the reports about a BT task, either on one sub-file or on the whole torrent.
// Each public function passes its report kind, a mask of mandatory ids and a field writer to
// send_bt, which checks the task and the channel, then takes the figures into one BtFigures. If a
// needed id is missing the report is refused; otherwise report_send gets the writer and the
// figures. The order of calls inside a writer is the order of fields in the packet, so moving a
// line changes the format. The figures live on send_bt's stack and partly point into the task, so
// they must not be kept after the call.
const ReportKind kBtHubSubFile = {"BT hub, new sub-file", REPORT_CMD_BTHUB_SUB_FILE, REPORT_CHANNEL_BT_HUB, true};
const ReportKind kStatSubFileDone = {"statistics hub, sub-file done", REPORT_CMD_STAT_BT_SUB_FILE,
                                     REPORT_CHANNEL_STAT_HUB, true};
const ReportKind kStatTaskDone = {"statistics hub, BT task done", REPORT_CMD_STAT_BT_TASK, REPORT_CHANNEL_STAT_HUB,
                                  true};
const ReportKind kUsageTaskDone = {"usage, BT task done", REPORT_CMD_USAGE_BT_TASK_DONE, REPORT_CHANNEL_EMB, true};
const ReportKind kUsageSubDone = {"usage, sub-file done", REPORT_CMD_USAGE_BT_SUB_DONE, REPORT_CHANNEL_EMB, true};
const ReportKind kUsageSubFailed = {"usage, sub-file failed", REPORT_CMD_USAGE_BT_SUB_FAILED, REPORT_CHANNEL_EMB,
                                    true};
const ReportKind kUsageTaskEvent = {"usage, BT task event", REPORT_CMD_USAGE_BT_TASK_EVENT, REPORT_CHANNEL_EMB,
                                    false};
const ReportKind kUsageSubEvent = {"usage, sub-file event", REPORT_CMD_USAGE_BT_SUB_EVENT, REPORT_CHANNEL_EMB, false};

// What the BT reports say of a task and, for the sub-file reports, of one sub-file.
struct BtFigures {
    ReportIdentity me;
    BtTask* t;
    const Torrent* torrent;
    const ReportEvent* event;
    uint32_t flag;                  // the sub-file event's caller word
    uint32_t duration;              // the task's
    uint64_t bytes[3];              // the torrent's: from servers, peers, CDN peers
    // Worked from the three byte counters and the task's duration; the statistics hub's task
    // report works out its own speed from the torrent's total size instead.
    uint32_t speed;
    // The sub-file.
    uint32_t index;
    uint64_t offset;
    uint64_t size;
    char path[REPORT_TORRENT_TEXT_MAX + 1];
    uint32_t used_time;
    uint64_t sub_bytes[3];
    uint32_t sub_speed;             // over its byte counters
    // When set, cid and gcid point at the byte arrays just below in this same struct, so a copied
    // BtFigures would still point into the one it was copied from.
    const uint8_t* cid;             // null when not available
    const uint8_t* gcid;
    uint8_t cid_bytes[REPORT_ID_BYTES];
    uint8_t gcid_bytes[REPORT_ID_BYTES];
    uint32_t block_size;
    uint32_t block_count;
    const uint8_t* hashes;          // null unless the list is whole
    uint32_t progress;
    int32_t failure;
    uint32_t end_class;             // by the sub-file's status
    const DataManagerStats* data;   // its data manager's, null when none is loaded
};

// The cast holds only while the DownloadTask head is the first member of BtTask, and only for a
// task whose kind is TASK_KIND_BT, so callers check the kind first.
BtTask* bt_of(DownloadTask* task)
{
    return reinterpret_cast<BtTask*>(task);
}

// The sub-file's path below the download folder and its name, cut to the field.
void sub_file_path(Torrent* torrent, uint32_t index, char* out)
{
    // Nothing is written when the torrent has no such file, and no terminator is ever added: out
    // must arrive zeroed, with one byte more than the limit.
    TorrentFileInfo* info = nullptr;
    if (torrent_get_file_info(torrent, index, &info) != 0 || info == nullptr)
        return;
    const char* parts[] = {info->path, info->name};
    const uint32_t lengths[] = {info->path_length, info->name_length};
    uint32_t n = 0;
    for (size_t i = 0; i < 2; ++i) {
        if (parts[i] == nullptr)
            continue;
        // The path and the name share one limit and are joined without a separator. With a path of
        // 10 bytes, the name gets at most REPORT_TORRENT_TEXT_MAX - 10; a path that fills the
        // field leaves it 0. As n never passes the limit, the subtraction cannot wrap.
        uint32_t take = lengths[i] < REPORT_TORRENT_TEXT_MAX - n ? lengths[i] : REPORT_TORRENT_TEXT_MAX - n;
        std::memcpy(out + n, parts[i], take);
        n += take;
    }
}

// Gives 1 for a finished sub-file, 2 for a failed one and 0 for the rest. A sub-file still marked
// as downloading already counts as finished once its finishing field is set.
uint32_t sub_end_class(const BtDataSubFile* r)
{
    switch (r->status) {
    case BT_SUB_DOWNLOADING:
        return r->finishing != 0 ? 1 : 0;
    case BT_SUB_DONE:
        return 1;
    case BT_SUB_FAILED:
        return 2;
    default:
        return 0;
    }
}

void gather_bt(BtTask* t, BtFigures* f)
{
    // Zeroing comes first because later steps rely on it: null marks an id, hash list or
    // statistics block as not available, and the path needs its terminator. It also wipes whatever
    // was set before, so the sub-file's figures, flag and event must follow this call.
    std::memset(f, 0, sizeof *f);
    report_identity(&f->me);
    f->t = t;
    f->torrent = t->torrent;
    f->duration = report_duration(&t->head);
    bt_data_manager_get_byte_counts(&t->dm, &f->bytes[0], &f->bytes[1], &f->bytes[2]);
    f->speed = report_speed(f->bytes[0] + f->bytes[1] + f->bytes[2], f->duration);
}

// The sub-file's figures; false when the index is not a selected sub-file.
bool gather_sub_file(BtTask* t, uint32_t index, BtFigures* f)
{
    BtDataManager* dm = &t->dm;
    BtDataSubFile* r = bt_data_manager_record(dm, index);
    TorrentFileInfo* info = nullptr;
    // Both the data manager's record and the torrent's entry are needed, as the size comes from
    // the first and the offset from the second. Nothing has been stored in the figures yet when
    // this fails.
    if (r == nullptr || torrent_get_file_info(t->torrent, index, &info) != 0 || info == nullptr)
        return false;
    f->index = index;
    f->offset = info->offset;
    f->size = r->size;
    sub_file_path(t->torrent, index, f->path);
    f->used_time = bt_data_manager_get_sub_file_used_time(dm, index);
    f->sub_bytes[0] = r->server_bytes;
    f->sub_bytes[1] = r->peer_bytes;
    f->sub_bytes[2] = r->cdn_bytes;
    f->sub_speed = report_speed(r->server_bytes + r->peer_bytes + r->cdn_bytes, f->used_time);
    // The pointer is set only when the data manager gives an id and that id passes the validity
    // check; otherwise it stays null, which is what send_bt tests for a mandatory id.
    if (bt_data_manager_get_sub_file_cid(dm, index, f->cid_bytes) && id20_is_valid(f->cid_bytes) == 1)
        f->cid = f->cid_bytes;
    if (bt_data_manager_get_sub_file_gcid(dm, index, f->gcid_bytes) && id20_is_valid(f->gcid_bytes) == 1)
        f->gcid = f->gcid_bytes;
    const uint8_t* hashes = nullptr;
    // The block size and count go straight into the figures, but the hash pointer is taken only on
    // success. Code that needs the list must therefore test hashes, not block_count.
    if (bt_data_manager_get_sub_file_bcid(dm, index, &f->block_size, &f->block_count, &hashes))
        f->hashes = hashes;
    f->progress = bt_data_manager_get_sub_file_percent(dm, index);
    // The record's result counts as a failure code only in the failed state; in any other state 0
    // is reported.
    f->failure = r->status == BT_SUB_FAILED ? r->result : 0;
    f->end_class = sub_end_class(r);
    // Points at the live statistics of the sub-file's own data manager and is not a copy.
    f->data = r->dm != nullptr ? &r->dm->stats : nullptr;
    return true;
}

// Serves both as the length of the hash string and as the extra room asked of report_send, so the
// two always agree. Three blocks give 3 * REPORT_ID_BYTES; without a list it is 0 whatever the
// count says.
uint32_t hash_bytes(const BtFigures* f)
{
    return f->hashes != nullptr ? f->block_count * REPORT_ID_BYTES : 0;
}

void title(ReportWriter* w, const Torrent* torrent)
{
    w->str(torrent->title, torrent->title_length < REPORT_TORRENT_TEXT_MAX ? torrent->title_length
                                                                          : REPORT_TORRENT_TEXT_MAX);
}

// The torrent's facts: info hash, title, file count, total size, piece length.
void torrent_facts(ReportWriter* w, const Torrent* torrent)
{
    // All the usage reports here include this run of fields, so a change to it shifts the rest of
    // each of those packets.
    w->str(torrent->info_hash, REPORT_ID_BYTES);
    title(w, torrent);
    w->u32(torrent->file_count);
    w->u64(torrent->total_size);
    w->u32(torrent->piece_length);
}

// ---- Fields, in the tables' order ----------------------------------------------------------------------

void bthub_sub_file_fields(ReportWriter* w, const void* figures)
{
    const auto* f = static_cast<const BtFigures*>(figures);
    w->str(f->me.peer_id, REPORT_PEER_ID_BYTES);
    w->str(f->torrent->info_hash, REPORT_ID_BYTES);
    w->u32(f->index);
    w->u32(1);
    w->u64(f->size);
    w->id_or_empty(f->cid);
    w->id_or_empty(f->gcid);
    w->u32(1);
    w->u32(f->block_size);
    w->str(f->hashes, hash_bytes(f));
    w->u64(f->torrent->total_size);
    w->u64(f->offset);
    w->u32(f->torrent->piece_length);
    w->text(f->me.id_text, REPORT_ID_TEXT_MAX);
    w->u32(f->me.report_flag);
}

void stat_sub_file_fields(ReportWriter* w, const void* figures)
{
    const auto* f = static_cast<const BtFigures*>(figures);
    // A sub-file that took less than a counted second is reported as 1 second, so neither the
    // written time nor the divisor of the speed is 0.
    uint32_t used = f->used_time != 0 ? f->used_time : 1;
    w->str(f->me.peer_id, REPORT_PEER_ID_BYTES);
    w->str(f->torrent->info_hash, REPORT_ID_BYTES);
    w->u32(f->index);
    title(w, f->torrent);
    w->u64(f->size);
    w->id_or_empty(f->cid);
    w->id_or_empty(f->gcid);
    w->text(f->path, REPORT_TORRENT_TEXT_MAX);
    w->u64(f->size);
    w->u64(0);
    w->u64(0);
    w->u32(used);
    // This speed is over the full size, not the bytes counted. For a size of 1000, counters adding
    // up to 400 and 10 seconds, it is report_speed(1000, 10), while sub_speed is report_speed(400,
    // 10).
    w->u32(report_speed(f->size, used));
    w->u32(f->me.report_flag);
    w->text(f->me.version, REPORT_VERSION_MAX);
    w->text(f->me.id_text, REPORT_ID_TEXT_MAX);
    w->u64(f->torrent->total_size);
    w->u64(f->offset);
    w->u32(f->torrent->piece_length);
    w->u64(0);
    w->u64(0);
}

void stat_task_fields(ReportWriter* w, const void* figures)
{
    const auto* f = static_cast<const BtFigures*>(figures);
    // Raised to at least 1 for the same reason as in the sub-file report; the usage reports write
    // the duration as it is, 0 included.
    uint32_t duration = f->duration != 0 ? f->duration : 1;
    w->str(f->me.peer_id, REPORT_PEER_ID_BYTES);
    w->str(f->torrent->info_hash, REPORT_ID_BYTES);
    title(w, f->torrent);
    w->u32(f->torrent->file_count);
    w->u64(f->torrent->total_size);
    w->u32(f->torrent->piece_length);
    w->u32(duration);
    w->u32(report_speed(f->torrent->total_size, duration));
    w->empty();
    w->empty();
    w->empty();
    w->u32(f->me.report_flag);
    w->text(f->me.version, REPORT_VERSION_MAX);
    w->text(f->me.id_text, REPORT_ID_TEXT_MAX);
    w->u32(0);
    w->u32(f->t->head.stats.report[6]);  // report word 7
}

void usage_task_done_fields(ReportWriter* w, const void* figures)
{
    const auto* f = static_cast<const BtFigures*>(figures);
    report_usage_lead(w, &f->me);
    torrent_facts(w, f->torrent);
    w->u32(f->duration);
    w->u32(f->speed);
}

// The usage reports' sub-file head: the torrent's facts, offset, ids, size, path.
void usage_sub_head(ReportWriter* w, const BtFigures* f)
{
    report_usage_lead(w, &f->me);
    torrent_facts(w, f->torrent);
    w->u64(f->offset);
    // The done report demands both ids before it gets here, but the failed and event reports do
    // not, so either pointer may be null.
    w->id_or_empty(f->cid);
    w->id_or_empty(f->gcid);
    w->u64(f->size);
    w->text(f->path, REPORT_TORRENT_TEXT_MAX);
}

void usage_sub_done_fields(ReportWriter* w, const void* figures)
{
    const auto* f = static_cast<const BtFigures*>(figures);
    usage_sub_head(w, f);
    w->u32(f->used_time);
    w->u32(f->sub_speed);
    w->u32(0);
}

void usage_sub_failed_fields(ReportWriter* w, const void* figures)
{
    const auto* f = static_cast<const BtFigures*>(figures);
    usage_sub_head(w, f);
    // The cast keeps the bits of a negative code: -1 goes out as 0xFFFFFFFF.
    w->u32(static_cast<uint32_t>(f->failure));
    w->u32(f->progress);
    report_address_text(w, f->me.local_ip);
    w->u32(f->used_time);
    w->u32(f->sub_speed);
    w->u32(0);
}

void usage_task_event_fields(ReportWriter* w, const void* figures)
{
    const auto* f = static_cast<const BtFigures*>(figures);
    const DownloadTask* head = &f->t->head;
    report_usage_lead(w, &f->me);
    torrent_facts(w, f->torrent);
    w->u32(f->duration);
    w->u32(f->speed);
    w->u32(0);  // flags: this engine never plays a torrent while it downloads
    for (uint64_t bytes : f->bytes)
        w->u64(bytes);
    // The end class, failure code and progress here are the task's own, from its head; the
    // sub-file event takes the same three from the sub-file's record and data manager.
    w->u32(report_end_class(head));
    w->u32(static_cast<uint32_t>(head->failure_code));
    w->u32(head->stats.progress);
    w->u32(f->me.net_type);
}

void usage_sub_event_fields(ReportWriter* w, const void* figures)
{
    const auto* f = static_cast<const BtFigures*>(figures);
    DownloadTask* head = &f->t->head;
    usage_sub_head(w, f);
    w->u32(f->used_time);
    w->u32(f->sub_speed);
    w->u32(f->flag);
    // The event record is split around the byte counters and the end state: words 0 to 5 go here,
    // and the remaining 17 - 6 = 11 words, 6 to 16, follow the progress.
    w->event_words(f->event, 0, REPORT_EVENT_FIRST_WORDS);
    for (uint64_t bytes : f->sub_bytes)
        w->u64(bytes);
    w->u32(f->end_class);
    w->u32(static_cast<uint32_t>(f->failure));
    w->u32(f->progress);
    w->event_words(f->event, REPORT_EVENT_FIRST_WORDS, REPORT_EVENT_WORDS - REPORT_EVENT_FIRST_WORDS);
    // The connection counters are those kept for this sub-file's index, while the answer
    // statistics belong to the whole task. The data statistics are null when the sub-file has no
    // data manager loaded.
    report_statistics_tail(w, f->data,
                           connect_manager_get_stats(&head->connect_manager, static_cast<int32_t>(f->index)),
                           dt_get_report_info(head) + REPORT_ANSWER_STATS_AT, f->me.net_type);
}

// The ids a report cannot go without.
enum : uint32_t {
    NEED_CID = 0x1,
    NEED_GCID = 0x2,
    NEED_HASHES = 0x4,
};

// One BT report: the kind check, the figures (of the sub-file when one is named), the ids it
// needs, then the packet.
int32_t send_bt(const ReportKind* kind, DownloadTask* task, const uint32_t* index, uint32_t needs,
                ReportFields fields, uint32_t flag = 0, const ReportEvent* event = nullptr)
{
    // A null task gets a plain error, since a refusal is reported with the task it concerns.
    if (task == nullptr || task->kind != TASK_KIND_BT)
        return task != nullptr ? report_refused(kind, task, REPORTER_WRONG_TASK_KIND) : INVALID_ARGUMENT;
    // Tested before anything is gathered, so a report to a channel that is off costs little; a bad
    // index or a missing id then also answers 0.
    if (!report_channel_on(kind))
        return 0;
    BtFigures f;
    gather_bt(bt_of(task), &f);
    f.flag = flag;
    f.event = event;
    // A null index means a report on the whole torrent: the sub-file's figures stay zero, and the
    // writers of those reports do not read them.
    if (index != nullptr && !gather_sub_file(bt_of(task), *index, &f))
        return report_refused(kind, task, BT_ERR_INVALID_FILE_INDEX);
    int32_t rc = 0;
    // Only the first missing item is answered, in the order cid, gcid, block hashes.
    if ((needs & NEED_CID) != 0 && f.cid == nullptr)
        rc = REPORTER_NO_CID;
    else if ((needs & NEED_GCID) != 0 && f.gcid == nullptr)
        rc = REPORTER_NO_GCID;
    else if ((needs & NEED_HASHES) != 0 && f.hashes == nullptr)
        rc = REPORTER_NO_BLOCK_HASHES;
    if (rc != 0)
        return report_refused(kind, task, rc);
    return report_send(kind, task, hash_bytes(&f), fields, &f);
}

}  // namespace

int32_t reporter_send_bthub_subfile_report(DownloadTask* task, uint32_t index)
{
    // A null task, a wrong kind or an unknown index skips the size rule and goes on to send_bt,
    // which answers with the matching error. A sub-file of 10239 bytes ends here with 0; one of
    // 10240 is reported. Whether the hub already knew the sub-file is for the caller to check.
    if (task != nullptr && task->kind == TASK_KIND_BT) {
        BtDataSubFile* r = bt_data_manager_record(&bt_of(task)->dm, index);
        if (r != nullptr && r->size < REPORT_HUB_MIN_FILE_SIZE)
            return 0;
    }
    return send_bt(&kBtHubSubFile, task, &index, NEED_CID | NEED_GCID | NEED_HASHES, bthub_sub_file_fields);
}

int32_t reporter_send_stat_bt_subfile_done(DownloadTask* task, uint32_t index)
{
    return send_bt(&kStatSubFileDone, task, &index, NEED_CID | NEED_GCID, stat_sub_file_fields);
}

int32_t reporter_send_emb_bt_subfile_done(DownloadTask* task, uint32_t index)
{
    return send_bt(&kUsageSubDone, task, &index, NEED_CID | NEED_GCID, usage_sub_done_fields);
}

int32_t reporter_send_emb_bt_subfile_failed(DownloadTask* task, uint32_t index)
{
    // No id is mandatory, because a sub-file that failed may be incomplete and have none; the same
    // holds for the event report below.
    return send_bt(&kUsageSubFailed, task, &index, 0, usage_sub_failed_fields);
}

int32_t reporter_send_emb_bt_subfile_event(DownloadTask* task, uint32_t index, uint32_t flag, const ReportEvent* event)
{
    return send_bt(&kUsageSubEvent, task, &index, 0, usage_sub_event_fields, flag, event);
}

int32_t reporter_send_stat_bt_task_done(DownloadTask* task)
{
    return send_bt(&kStatTaskDone, task, nullptr, 0, stat_task_fields);
}

int32_t reporter_send_emb_bt_task_done(DownloadTask* task)
{
    return send_bt(&kUsageTaskDone, task, nullptr, 0, usage_task_done_fields);
}

int32_t reporter_send_emb_bt_task_event(DownloadTask* task)
{
    // A run of 9 seconds is not reported, one of 10 is. The kind is tested first so that a task of
    // another kind still gets its error from send_bt, however short its run.
    if (task != nullptr && task->kind == TASK_KIND_BT && report_duration(task) < REPORT_EVENT_MIN_SECONDS)
        return 0;
    return send_bt(&kUsageTaskEvent, task, nullptr, 0, usage_task_event_fields);
}
