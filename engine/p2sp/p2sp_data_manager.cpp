// The P2SP data manager: owner table, dispatcher queries, core events, names, sizes, failed blocks,
// the final verification and the stop.
#include "engine/p2sp/p2sp_data_manager.h"

#include "base/file/file.h"
#include "base/file/path.h"
#include "base/net/local_address.h"
#include "base/net/url.h"
#include "base/status.h"
#include "base/text/format.h"
#include "base/text/string.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/data_buffer.h"
#include "engine/data_buffer_status.h"
#include "engine/data_manager_private.h"
#include "engine/file_manager_status.h"
#include "engine/net/connect_manager.h"
#include "engine/net/data_pipe.h"
#include "engine/net/peer/peer_resource.h"
#include "engine/net/pipe_interface.h"
#include "engine/net/resource.h"

#include <cstring>
#include <string>

namespace {

// A file above this size is shared out among pipes as soon as its size is known.
constexpr uint64_t kShareAtOnceSize = 4 << 20;

// Sets the state; a final one (success or failure, not a wait) is announced to the task.
void set_state(P2spDataManager* p, uint32_t state)
{
    p->state = state;
    bool waiting = state == DATA_MANAGER_RUNNING || state == DATA_MANAGER_STOPPED ||
                   state == DATA_MANAGER_CHECK_NO_MEMORY || state == DATA_MANAGER_CID_WAIT_MEMORY;
    if (!waiting && p->link.ended != nullptr)
        p->link.ended(p->link.task);
}

constexpr uint64_t kSmallestPipeSize = 16384;   // a pipe's first size below this needs a hub
constexpr uint64_t kTrustedSize = 1048576;      // a known size this large is not given up for a tiny one
constexpr uint64_t kCidSample = 20480;
constexpr uint64_t kCidWholeFile = 61440;
// A chosen name before ".kx": at most what the data manager's name field and the manager's
// records (247 bytes) hold.
constexpr size_t kNameMax = 247;
static_assert(kNameMax + 3 <= DATA_MANAGER_NAME_MAX, "a chosen name and \".kx\" fit the name field");
constexpr const char* kPlaceholderOrigin = "http://127.0.0.1/";
constexpr uint32_t kToleratedBlocks = 3;        // uncorrectable blocks a media file may keep

const char* const kMediaExtensions[] = {"asf", "avi", "mp3", "mpeg", "mpga", "rm", "rmvb",
                                        "wma", "wmp", "wmv", "flv", "mov", "mpg", "mkv"};

P2spDataManager* of(void* user)
{
    return static_cast<P2spDataManager*>(user);
}

P2spDataManager* owner_of(DataPipe* pipe)
{
    return static_cast<P2spDataManager*>(pipe->owner);
}

uint64_t unit_bytes()
{
    return range_get_unit_size();
}

// ---- Names ---------------------------------------------------------------------------------------------

// The extension of a name (its last '.' part after the last separator), or empty.
std::string extension_of(const std::string& name)
{
    size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return {};
    ptrdiff_t sep = vz_path_last_sep(name.c_str(), name.size());
    if (sep >= 0 && static_cast<size_t>(sep) > dot)
        return {};
    return name.substr(dot);
}

// Whether ext (with its dot) is exactly one of the known extensions, compared without case.
bool known_extension(const std::string& ext)
{
    if (ext.size() < 2 || ext.size() >= URL_EXT_SIZE)
        return false;
    char lowered[URL_EXT_SIZE] = {};
    mem_copy(lowered, ext.data(), ext.size());
    char found[URL_EXT_SIZE] = {};
    if (filename_find_known_ext(lowered, found) != 1)
        return false;
    return string_len(found) == ext.size() && mem_equal(found, lowered, ext.size()) != 0;
}

bool ends_known(const std::string& name)
{
    return known_extension(extension_of(name));
}

// The name up to its last '.' (the whole name without one).
std::string stem_of(const std::string& name)
{
    std::string ext = extension_of(name);
    return name.substr(0, name.size() - ext.size());
}

// A name without a known extension takes the hub's suffix in place of its extension. A name
// that grows too long is shortened by the chooser, which keeps the extension.
void apply_suffix(const P2spDataManager* p, std::string* name)
{
    if (ends_known(*name) || p->file_suffix[0] == '\0')
        return;
    *name = stem_of(*name) + "." + p->file_suffix;
}

bool has_origin_url(const P2spDataManager* p)
{
    return p->core.origin_url[0] != '\0' && string_icmp(p->core.origin_url, kPlaceholderOrigin) != 0;
}

// ---- Sizes ---------------------------------------------------------------------------------------------

// A range list of the P2SP data manager that could not be kept whole (a node refused).
void ranges_short(const P2spDataManager* p, const char* what, int32_t rc)
{
    if (rc != 0)
        KV_TRACE(TRACE_DATA, "%s%s: %s: a range list is short of memory: %s (%d)", p->core.folder,
                 p->core.name, what, status_name(rc), rc);
}

// The units touching bytes [from, to) of the file.
int32_t add_byte_span(RangeList* list, uint64_t from, uint64_t to)
{
    uint64_t unit = unit_bytes();
    uint64_t first = from / unit;
    uint64_t end = (to + unit - 1) / unit;
    if (end <= first || end > RANGE_UNIT_LIMIT)
        return 0;
    Range r{static_cast<uint32_t>(first), static_cast<uint32_t>(end - first)};
    return range_list_add(list, &r, nullptr, nullptr);
}

// The three cid samples of the size (the whole file up to 61440 bytes); with add_priority they
// are also fetched first while the cid is unknown.
void rebuild_samples(P2spDataManager* p, bool add_priority)
{
    range_list_clear(&p->cid_samples);
    uint64_t size = p->core.file_size;
    if (size == 0)
        return;
    int32_t rc = 0;
    if (size <= kCidWholeFile) {
        rc = add_byte_span(&p->cid_samples, 0, size);
    } else {
        rc = add_byte_span(&p->cid_samples, 0, kCidSample);
        if (rc == 0)
            rc = add_byte_span(&p->cid_samples, size / 3, size / 3 + kCidSample);
        if (rc == 0)
            rc = add_byte_span(&p->cid_samples, size - kCidSample, size);
    }
    if (rc != 0) {
        // Without all three samples the cid is not computed (an empty list waits) until the
        // size is set again.
        ranges_short(p, "cid samples", rc);
        range_list_clear(&p->cid_samples);
        return;
    }
    // Without the priority the samples still come, only not first.
    if (add_priority && p->core.cid_known == 0)
        ranges_short(p, "cid sample priority",
                     correct_manager_add_priority(&p->correct, &p->cid_samples));
}

void keep_only_origin(P2spDataManager* p)
{
    if (p->link.connect_manager == nullptr)
        return;
    // Origin-only is on whatever happens; a source that could not be filed as failed stays
    // where it is and may still be asked.
    int32_t rc = connect_manager_keep_only_resource(p->link.connect_manager, p->origin);
    if (rc != 0)
        KV_TRACE(TRACE_DATA, "%s%s: keeping only the origin: %s (%d)", p->core.folder, p->core.name,
                 status_name(rc), rc);
}

void forget_ids(P2spDataManager* p)
{
    p->core.cid_known = 0;
    p->core.gcid_known = 0;
}

void drop_error_blocks(P2spDataManager* p)
{
    while (list_size(&p->correct.error_blocks) != 0) {
        auto* block = static_cast<ErrorBlock*>(list_first(&p->correct.error_blocks)->data);
        Range range = block->range;
        correct_manager_forget_block(&p->correct, &range);
    }
}

void event_opened(void* user, DataManager*, int32_t status);

// The file is another one than what was received: everything received is dropped (written,
// buffered, checked), and block hashes, ids and other sources go; the origin alone serves it now.
void start_over(P2spDataManager* p)
{
    DataManager* dm = &p->core;
    Range whole{0, RANGE_UNIT_LIMIT};
    data_manager_drop_range(dm, &whole);
    dm->hash_list_from_hub = 0;
    forget_ids(p);
    resource_range_map_clear(&p->range_map);
    p->origin_only = 1;
    drop_error_blocks(p);
    keep_only_origin(p);
    data_manager_clear_checks(dm);
    correct_manager_clear_priority(&p->correct);  // the samples of the other file
}

// A server answered that the file is empty before any size or byte was known: the download is
// complete as it stands. Its data file is made empty and moved to its final name at once; there
// is nothing to fetch, write or check.
int32_t complete_empty_file(P2spDataManager* p)
{
    DataManager* dm = &p->core;
    if (dm->data_file != nullptr || dm->receiver.received.count != 0 || dm->written.count != 0)
        return DATA_MANAGER_BAD_FILE_SIZE;
    int32_t rc = dm->name[0] == '\0' ? p2sp_data_manager_choose_file_name(p) : 0;
    if (rc != 0) {
        set_state(p, static_cast<uint32_t>(rc));  // no name for the file: the download cannot go on
        return 0;
    }
    char path[DATA_MANAGER_PATH_MAX + 8];
    VzFile file = VZ_INVALID_FILE;
    if (!dm_data_path(dm, path, sizeof path) || vz_open_file(path, 0, &file) != 0) {
        event_opened(p, dm, DATA_MANAGER_CREATE_FAILED);
        return 0;
    }
    vz_close_file(file);
    event_opened(p, dm, 0);
    KV_TRACE(TRACE_DATA, "%s%s: the server's file is empty; complete at once", dm->folder, dm->name);
    rc = data_manager_rename_to_final(dm);
    if (rc != 0) {
        p->state = static_cast<uint32_t>(rc);
        return 0;
    }
    // The file is in place; a state file left behind is only clutter (traced).
    (void)data_manager_delete_state_file(dm);
    data_manager_strip_kx_ending(dm);
    p->state = DATA_MANAGER_SUCCEEDED;
    return 0;
}

// ---- Failed blocks ------------------------------------------------------------------------------------

uint32_t wasted_counter(const Resource* r)
{
    if (r->kind != RESOURCE_KIND_PEER)
        return P2SP_STAT_WASTED_SERVER;
    switch (resource_get_peer_source(r)) {
    case PEER_SOURCE_CDN_NODE:
        return P2SP_STAT_WASTED_CDN_NODE;
    case PEER_SOURCE_PARTNER_CDN:
        return P2SP_STAT_WASTED_PARTNER;
    default:
        return P2SP_STAT_WASTED_PEER;
    }
}

// Whether a media file keeps the uncorrectable block (at most three blocks' worth).
bool tolerate_block(P2spDataManager* p, const Range* range)
{
    if (p->media_state == 1) {
        std::string name = p->core.name;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".kx") == 0)
            name.resize(name.size() - 3);
        std::string ext = extension_of(name);
        bool media = false;
        for (const char* known : kMediaExtensions)
            media = media || (ext.size() > 1 && string_icmp(ext.c_str() + 1, known) == 0);
        p->media_state = media ? 2 : 3;
    }
    if (p->media_state != 2)
        return false;
    int32_t rc = range_list_add(&p->tolerated, range, nullptr, nullptr);
    ranges_short(p, "tolerated blocks", rc);
    // A block that cannot be counted is not tolerated.
    return rc == 0 && range_list_total(&p->tolerated) <= uint64_t{kToleratedBlocks} * p->core.units_per_block;
}

