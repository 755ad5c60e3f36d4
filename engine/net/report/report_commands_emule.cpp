// The eMule task's reports (report_commands.h): the eMule hub's file report, the statistics hub's
// done report and the usage event.
#include "engine/emule/emule_task.h"
#include "engine/net/report/report_build.h"
#include "engine/net/report/report_commands.h"
#include "engine/net/report/reporter.h"
#include "engine/net/report/reporter_status.h"
#include "base/status.h"
#include "base/text/number.h"

#include <cstring>
#include <initializer_list>

namespace {

const ReportKind kEmuleHubFile = {"eMule hub, new file", REPORT_CMD_EMULEHUB_FILE, REPORT_CHANNEL_EMULE_HUB, true};
const ReportKind kStatEmuleDone = {"statistics hub, eMule done", REPORT_CMD_STAT_EMULE_DONE, REPORT_CHANNEL_STAT_HUB,
                                   true};
const ReportKind kUsageEmuleEvent = {"usage, eMule event", REPORT_CMD_USAGE_EMULE_EVENT, REPORT_CHANNEL_EMB, false};

// What the eMule reports say of one task.
struct EmuleFigures {
    ReportIdentity me;
    EmuleTask* t;
    EmuleDataManager* dm;
    const ReportEvent* event;
    uint32_t code;                  // REPORT_EMULE_*
    char name[REPORT_EMULE_NAME_MAX + 1];
    const uint8_t* cid;             // null when not available
    const uint8_t* gcid;
    uint8_t gcid_bytes[REPORT_ID_BYTES];
    uint32_t duration;
    uint64_t bytes[4];              // from servers, peers, eMule sources, CDN peers
    uint32_t speed;                 // over the four
    ConnectManagerStats connect;    // the task's manager and its file's, added
    uint32_t answers[REPORT_ANSWER_STATS];
};

EmuleTask* emule_of(DownloadTask* task)
{
    return reinterpret_cast<EmuleTask*>(task);
}

// The file's cid: the one its data manager knows, else, once the file is complete, computed from
// the file (and kept); a file with holes has no cid yet.
const uint8_t* file_cid(EmuleDataManager* dm)
{
    DataManager* core = &dm->core;
    if (core->cid_known == 0) {
        if (!data_manager_is_complete(core))
            return nullptr;
        int32_t error = 0;
        uint8_t cid[REPORT_ID_BYTES];
        if (!data_manager_calc_cid(core, cid, &error))
            return nullptr;
        std::memcpy(core->cid, cid, sizeof cid);
        core->cid_known = 1;
    }
    return id20_is_valid(core->cid) == 1 ? core->cid : nullptr;
}

// A sum of the counters of two connect managers (the largest count of CDN resources is the
// larger one's).
void add_counters(ConnectManagerStats* sum, const ConnectManagerStats* more)
{
    if (more == nullptr)
        return;
    uint32_t most = sum->most_cdn_resources > more->most_cdn_resources ? sum->most_cdn_resources
                                                                       : more->most_cdn_resources;
    uint32_t a[sizeof(ConnectManagerStats) / 4];
    uint32_t b[sizeof(ConnectManagerStats) / 4];
    std::memcpy(a, sum, sizeof a);
    std::memcpy(b, more, sizeof b);
    for (size_t i = 0; i < sizeof a / 4; ++i)
        a[i] += b[i];
    std::memcpy(sum, a, sizeof a);
    sum->most_cdn_resources = most;
}

void gather_emule(EmuleTask* t, EmuleFigures* f)
{
    std::memset(f, 0, sizeof *f);
    report_identity(&f->me);
    f->t = t;
    f->dm = t->dm;
    EmuleDataManager* dm = t->dm;
    const char* name = nullptr;
    if (data_manager_get_requested_name(&dm->core, &name))
        std::memcpy(f->name, name, strnlen(name, REPORT_EMULE_NAME_MAX));
    else
        (void)report_file_name(&dm->core, f->name, REPORT_EMULE_NAME_MAX);
    f->cid = file_cid(dm);
    if (emule_data_manager_get_hub_gcid(dm, f->gcid_bytes) && id20_is_valid(f->gcid_bytes) == 1)
        f->gcid = f->gcid_bytes;
    f->duration = report_duration(&t->head);
    f->bytes[0] = dm->server_bytes;
    f->bytes[1] = dm->peer_bytes;
    f->bytes[2] = dm->emule_bytes;
    f->bytes[3] = dm->partner_peer_bytes;
    f->speed = report_speed(f->bytes[0] + f->bytes[1] + f->bytes[2] + f->bytes[3], f->duration);
    ConnectManager* cm = &t->head.connect_manager;
    add_counters(&f->connect, connect_manager_get_stats(cm, -1));
    add_counters(&f->connect, connect_manager_get_stats(cm, 0));
    const uint32_t hubs[] = {EMULE_HUB_SERVER, EMULE_HUB_PEER, EMULE_HUB_TRACKER};
    uint32_t* at = f->answers;
    for (uint32_t hub : hubs) {
        const EmuleQueryStats& s = t->stats[hub];
        for (uint32_t value : {s.longest, s.shortest, s.mean, s.answers, s.failures})
            *at++ = value;
    }
}

// The file's part hashes and the eMule hub's hash as strings.
void part_hashes(ReportWriter* w, const EmuleDataManager* dm)
{
    w->str(dm->checker.part_hashes, dm->checker.part_hashes != nullptr ? dm->checker.part_hash_bytes : 0);
}

void hub_hash(ReportWriter* w, const EmuleDataManager* dm)
{
    w->str(dm->checker.hub_hash, dm->checker.hub_hash_length);
}

// The eMule data manager keeps no SHA-1 block hashes (its parts are checked by MD4), so its
// block-hash list is never whole.
uint32_t hash_bytes(const EmuleFigures*)
{
    return 0;
}

// ---- Fields, in the tables' order ----------------------------------------------------------------------

void hub_file_fields(ReportWriter* w, const void* figures)
{
    const auto* f = static_cast<const EmuleFigures*>(figures);
    w->str(f->me.peer_id, REPORT_PEER_ID_BYTES);
    w->str(f->dm->file_hash, REPORT_ED2K_HASH_BYTES);
    w->u64(f->dm->file_size);
    w->u32(1);
    w->text(f->name, REPORT_EMULE_NAME_MAX);
    hub_hash(w, f->dm);
    part_hashes(w, f->dm);
    w->id_or_empty(f->cid);
    w->id_or_empty(f->gcid);
    w->u32(81);
    w->u32(f->dm->core.block_size);
    w->str(nullptr, hash_bytes(f));
    w->empty();
    w->text(f->me.id_text, REPORT_EMULE_ID_TEXT_MAX);
    w->u32(f->me.report_flag);
}

void stat_done_fields(ReportWriter* w, const void* figures)
{
    const auto* f = static_cast<const EmuleFigures*>(figures);
    const EmuleTask* t = f->t;
    w->str(f->me.peer_id, REPORT_PEER_ID_BYTES);
    w->str(f->dm->file_hash, REPORT_ED2K_HASH_BYTES);
    w->u64(f->dm->file_size);
    w->text(f->name, REPORT_EMULE_NAME_MAX);
    hub_hash(w, f->dm);
    part_hashes(w, f->dm);
    w->id_or_empty(f->cid);
    w->id_or_empty(f->gcid);
    w->u64(f->bytes[2]);
    w->u64(f->bytes[0]);
    w->u64(f->bytes[1]);
    w->u32(f->duration);
    w->u32(f->speed);
    w->u32(f->me.report_flag);
    w->text(f->me.version, REPORT_VERSION_MAX);
    w->text(f->me.id_text, REPORT_EMULE_ID_TEXT_MAX);
    w->empty();
    w->empty();
    w->u32(0);
    w->u64(0);
    w->u32(0);
    w->u64(0);
    w->u8(t->state[EMULE_HUB_EMULE] == EMULE_QUERY_ANSWERED && t->unknown_to_hub == 0 ? 1 : 0);
    w->u32(0);
}

// 0 stopped while running, 1 finished, 2 failed.
uint32_t end_class_of(uint32_t code)
{
    switch (code) {
    case 2:
    case REPORT_EMULE_FINISHED:
        return 1;
    case REPORT_EMULE_FAILED:
        return 2;
    default:
        return 0;
    }
}

void usage_event_fields(ReportWriter* w, const void* figures)
{
    const auto* f = static_cast<const EmuleFigures*>(figures);
    const DownloadTask* head = &f->t->head;
    report_usage_lead(w, &f->me);
    w->str(f->dm->file_hash, REPORT_ED2K_HASH_BYTES);
    part_hashes(w, f->dm);
    hub_hash(w, f->dm);
    w->id_or_empty(f->cid);
    w->id_or_empty(f->gcid);
    w->u64(f->dm->file_size);
    w->text(f->name, REPORT_EMULE_NAME_MAX);
    w->u32(f->duration);
    w->u32(f->speed);
    w->u32(0);
    w->event_words(f->event, 0, REPORT_EVENT_FIRST_WORDS);
    for (uint64_t bytes : f->bytes)
        w->u64(bytes);
    w->u32(end_class_of(f->code));
    w->u32(static_cast<uint32_t>(head->failure_code));
    w->u32(emule_data_manager_get_progress(f->dm));  // the head's lags a refresh behind the file's end
    w->event_words(f->event, REPORT_EVENT_FIRST_WORDS, REPORT_EVENT_WORDS - REPORT_EVENT_FIRST_WORDS);
    report_statistics_tail(w, &f->dm->core.stats, &f->connect, f->answers, f->me.net_type);
}

// Room for the part hashes and the hub's hash on top of the fixed fields.
uint32_t list_room(const EmuleFigures* f)
{
    return f->dm->checker.part_hash_bytes + f->dm->checker.hub_hash_length;
}

// One eMule report: the kind check, the figures, the ids it needs, then the packet.
int32_t send_emule(const ReportKind* kind, DownloadTask* task, bool needs_cid, bool needs_hashes, ReportFields fields,
                   const ReportEvent* event = nullptr, uint32_t code = 0)
{
    if (task == nullptr || task->kind != TASK_KIND_EMULE)
        return task != nullptr ? report_refused(kind, task, REPORTER_WRONG_TASK_KIND) : INVALID_ARGUMENT;
    if (!report_channel_on(kind))
        return 0;
    EmuleFigures f;
    gather_emule(emule_of(task), &f);
    f.event = event;
    f.code = code;
    if (needs_cid && f.cid == nullptr)
        return report_refused(kind, task, REPORTER_NO_CID);
    if (needs_hashes && hash_bytes(&f) == 0)
        return report_refused(kind, task, REPORTER_NO_BLOCK_HASHES);
    return report_send(kind, task, list_room(&f), fields, &f);
}

}  // namespace

int32_t reporter_send_emulehub_file_report(DownloadTask* task)
{
    return send_emule(&kEmuleHubFile, task, true, true, hub_file_fields);
}

int32_t reporter_send_stat_emule_done(DownloadTask* task)
{
    return send_emule(&kStatEmuleDone, task, true, false, stat_done_fields);
}

int32_t reporter_send_emb_emule_event(DownloadTask* task, const ReportEvent* event, uint32_t code)
{
    return send_emule(&kUsageEmuleEvent, task, false, false, usage_event_fields, event, code);
}