// Only the origin is trusted from now on: what it did not supply is no longer counted as
// received. Written data stays written only where the origin supplied it; buffered data of the
// origin stays buffered (it is not marked written), other buffered data is dropped.
void trust_only_origin(P2spDataManager* p, const Range* range)
{
    DataManager* dm = &p->core;
    dm->hash_list_from_hub = 0;
    forget_ids(p);
    if (range_list_contains(&dm->written, range) == 0)
        ranges_short(p, "suppliers",
                     resource_range_map_remove_range(&p->range_map, range, nullptr));
    RangeList from_origin;
    range_list_init(&from_origin);
    // What the copy could not take is dropped below and fetched again.
    if (p->origin != nullptr)
        ranges_short(p, "origin's ranges",
                     resource_range_map_copy(&p->range_map, p->origin, &from_origin));
    // Everything outside the origin's ranges is dropped (written, received, buffers, checks).
    RangeList others;
    range_list_init(&others);
    Range whole{0, RANGE_UNIT_LIMIT};
    int32_t rc = range_list_add(&others, &whole, nullptr, nullptr);
    if (rc != 0) {
        // Nothing can be told apart: everything is dropped and fetched again.
        ranges_short(p, "origin only", rc);
        data_manager_drop_range(dm, &whole);
    } else {
        // A refused split leaves more to drop, which is only fetched again.
        ranges_short(p, "origin only", range_list_delete_list(&others, &from_origin));
    }
    for (RangeNode* n = range_list_first(&others); n != nullptr; n = range_list_next(n)) {
        Range r = range_of(n);
        if (range_list_overlaps(&dm->receiver.received, &r) != 0 || range_list_overlaps(&dm->written, &r) != 0)
            data_manager_drop_range(dm, &r);
    }
    range_list_clear(&others);
    range_list_clear(&from_origin);
    data_manager_clear_checks(dm);  // every block is checked again
    p->origin_only = 1;
    drop_error_blocks(p);
    keep_only_origin(p);
    correct_manager_clear_priority(&p->correct);
    data_manager_scan_blocks(dm);
    data_manager_check_next_block(dm);
}

// ---- Core events ----------------------------------------------------------------------------------------

void on_closed(P2spDataManager* p)
{
    if (p->finished != 0) {
        int32_t rc = data_manager_whole_on_disk(&p->core) ? data_manager_rename_to_final(&p->core)
                                                          : int32_t{DATA_MANAGER_NOT_WHOLE};
        if (rc == 0) {
            // The file is in place; a state file left behind is only clutter (traced).
            (void)data_manager_delete_state_file(&p->core);
            data_manager_strip_kx_ending(&p->core);
            if (p->state != DATA_MANAGER_STOPPED)
                set_state(p, DATA_MANAGER_SUCCEEDED);
        } else if (p->state != DATA_MANAGER_STOPPED) {
            set_state(p, static_cast<uint32_t>(rc));  // not moved: the download has not succeeded
        }
        p->finished = 0;
    }
    if (p->release_pending != 0) {
        data_manager_release(&p->core);
        p->release_pending = 0;
        if (p->link.final_release != nullptr)
            p->link.final_release(p->link.task);
    }
}

void event_opened(void* user, DataManager*, int32_t status)
{
    P2spDataManager* p = of(user);
    if (p->link.file_status != nullptr)
        p->link.file_status(p->link.task, status == 0 ? 1 : 2);
    if (status != 0)
        set_state(p, static_cast<uint32_t>(status));
}

void event_closed(void* user, DataManager*)
{
    on_closed(of(user));
}

void event_checked(void* user, DataManager*, const Range* range, int32_t passed)
{
    P2spDataManager* p = of(user);
    if (passed != 0) {
        correct_manager_forget_block(&p->correct, range);
        ranges_short(p, "suppliers",
                     resource_range_map_remove_range(&p->range_map, range, nullptr));
    } else {
        int32_t rc = p2sp_data_manager_on_block_failed(p, range);
        // The block is fetched again all the same; only its suppliers go uncharged this time.
        if (rc != 0)
            KV_TRACE(TRACE_DATA,
                     "%s%s: units %u+%u failed their check and were not recorded: %s (%d)",
                     p->core.folder, p->core.name, range->first, range->count, status_name(rc), rc);
    }
}

void event_status(void* user, DataManager*, int32_t code)
{
    P2spDataManager* p = of(user);
    if (code == 0)
        p2sp_data_manager_final_check(p);
    else
        set_state(p, static_cast<uint32_t>(code));
}

void event_spare(void*, DataManager*) {}

const DataManagerEvents kEvents = {
    event_opened,   // file opened: the task's file status; a failure becomes the state
    event_closed,   // file closed: final move and release
    event_checked,  // block check result
    event_status,   // status: 0 runs the final verification, others become the state
    event_spare,    // spare
    nullptr,        // user: the data manager, set at creation
};

// ---- Owner table slots ------------------------------------------------------------------------------------

uint64_t slot_file_size(DataPipe* pipe)
{
    return owner_of(pipe)->core.file_size;
}

int32_t slot_report_size(DataPipe* pipe, uint64_t size)
{
    return p2sp_data_manager_set_file_size(owner_of(pipe), size);
}

int32_t slot_take_buffer(DataPipe* pipe, uint32_t* size, void** buffer)
{
    return p2sp_data_manager_alloc_buffer(owner_of(pipe), size, buffer);
}

int32_t slot_free_buffer(DataPipe* pipe, uint32_t size, void** buffer)
{
    return p2sp_data_manager_free_buffer(owner_of(pipe), size, buffer);
}

int32_t slot_put_data(DataPipe* pipe, const Range* range, void** buffer, uint32_t length, uint32_t buffer_size,
                      Resource* resource)
{
    return p2sp_data_manager_put_data(owner_of(pipe), range, buffer, length, buffer_size, resource);
}

int32_t slot_ask_for_ranges(DataPipe* pipe)
{
    Dispatcher* d = owner_of(pipe)->link.dispatcher;
    return d != nullptr ? dispatcher_request(d, pipe) : 0;
}

FileNameKind slot_file_name_kind(DataPipe* pipe)
{
    return p2sp_data_manager_check_file_suffix(owner_of(pipe));
}

RangeList* slot_checked(DataPipe* pipe)
{
    return &owner_of(pipe)->core.checked;
}

// ---- Dispatcher source -----------------------------------------------------------------------------------

uint64_t source_size(void* c)
{
    return of(c)->core.file_size;
}

bool source_origin_only(void* c)
{
    return of(c)->origin_only != 0;
}

bool source_is_origin(void* c, const Resource* r)
{
    return of(c)->origin != nullptr && of(c)->origin == r;
}

bool source_priority(void* c, RangeList* out)
{
    P2spDataManager* p = of(c);
    if (p->correct.priority_ranges.count == 0)
        return false;
    range_list_clear(out);
    // A short list only changes what this pass asks for first; the next pass builds it again.
    int32_t rc = range_list_copy(&p->correct.priority_ranges, out);
    if (rc == 0)
        rc = range_list_delete_list(out, &p->core.receiver.received);
    ranges_short(p, "priority ranges", rc);
    if (out->count != 0 || rc != 0)
        return false;
    correct_manager_clear_priority(&p->correct);
    return true;
}

void source_to_dispatch(void* c, RangeList* out)
{
    P2spDataManager* p = of(c);
    range_list_clear(out);
    uint64_t units = range_bytes_to_units(p->core.file_size);
    if (units == 0 || units > RANGE_UNIT_LIMIT)
        return;
    Range whole{0, static_cast<uint32_t>(units)};
    // A short list only changes what this pass hands out; the next pass builds it again.
    int32_t rc = range_list_add(out, &whole, nullptr, nullptr);
    if (rc == 0)
        rc = range_list_delete_list(out, &p->core.receiver.received);
    ranges_short(p, "ranges to dispatch", rc);
}

void source_errors(void* c, List** out)
{
    P2spDataManager* p = of(c);
    *out = list_size(&p->correct.error_blocks) != 0 ? &p->correct.error_blocks : nullptr;
}

bool source_play(void*)
{
    return false;
}

// Frees a buffer that is not kept and counts it as discarded.
void discard(P2spDataManager* p, void** buffer, uint32_t length, uint32_t buffer_size)
{
    p->core.stats.value[DATA_STAT_DISCARDED_BYTES] += length;
    if (buffer != nullptr && *buffer != nullptr)
        data_buffer_free(buffer_size, buffer);
    if (buffer != nullptr)
        *buffer = nullptr;
}

// The slots this module owns in the P2SP table (slots 0 to 2 are the connect manager's).
void fill_slots(bool on)
{
    PipeInterface* t = pipe_interface_p2sp();
    t->file_size = on ? slot_file_size : nullptr;
    t->report_file_size = on ? slot_report_size : nullptr;
    t->take_buffer = on ? slot_take_buffer : nullptr;
    t->free_buffer = on ? slot_free_buffer : nullptr;
    t->put_data = on ? slot_put_data : nullptr;
    t->ask_for_ranges = on ? slot_ask_for_ranges : nullptr;
    t->file_name_kind = on ? slot_file_name_kind : nullptr;
    t->checked_ranges = on ? slot_checked : nullptr;
}

}  // namespace

// ---- Module and life cycle --------------------------------------------------------------------------------

void p2sp_data_manager_module_init()
{
    fill_slots(true);
}

int32_t p2sp_data_manager_module_uninit()
{
    fill_slots(false);
    return 0;
}

int32_t p2sp_data_manager_init(P2spDataManager* p, const P2spTaskLink* link)
{
    if (p == nullptr)
        return INVALID_ARGUMENT;
    mem_set(p, 0, sizeof *p);
    data_manager_core_init(&p->core, p);
    DataManagerEvents events = kEvents;
    events.user = p;
    data_manager_set_events(&p->core, &events);
    resource_range_map_init(&p->range_map);
    correct_manager_init(&p->correct);
    range_list_init(&p->cid_samples);
    range_list_init(&p->tolerated);
    p->state = DATA_MANAGER_RUNNING;
    p->media_state = 1;
    if (link != nullptr)
        p->link = *link;
    return 0;
}

void p2sp_data_manager_source(P2spDataManager* p, DispatcherSource* out)
{
    *out = DispatcherSource{source_size,     source_origin_only, source_is_origin, source_priority,
                            source_to_dispatch, source_errors,   source_play,      p};
}

bool p2sp_data_manager_on_resource_removed(void* owner, Resource* resource)
{
    P2spDataManager* p = of(owner);
    correct_manager_forget_resource(&p->correct, resource);
    resource_range_map_remove_resource(&p->range_map, resource);
    // The resource is about to be destroyed: nothing may point at it afterwards.
    if (p->origin == resource) {
        p->origin = nullptr;
        correct_manager_set_origin(&p->correct, nullptr);
    }
    return true;
}

// ---- Names ---------------------------------------------------------------------------------------------

int32_t p2sp_data_manager_set_names(P2spDataManager* p, const char* folder,
                                    const char* requested_name, const char* origin_url,
                                    const char* referer)
{
    auto len = [](const char* s) { return s != nullptr ? string_len(s) : 0; };
    if (len(folder) > DATA_MANAGER_PATH_MAX || len(requested_name) > DATA_MANAGER_PATH_MAX ||
        len(origin_url) > DATA_MANAGER_URL_MAX || len(referer) > DATA_MANAGER_URL_MAX)
        return DATA_MANAGER_NAME_TOO_LONG;
    int32_t rc = data_manager_set_folder(&p->core, folder != nullptr ? folder : "");
    if (rc == 0)
        rc = data_manager_set_requested_name(&p->core, requested_name != nullptr ? requested_name : "");
    if (rc == 0)
        rc = data_manager_set_urls(&p->core, origin_url != nullptr ? origin_url : "", referer != nullptr ? referer : "");
    return rc;
}

bool p2sp_data_manager_get_ref_url(P2spDataManager* p, const char** out)
{
    return data_manager_get_referer(&p->core, out);
}

bool p2sp_data_manager_get_file_name(P2spDataManager* p, const char** out)
{
    return data_manager_get_name(&p->core, out);
}

const char* p2sp_data_manager_get_file_suffix(const P2spDataManager* p)
{
    return p->file_suffix;
}

int32_t p2sp_data_manager_set_file_suffix(P2spDataManager* p, const char* suffix)
{
    if (suffix == nullptr)
        return INVALID_ARGUMENT;
    size_t n = string_len(suffix);
    mem_set(p->file_suffix, 0, sizeof p->file_suffix);
    mem_copy(p->file_suffix, suffix, n < sizeof p->file_suffix - 1 ? n : sizeof p->file_suffix - 1);
    return 0;
}

FileNameKind p2sp_data_manager_check_file_suffix(const P2spDataManager* p)
{
    if (p->file_suffix[0] == '\0')
        return FILE_NAME_NONE;
    return known_extension(std::string(".") + p->file_suffix) ? FILE_NAME_KNOWN_EXTENSION : FILE_NAME_OTHER;
}

int32_t p2sp_data_manager_choose_file_name(P2spDataManager* p)
{
    std::string requested = p->core.requested_name;
    char server[DATA_MANAGER_PATH_MAX + 1] = {};
    bool server_named =
        p->link.connect_manager != nullptr &&
        connect_manager_guess_file_name(p->link.connect_manager, server, sizeof server);
    std::string name;
    if (!requested.empty()) {
        if (ends_known(requested))
            name = requested;
        else if (server_named && ends_known(server))
            name = stem_of(requested) + extension_of(server);
        else
            name = requested;
    } else if (server_named) {
        name = server;
    } else {
        char derived[URL_FILE_NAME_SIZE] = {};
        if (!has_origin_url(p) ||
            url_extract_file_name(p->core.origin_url, string_len(p->core.origin_url), derived) != 0 || derived[0] == '\0')
            return DATA_MANAGER_NO_FILE_NAME;
        name = derived;
    }
    apply_suffix(p, &name);

    // Shortened to fit the folder, numbered past the names of live downloads, files and state
    // files in the folder, and claimed at once: the data file is made later, on a file thread,
    // and another download named in the meantime must find the name taken.
    char chosen[kNameMax + 1];
    int32_t rc = name_claim_choose(&p->core.claim, p->core.folder, name.c_str(),
                                   NAME_CHOOSE_DISK | NAME_CHOOSE_SHORTEN, chosen, kNameMax);
    if (rc != 0)
        return rc;
    std::string data_name = std::string(chosen) + ".kx";
    rc = data_manager_set_name(&p->core, data_name.c_str());
    if (rc == 0) {
        data_manager_mark_kx_ending(&p->core);
        rc = data_manager_claim_name(&p->core);
    }
    return rc;
}

void p2sp_data_manager_set_origin(P2spDataManager* p, Resource* origin)
{
    p->origin = origin;
    correct_manager_set_origin(&p->correct, origin);
}

namespace {

// The checks of a resume before the state file is read: a path that fits, the state file and its
// data file there, and the folder (from the path when none is set). The reason of a refusal is
// traced.
bool resume_paths_ok(P2spDataManager* p, const char* state_path)
{
    if (state_path == nullptr)
        return false;
    size_t length = string_len(state_path);
    if (length > DATA_MANAGER_STATE_PATH_MAX || length <= 4 || vz_check_file_exist(state_path) == 0)
        return false;
    std::string data_path(state_path, length - 4);  // less ".cfg"
    if (vz_check_file_exist(data_path.c_str()) == 0) {
        KV_TRACE(TRACE_DATA, "state file %s cannot be resumed from: its data file is gone", state_path);
        return false;
    }
    if (p->core.folder[0] == '\0') {
        ptrdiff_t sep = vz_path_last_sep(state_path, length);
        if (sep < 0)
            return false;
        std::string folder(state_path, static_cast<size_t>(sep) + 1);
        if (data_manager_set_folder(&p->core, folder.c_str()) != 0)
            return false;
    }
    return true;
}

}  // namespace

bool p2sp_data_manager_can_resume(P2spDataManager* p, const char* state_path)
{
    return resume_paths_ok(p, state_path) && data_manager_state_file_usable(&p->core, state_path);
}

int32_t p2sp_data_manager_resume(P2spDataManager* p, const char* state_path)
{
    if (!resume_paths_ok(p, state_path) || data_manager_read_state_file(&p->core, state_path) == 0)
        return DATA_MANAGER_RESUME_FAILED;
    return data_manager_claim_name(&p->core);
}

// ---- Sizes and ids --------------------------------------------------------------------------------------

int32_t p2sp_data_manager_set_file_size(P2spDataManager* p, uint64_t size)
{
    if (p->state != DATA_MANAGER_RUNNING || p->release_pending != 0 || p->finished != 0)
        return size == 0 ? DATA_MANAGER_BAD_FILE_SIZE : 0;
    DataManager* dm = &p->core;
    uint64_t known = dm->file_size;
    if (size == 0)
        return known == 0 ? complete_empty_file(p) : DATA_MANAGER_BAD_FILE_SIZE;
    if (known == 0) {
        if (size < kSmallestPipeSize && p->size_confirmed == 0)
            return DATA_MANAGER_PIPE_SIZE_SMALL;
        int32_t rc = data_manager_apply_file_size(dm, size);
        if (rc == 0)
            rebuild_samples(p, true);
        // With the size known the file can be shared out: a pass now rather than at the next tick
        // (a small file that one request brings is left to its pipe).
        if (rc == 0 && p->link.dispatcher != nullptr && size > kShareAtOnceSize)
            dispatcher_dispatch_soon(p->link.dispatcher);
        return rc;
    }
    if (known == size) {
        data_manager_confirm_size(dm);
        return 0;
    }
    if (dm->size_unconfirmed != 0) {
        // Only the state file told this size, and the origin contradicts it: the state file is
        // taken as damaged (a flipped bit; or a file that changed on a server that gives no
        // validator, whose ranges are no better), its ranges as untrustworthy as its size. It is
        // set aside and the download starts over at the origin's size, never failing for the disk
        // space a wrong size would need.
        KV_TRACE(TRACE_DATA, "%s%s: the state file's size %llu is not the origin's %llu: it is damaged", dm->folder,
                 dm->name, static_cast<unsigned long long>(known), static_cast<unsigned long long>(size));
        int32_t rc = data_manager_set_aside_own_state_file(dm);
        if (rc != 0)
            return rc;
        start_over(p);
        if ((rc = data_manager_apply_file_size(dm, size)) != 0)  // the open data file takes it
            return rc;
        rebuild_samples(p, true);
        data_manager_write_state_file(dm);
        return 0;
    }
    if (known >= kTrustedSize && size < kSmallestPipeSize)
        return DATA_MANAGER_PIPE_SIZE_CONFLICT;
    // The sources disagree (or the file on the server is another one than the state file's):
    // everything received is dropped, the origin alone gives the size, and the data file is made
    // anew at that size.
    KV_TRACE(TRACE_DATA, "%s%s: the size changes from %llu to %llu bytes; the file is fetched again from its start",
             dm->folder, dm->name, static_cast<unsigned long long>(known), static_cast<unsigned long long>(size));
    start_over(p);
    int32_t rc = data_manager_apply_file_size(dm, size);  // the open data file is resized too
    if (rc != 0)
        return rc;
    rebuild_samples(p, true);
    data_manager_write_state_file(dm);  // no range of the other file is left to resume from
    return 0;
}

bool p2sp_data_manager_origin_validator(P2spDataManager* p, const char* text, size_t length)
{
    DataManager* dm = &p->core;
    if (text == nullptr || length == 0 || length >= sizeof dm->origin_validator || dm->validator_checked != 0 ||
        p->state != DATA_MANAGER_RUNNING || p->finished != 0 || p->release_pending != 0)
        return false;
    dm->validator_checked = 1;
    size_t known = string_len(dm->origin_validator);
    if (known == length && mem_equal(dm->origin_validator, text, length) != 0)
        return false;
    bool changed = known != 0 && (dm->receiver.received.count != 0 || dm->written.count != 0);
    char seen[sizeof dm->origin_validator];
    mem_copy(seen, text, length);
    seen[length] = '\0';
    if (changed)
        KV_TRACE(TRACE_DATA, "%s%s: the file changed on the server (it was %s, it is %s): fetched again from its start",
                 dm->folder, dm->name, dm->origin_validator, seen);
    mem_copy(dm->origin_validator, seen, length + 1);
    if (!changed)
        return false;
    start_over(p);
    rebuild_samples(p, true);
    // The state file was outdated, not damaged: its size is the old file's, which an answer of
    // the new one replaces like any size that changes (confirming it rewrites the state file).
    if (dm->size_unconfirmed != 0)
        data_manager_confirm_size(dm);
    else
        data_manager_write_state_file(dm);
    if (p->link.dispatcher != nullptr)
        dispatcher_dispatch_soon(p->link.dispatcher);
    return true;
}

const char* p2sp_data_manager_if_range(const P2spDataManager* p)
{
    const DataManager* dm = &p->core;
    return dm->validator_checked == 0 && dm->origin_validator[0] != '\0' ? dm->origin_validator : nullptr;
}

void p2sp_data_manager_confirm_size(P2spDataManager* p)
{
    p->size_confirmed = 1;
    if (p->core.file_size != 0 && p->core.cid_known == 0)
        rebuild_samples(p, true);
}

int32_t p2sp_data_manager_set_hub_info(P2spDataManager* p, uint32_t word, const uint8_t* hashes,
                                       uint32_t block_count, uint32_t block_size, uint64_t size)
{
    p->size_confirmed = 1;
    if (size == 0)
        return DATA_MANAGER_BAD_FILE_SIZE;
    DataManager* dm = &p->core;
    if (dm->file_size != 0 && dm->file_size != size) {
        p->origin_only = 1;
        forget_ids(p);
        keep_only_origin(p);
        return DATA_MANAGER_BAD_FILE_SIZE;
    }
    if (dm->file_size == 0) {
        int32_t rc = data_manager_apply_file_size(dm, size);
        if (rc != 0)
            return rc;
        rebuild_samples(p, false);
    }
    correct_manager_clear_priority(&p->correct);
    int32_t rc = data_manager_install_hash_list(dm, word, block_size, block_count, hashes);
    if (rc == OUT_OF_MEMORY)
        set_state(p, DATA_MANAGER_TABLE_NO_MEMORY);
    return rc;
}

void p2sp_data_manager_set_cid(P2spDataManager* p, const uint8_t cid[SHA1_DIGEST_BYTES])
{
    mem_copy(p->core.cid, cid, SHA1_DIGEST_BYTES);
    p->core.cid_known = 1;
}

void p2sp_data_manager_set_gcid(P2spDataManager* p, const uint8_t gcid[SHA1_DIGEST_BYTES])
{
    mem_copy(p->core.gcid, gcid, SHA1_DIGEST_BYTES);
    p->core.gcid_known = 1;
}

bool p2sp_data_manager_get_cid(P2spDataManager* p, uint8_t out[SHA1_DIGEST_BYTES])
{
    DataManager* dm = &p->core;
    if (dm->cid_known == 0) {
        if (dm->file_size == 0 || p->cid_samples.count == 0 || range_list_contains_list(&dm->written, &p->cid_samples) == 0)
            return false;
        int32_t error = 0;
        if (!data_manager_calc_cid(dm, dm->cid, &error))
            return false;
        dm->cid_known = 1;
    }
    mem_copy(out, dm->cid, SHA1_DIGEST_BYTES);
    return true;
}

bool p2sp_data_manager_get_gcid(P2spDataManager* p, uint8_t out[SHA1_DIGEST_BYTES])
{
    if (p->core.gcid_known == 0)
        return false;
    mem_copy(out, p->core.gcid, SHA1_DIGEST_BYTES);
    return true;
}

bool p2sp_data_manager_compute_gcid(P2spDataManager* p, uint8_t out[SHA1_DIGEST_BYTES])
{
    return data_manager_calc_gcid(&p->core, out);
}

bool p2sp_data_manager_get_bcid(P2spDataManager* p, uint32_t* block_count, const uint8_t** hashes)
{
    DataManager* dm = &p->core;
    bool all_checked = dm->file_size != 0 && dm->block_count != 0;
    for (uint32_t i = 0; all_checked && i < dm->block_count; ++i)
        all_checked = data_manager_block_checked(dm, i);
    if (dm->block_hashes == nullptr || (dm->hash_list_from_hub == 0 && !all_checked)) {
        *block_count = 0;
        *hashes = nullptr;
        return false;
    }
    *block_count = dm->block_count;
    *hashes = dm->block_hashes;
    return true;
}

bool p2sp_data_manager_hashes_known(const P2spDataManager* p)
{
    return p->core.hash_list_from_hub != 0;
}

uint32_t p2sp_data_manager_get_block_size(const P2spDataManager* p)
{
    return p->core.file_size != 0 ? p->core.block_size : 0;
}

uint64_t p2sp_data_manager_get_file_size(const P2spDataManager* p)
{
    return p->core.file_size;
}

// ---- Data ---------------------------------------------------------------------------------------------

namespace {

// Bytes from a peer: plain-TCP peers and the others apart; then by this device's address, the
// peer's capability and where it came from (hub peers and tracker peers), or as a partner-CDN
// peer.
void count_peer_bytes(P2spDataManager* p, const Resource* peer, uint32_t length)
{
    if (resource_is_tcp_direct_peer(peer))
        p->tcp_peer_bytes += length;
    else
        p->peer_bytes += length;
    uint64_t* stats = p->core.stats.value;
    uint8_t source = resource_get_peer_source(peer);
    if (source == PEER_SOURCE_PARTNER_CDN) {
        stats[P2SP_STAT_PARTNER_PEER_BYTES] += length;
        return;
    }
    if (source != PEER_SOURCE_PEER_HUB && source != PEER_SOURCE_TRACKER)
        return;
    uint32_t groups[2];
    uint32_t n = peer_groups(resource_get_peer_capability(peer), vz_is_private_ip(vz_get_local_ip()) != 0, groups);
    for (uint32_t i = 0; i < n; ++i)
        stats[P2SP_STAT_PEER_BYTES + 2 * groups[i] + (source == PEER_SOURCE_TRACKER ? 1 : 0)] += length;
}

// Hands a buffer of units not yet received to the core (taken over on success: *buffer cleared)
// and counts it for its source; on a failure the buffer is discarded and the error returned.
int32_t keep(P2spDataManager* p, const Range& r, void** buffer, uint32_t length, uint32_t buffer_size,
             Resource* resource)
{
    // A supplier left out of the map is only never charged for these units.
    if (resource != nullptr)
        ranges_short(p, "suppliers", resource_range_map_add(&p->range_map, resource, &r));
    int32_t rc = data_manager_store_data(&p->core, &r, static_cast<uint8_t*>(*buffer), length, buffer_size);
    if (rc != 0) {
        discard(p, buffer, length, buffer_size);
        return rc;
    }
    *buffer = nullptr;  // the core keeps it
    if (resource != nullptr)
        resource_note_progress(resource);
    if (resource != nullptr && resource->kind == RESOURCE_KIND_PEER)
        count_peer_bytes(p, resource, length);
    else if (resource != nullptr && (resource->kind == RESOURCE_KIND_HTTP || resource->kind == RESOURCE_KIND_FTP))
        p->server_bytes += length;
    return 0;
}

// A buffer over units of which some were received meanwhile (a source without ranges reads the
// file from its start past units other sources delivered): the runs of units not yet received
// are kept, each later run copied into a buffer of its own and the first moved to the front of
// the buffer that came, and only the units received already are discarded. Without them a file
// whose tail or samples came first could never be completed by such a source. A run that gets no
// buffer is discarded (it is asked for again).
int32_t keep_units_not_received(P2spDataManager* p, const Range& r, void** buffer, uint32_t length,
                                 uint32_t buffer_size, Resource* resource)
{
    uint64_t unit = unit_bytes();
    uint32_t end = r.first + r.count;
    auto* bytes = static_cast<uint8_t*>(*buffer);
    Range first_run{0, 0};
    uint32_t first_offset = 0;
    uint32_t first_length = 0;
    uint32_t settled = 0;  // bytes of later runs kept, or discarded by a failed keep
    int32_t rc = 0;
    for (uint32_t at = r.first; at < end && rc == 0;) {
        Range rest{at, end - at};
        Range received{0, 0};
        range_list_overlap_at(&p->core.receiver.received, &received, &rest);
        uint32_t run_end = received.count != 0 ? received.first : end;
        if (run_end > at) {
            auto offset = static_cast<uint32_t>((at - r.first) * unit);
            auto run_bytes = static_cast<uint32_t>(run_end == end ? length - offset : (run_end - at) * unit);
            Range run{at, run_end - at};
            if (first_run.count == 0) {
                first_run = run;
                first_offset = offset;
                first_length = run_bytes;
            } else {
                uint32_t size = run_bytes;
                void* copy = nullptr;
                if (data_buffer_alloc(&size, &copy) == 0) {
                    memcpy(copy, bytes + offset, run_bytes);
                    rc = keep(p, run, &copy, run_bytes, size, resource);
                    settled += run_bytes;
                }
            }
        }
        at = received.count != 0 ? received.first + received.count : end;
    }
    if (rc != 0 || first_run.count == 0) {
        discard(p, buffer, length - settled, buffer_size);
        return rc;
    }
    p->core.stats.value[DATA_STAT_DISCARDED_BYTES] += length - settled - first_length;
    memmove(bytes, bytes + first_offset, first_length);
    return keep(p, first_run, buffer, first_length, buffer_size, resource);
}

}  // namespace

int32_t p2sp_data_manager_put_data(P2spDataManager* p, const Range* range, void** buffer,
                                   uint32_t length, uint32_t buffer_size, Resource* resource)
{
    if (range == nullptr || buffer == nullptr || *buffer == nullptr)
        return INVALID_ARGUMENT;
    if (p->state == DATA_MANAGER_STOPPED) {
        discard(p, buffer, length, buffer_size);
        return 0;
    }
    Range r = *range;
    uint64_t size = p->core.file_size;
    uint64_t unit = unit_bytes();
    if (size != 0 && length % unit != 0) {
        uint64_t data_end = range_unit_to_pos(r.first) + length;
        if (r.first == RANGE_OPEN_COUNT || data_end > size) {
            discard(p, buffer, length, buffer_size);
            return 0;
        }
        if (data_end < size) {  // not the file's last piece: whole units only
            length = static_cast<uint32_t>(length / unit * unit);
            r.count = static_cast<uint32_t>(length / unit);
        }
        if (length == 0) {
            discard(p, buffer, length, buffer_size);
            return 0;
        }
    }
    if (p->origin_only != 0 && resource != p->origin) {
        discard(p, buffer, length, buffer_size);
        return 0;
    }
    if (p->core.name[0] == '\0' && p->core.data_file == nullptr) {
        int32_t rc = p2sp_data_manager_choose_file_name(p);
        if (rc != 0) {
            // No name fits the folder, or none is free: the download fails at once with the cause
            // rather than take bytes it can never write.
            discard(p, buffer, length, buffer_size);
            set_state(p, static_cast<uint32_t>(rc));
            return rc;
        }
    }
    if (range_list_overlaps(&p->core.receiver.received, &r))
        return keep_units_not_received(p, r, buffer, length, buffer_size, resource);
    return keep(p, r, buffer, length, buffer_size, resource);
}

int32_t p2sp_data_manager_alloc_buffer(P2spDataManager* p, uint32_t* size, void** out)
{
    int32_t rc = data_buffer_alloc(size, out);
    // Buffers come back as the writes end; a flush that cannot start is traced and the buffered
    // data wait for the next one.
    if (rc == OUT_OF_MEMORY || rc == DATA_BUFFER_EXHAUSTED)
        (void)data_manager_flush(&p->core, true);
    return rc;
}

int32_t p2sp_data_manager_free_buffer(P2spDataManager*, uint32_t size, void** buffer)
{
    return data_buffer_free(size, buffer);
}

int32_t p2sp_data_manager_read_data(P2spDataManager* p, RangeData* record,
                                    FileReadCallback callback, void* user)
{
    if (record == nullptr || callback == nullptr || p->core.data_file == nullptr)
        return -1;
    Range range{record->first, record->count};
    if (range.count == 0 || range_list_contains(&p->core.written, &range) == 0)
        return -1;
    return data_manager_read_range(&p->core, record, callback, user);
}

// ---- Figures --------------------------------------------------------------------------------------------

uint32_t p2sp_data_manager_get_progress(const P2spDataManager* p)
{
    uint64_t size = p->core.file_size;
    if (size == 0)
        return 0;
    if (data_manager_is_complete(&p->core))
        return 100;
    uint64_t percent = range_list_total(&p->core.written) * unit_bytes() * 100 / size;
    return percent > 100 ? 99 : static_cast<uint32_t>(percent);
}

uint64_t p2sp_data_manager_get_received_bytes(const P2spDataManager* p)
{
    uint64_t bytes = range_list_total(&p->core.receiver.received) * unit_bytes();
    return p->core.file_size != 0 && bytes > p->core.file_size ? p->core.file_size : bytes;
}

uint64_t p2sp_data_manager_get_written_bytes(const P2spDataManager* p)
{
    uint64_t bytes = range_list_total(&p->core.written) * unit_bytes();
    return p->core.file_size != 0 && bytes > p->core.file_size ? p->core.file_size : bytes;
}

uint32_t p2sp_data_manager_get_status(const P2spDataManager* p)
{
    if (p->state == DATA_MANAGER_CHECK_NO_MEMORY || p->state == DATA_MANAGER_CID_WAIT_MEMORY)
        return DATA_MANAGER_RUNNING;
    return p->state;
}

void p2sp_data_manager_get_byte_counts(const P2spDataManager* p, uint64_t* servers, uint64_t* peers,
                                       uint64_t* tcp_peers)
{
    *servers = p->server_bytes;
    *peers = p->peer_bytes;
    *tcp_peers = p->tcp_peer_bytes;
}

const DataManagerStats* p2sp_data_manager_get_report_stats(const P2spDataManager* p)
{
    return &p->core.stats;
}

// ---- Checks and life cycle ------------------------------------------------------------------------------

int32_t p2sp_data_manager_on_block_failed(P2spDataManager* p, const Range* range)
{
    List suppliers;
    list_init(&suppliers);
    // A list cut short may name one supplier of several: it is charged only for a whole block.
    ranges_short(p, "suppliers", resource_range_map_suppliers(&p->range_map, range, &suppliers));
    if (list_size(&suppliers) == 1) {
        auto* sole = static_cast<Resource*>(list_first(&suppliers)->data);
        uint64_t bytes = uint64_t{range->count} * unit_bytes();
        p->core.stats.value[wasted_counter(sole)] += bytes;
        // Charged only when all of the block came from it.
        if (!resource_range_map_covers(&p->range_map, sole, range))
            list_clear(&suppliers);
    }
    int32_t verdict = correct_manager_report(&p->correct, range, &suppliers);
    list_clear(&suppliers);
    switch (verdict) {
    case CORRECT_GIVE_UP:
        if (tolerate_block(p, range))
            ranges_short(p, "suppliers",
                         resource_range_map_remove_range(&p->range_map, range, nullptr));
        else
            set_state(p, DATA_MANAGER_BLOCK_UNCORRECTABLE);
        break;
    case CORRECT_ORIGIN_ONLY:
        trust_only_origin(p, range);
        break;
    case CORRECT_UNDECIDED:
    case CORRECT_REFETCH:
        ranges_short(p, "suppliers",
                     resource_range_map_remove_range(&p->range_map, range, nullptr));
        break;
    default:
        return verdict;  // the correct manager's own failure
    }
    return 0;
}

void p2sp_data_manager_final_check(P2spDataManager* p)
{
    if (p->finished != 0 || p->state != DATA_MANAGER_RUNNING)
        return;
    DataManager* dm = &p->core;
    uint8_t cid[SHA1_DIGEST_BYTES];
    int32_t error = 0;
    if (!data_manager_calc_cid(dm, cid, &error)) {
        if (error == DATA_MANAGER_CID_NO_MEMORY)
            set_state(p, DATA_MANAGER_CID_WAIT_MEMORY);
        else if (error == DATA_MANAGER_CID_READ_FAILED)
            set_state(p, DATA_MANAGER_CID_READ_ERROR);
        else
            set_state(p, DATA_MANAGER_CID_FAILED);
        return;
    }
    if (dm->cid_known != 0 && mem_equal(cid, dm->cid, SHA1_DIGEST_BYTES) == 0) {
        set_state(p, DATA_MANAGER_CID_DIFFERS);
        return;
    }
    p2sp_data_manager_set_cid(p, cid);
    uint8_t gcid[SHA1_DIGEST_BYTES];
    if (!data_manager_calc_gcid(dm, gcid)) {
        set_state(p, DATA_MANAGER_GCID_FAILED);
        return;
    }
    if (dm->gcid_known != 0 && mem_equal(gcid, dm->gcid, SHA1_DIGEST_BYTES) == 0) {
        set_state(p, DATA_MANAGER_GCID_DIFFERS);
        return;
    }
    p2sp_data_manager_set_gcid(p, gcid);
    p->finished = 1;
    if (p->release_pending == 0)
        data_manager_close_file(dm);
}

void p2sp_data_manager_retry(P2spDataManager* p)
{
    if (p->state == DATA_MANAGER_CHECK_NO_MEMORY) {
        p->state = DATA_MANAGER_RUNNING;
        data_manager_check_next_block(&p->core);
    } else if (p->state == DATA_MANAGER_CID_WAIT_MEMORY) {
        p->state = DATA_MANAGER_RUNNING;
        p2sp_data_manager_final_check(p);
    }
}

void p2sp_data_manager_stop(P2spDataManager* p)
{
    correct_manager_clear(&p->correct);
    resource_range_map_clear(&p->range_map);
    range_list_clear(&p->cid_samples);
    range_list_clear(&p->tolerated);
    p->origin_only = 1;
    p->size_confirmed = 0;
    mem_set(p->file_suffix, 0, sizeof p->file_suffix);
    bool under_way = p->release_pending != 0 || p->finished != 0;
    p->release_pending = 1;
    p->state = DATA_MANAGER_STOPPED;
    if (!under_way)
        data_manager_close_file(&p->core);
}

int32_t p2sp_data_manager_delete_files(P2spDataManager* p)
{
    int32_t rc = data_manager_delete_state_file(&p->core);
    int32_t data = data_manager_delete_data_file(&p->core);
    return rc != 0 ? rc : data;
}
