#include "manager/services/usage_stats.h"

#include "base/containers/field_cursor.h"
#include "base/device/date_time.h"
#include "base/device/device_info.h"
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/memory/pool.h"
#include "base/net/local_address.h"
#include "base/net/netconn.h"
#include "base/status.h"
#include "base/thread/lock.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/net/report/reporter.h"
#include "manager/names/own_files.h"

#include <cstring>

namespace {

constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeadBytes = 12;       // version, sequence, length of the rest
constexpr uint32_t kPostRoom = 1024;      // the report POST header's area
constexpr uint32_t kShortestRead = 13;    // a record needs more than its 12-byte head

// Module state; every use takes g_lock.
VzLock g_lock = VZ_LOCK_INITIALIZER;
char g_version[STATS_VERSION_MAX + 1] = "0.0.0";
char g_path[VZ_PATH_SIZE];                // empty before stats_init
uint32_t g_sequence = STATS_SEQUENCE_FIRST;

struct Held {
    Held() { vz_lock(&g_lock); }
    ~Held() { vz_unlock(&g_lock); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// The usage file, open for one call.
struct UsageFile {
    VzFile handle = VZ_INVALID_FILE;
    UsageFile() = default;
    ~UsageFile()
    {
        if (handle != VZ_INVALID_FILE)
            (void)vz_close_file(handle);
    }
    UsageFile(const UsageFile&) = delete;
    UsageFile& operator=(const UsageFile&) = delete;
};

int32_t open_file(UsageFile* f)
{
    if (g_path[0] == '\0')
        return -1;
    int32_t rc = vz_open_file(g_path, 0, &f->handle);
    if (rc != 0) {
        f->handle = VZ_INVALID_FILE;
        KV_TRACE(TRACE_MANAGER, "usage file %s not opened: %s (%d)", g_path, status_name(rc), rc);
    }
    return rc;
}

int32_t write_all(VzFile file, const void* data, size_t n, uint64_t offset)
{
    size_t count = 0;
    int32_t rc = vz_pwrite_file(file, data, n, offset, &count);
    if (rc == 0 && count != n)
        rc = BUFFER_OVERFLOW;
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "usage file %s: %llu bytes at %llu not written: %s (%d)", g_path,
                 static_cast<unsigned long long>(n),
                 static_cast<unsigned long long>(offset), status_name(rc), rc);
    return rc;
}

int32_t write_offset(VzFile file, uint64_t offset)
{
    uint8_t bytes[STATS_HEAD_SIZE];
    FieldWriter w(bytes, sizeof bytes);
    w.u64(offset);
    return write_all(file, bytes, sizeof bytes, 0);
}

int32_t read_offset(VzFile file, uint64_t* offset)
{
    uint8_t bytes[STATS_HEAD_SIZE] = {};
    size_t count = 0;
    int32_t rc = vz_pread_file(file, bytes, sizeof bytes, 0, &count);
    if (rc == 0 && count != sizeof bytes)
        rc = -1;
    FieldReader r(bytes, sizeof bytes);
    *offset = r.u64();
    return rc;
}

// Cuts the file back to its head with the read offset 8. In place: the records go first, so a
// kill between the two steps leaves an offset past the end, which the next send resets again
// (every record had been sent or could not be read).
int32_t reset_file(VzFile file)
{
    int32_t rc = vz_truncate_file(file, 0);
    if (rc == 0)
        rc = write_offset(file, STATS_HEAD_SIZE);
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "usage file %s not reset: %s (%d)", g_path, status_name(rc), rc);
    return rc;
}

// The common head of both packets: u32 1, sequence, length of the rest, command, the version
// text, u32 16 and the peer id. Under the lock.
void packet_head(FieldWriter* w, uint32_t total, uint32_t command, const uint8_t* peer_id)
{
    uint32_t v = static_cast<uint32_t>(strnlen(g_version, STATS_VERSION_MAX));
    w->u32(kVersion);
    w->u32(g_sequence++);
    w->u32(total - kHeadBytes);
    w->u32(command);
    w->u32(v);
    w->bytes(g_version, v);
    w->u32(STATS_PEER_ID_SIZE);
    w->bytes(peer_id, STATS_PEER_ID_SIZE);
}

// The report POST header of the usage channel, then the packet, in one engine-pool block queued
// on the channel (which owns it from then on). A refusal of the channel is traced.
int32_t queue_packet(const uint8_t* packet, uint32_t length, uint16_t command, uint32_t sequence)
{
    int32_t channel = reporter_get_emb_channel();
    char header[kPostRoom];
    uint32_t header_length = sizeof header;
    int32_t rc = reporter_post_header(header, &header_length, length, channel);
    if (rc != 0)
        return rc;
    void* block = nullptr;
    if ((rc = pool_alloc(header_length + length, &block)) != 0)
        return rc;
    std::memcpy(block, header, header_length);
    std::memcpy(static_cast<uint8_t*>(block) + header_length, packet, length);
    rc = reporter_enqueue(channel, command, static_cast<uint8_t*>(block), header_length + length, nullptr, sequence);
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "usage report %u (command %u) not queued: %s (%d)", sequence, command,
                 status_name(rc), rc);
    return rc;
}

// The file open with its size and read offset; a file shorter than its head reads as offset 8
// with a size of 0, which the caller resets.
int32_t open_with_offset(UsageFile* f, uint64_t* size, uint64_t* offset)
{
    int32_t rc = open_file(f);
    if (rc == 0)
        rc = vz_get_file_size(f->handle, size);
    if (rc != 0)
        return rc;
    *offset = STATS_HEAD_SIZE;
    if (*size < STATS_HEAD_SIZE)
        return 0;
    return read_offset(f->handle, offset);
}

}  // namespace

void stats_set_version(const char* text, size_t length)
{
    Held held;
    std::memset(g_version, 0, sizeof g_version);
    if (text != nullptr)
        std::memcpy(g_version, text, strnlen(text, length < STATS_VERSION_MAX ? length : STATS_VERSION_MAX));
}

int32_t stats_init(const char* folder, size_t length)
{
    if (folder == nullptr || length == 0 || length > STATS_FOLDER_MAX)
        return -1;
    size_t n = strnlen(folder, length);
    {
        Held held;
        std::memset(g_path, 0, sizeof g_path);
        std::memcpy(g_path, folder, n);
        if (n == 0 || (folder[n - 1] != '\\' && folder[n - 1] != '/'))
            g_path[n++] = '\\';
        std::memcpy(g_path + n, STATS_FILE_NAME, sizeof STATS_FILE_NAME);
        if (int32_t owned = own_files_add(g_path); owned != 0)
            KV_TRACE(TRACE_MANAGER, "%s: not kept from downloads' names: %s", g_path, status_name(owned));
    }
    int32_t first = 0;
    char path[VZ_PATH_SIZE];
    if (stats_get_file_path(path, sizeof path) == 0 && !vz_check_file_exist(path))
        first = stats_record_event(STATS_KIND_MANAGER, STATS_MANAGER_FIRST_RUN, nullptr, 0);
    int32_t rc = stats_record_event(STATS_KIND_MANAGER, STATS_MANAGER_START, nullptr, 0);
    return first != 0 ? first : rc;
}

int32_t stats_uninit()
{
    return stats_record_event(STATS_KIND_MANAGER, STATS_MANAGER_STOP, nullptr, 0);
}

int32_t stats_record_event(uint32_t kind, uint32_t event, const void* extra, uint32_t extra_length)
{
    Held held;
    uint32_t x = extra != nullptr ? extra_length : 0;
    uint32_t v = static_cast<uint32_t>(strnlen(g_version, STATS_VERSION_MAX));
    uint32_t total = STATS_EVENT_FIXED + v;
    if (x > STATS_RECORD_MAX - total)
        return INVALID_ARGUMENT;
    total += x;
    if (g_path[0] == '\0')
        return -1;
    uint32_t now = 0;
    (void)vz_get_time(&now);  // 0 when the clock cannot be read
    const uint8_t no_peer_id[STATS_PEER_ID_SIZE] = {};
    uint8_t packet[STATS_RECORD_MAX];
    FieldWriter w(packet, sizeof packet);
    packet_head(&w, total, STATS_CMD_EVENT, no_peer_id);
    w.u32(now);
    w.u32(event);
    w.u32(kind);
    w.u32(x);
    if (x != 0)
        w.bytes(extra, x);
    UsageFile f;
    uint64_t size = 0;
    int32_t rc = open_file(&f);
    if (rc == 0)
        rc = vz_get_file_size(f.handle, &size);
    if (rc != 0)
        return rc;
    if (size >= STATS_FILE_LIMIT) {
        KV_TRACE(TRACE_MANAGER, "usage file %s full (%llu bytes): event %u of kind %u not recorded", g_path,
                 static_cast<unsigned long long>(size), event, kind);
        return STATS_FILE_FULL;
    }
    if (size < STATS_HEAD_SIZE) {
        if ((rc = reset_file(f.handle)) != 0)
            return rc;
        size = STATS_HEAD_SIZE;
    }
    return write_all(f.handle, packet, w.written(), size);
}

int32_t stats_get_file_path(char* buffer, size_t size)
{
    if (buffer == nullptr)
        return -1;
    Held held;
    size_t n = strnlen(g_path, sizeof g_path);
    if (n == 0 || n >= size)
        return -1;
    std::memcpy(buffer, g_path, n + 1);
    return 0;
}

int32_t stats_read_record(const uint8_t* peer_id, size_t peer_id_length, int32_t file, uint64_t file_size,
                          uint64_t offset, uint8_t* out, uint32_t* length, uint32_t* command, uint32_t* sequence)
{
    *length = *command = *sequence = 0;
    if (offset == file_size)
        return 0;
    if (offset > file_size || file_size - offset < kShortestRead)
        return -1;
    size_t count = 0;
    int32_t rc = vz_pread_file(file, out, kHeadBytes, offset, &count);
    if (rc != 0)
        return rc;
    if (count != kHeadBytes)
        return -1;
    FieldReader head(out, kHeadBytes);
    (void)head.u32();
    uint32_t seq = head.u32();
    uint64_t total = static_cast<uint64_t>(head.u32()) + kHeadBytes;
    // Its command word must be there, and the record must fit both the file and the buffer.
    if (total > file_size - offset || total > STATS_RECORD_MAX || total < kHeadBytes + 4)
        return -2;
    uint32_t rest = static_cast<uint32_t>(total) - kHeadBytes;
    if ((rc = vz_pread_file(file, out + kHeadBytes, rest, offset + kHeadBytes, &count)) != 0)
        return rc;
    if (count != rest)
        return -1;
    FieldReader r(out + kHeadBytes, rest);
    uint32_t cmd = r.u32();
    if (cmd == STATS_CMD_EVENT) {
        // The version text is passed over; the stored peer id (zeros) becomes the current one.
        uint32_t v = r.u32();
        if (v > r.left() || peer_id == nullptr || peer_id_length < STATS_PEER_ID_SIZE)
            return -2;
        (void)r.skip(v);
        uint8_t* at = const_cast<uint8_t*>(r.cursor);
        if (r.left() < 4 + STATS_PEER_ID_SIZE)
            return -2;
        FieldWriter w(at, 4 + STATS_PEER_ID_SIZE);
        w.u32(STATS_PEER_ID_SIZE);
        w.bytes(peer_id, STATS_PEER_ID_SIZE);
    }
    *length = static_cast<uint32_t>(total);
    *command = cmd;
    *sequence = seq;
    return 0;
}

int32_t stats_queue_online_report()
{
    uint8_t peer_id[STATS_PEER_ID_SIZE];
    int32_t rc = peer_id_get(peer_id, sizeof peer_id);
    if (rc != 0)
        return rc;
    uint32_t now = 0;
    (void)vz_get_time(&now);
    uint8_t packet[STATS_ONLINE_FIXED + STATS_VERSION_MAX];
    uint32_t sequence = 0;
    uint32_t length = 0;
    {
        Held held;
        uint32_t v = static_cast<uint32_t>(strnlen(g_version, STATS_VERSION_MAX));
        sequence = g_sequence;
        FieldWriter w(packet, sizeof packet);
        packet_head(&w, STATS_ONLINE_FIXED + v, STATS_CMD_ONLINE, peer_id);
        w.u32(now);
        w.address(vz_get_local_ip());
        w.u32(netconn_get_net_type());
        w.u64(0);
        w.u64(0);
        length = w.written();
    }
    rc = queue_packet(packet, length, STATS_CMD_ONLINE, sequence);
    return rc == OUT_OF_MEMORY ? rc : 0;  // a refusal of the channel is not the caller's concern
}

namespace {

// The record at the read offset of the open file.
struct Waiting {
    uint64_t size = 0;
    uint64_t offset = 0;
    uint8_t record[STATS_RECORD_MAX];
    uint32_t length = 0;    // 0: nothing waits
    uint32_t command = 0;
    uint32_t sequence = 0;
};

// Opens the file and reads the record at its read offset, the device's peer id put in. 0 (with
// or without a record), the peer id's or the file's error (*opened false then), or the reading's
// (-1 as well for a file shorter than its head).
int32_t read_waiting(UsageFile* f, Waiting* w, bool* opened)
{
    *opened = false;
    uint8_t peer_id[STATS_PEER_ID_SIZE];
    int32_t rc = peer_id_get(peer_id, sizeof peer_id);
    if (rc != 0 || (rc = open_with_offset(f, &w->size, &w->offset)) != 0)
        return rc;
    *opened = true;
    if (w->size < STATS_HEAD_SIZE)
        return -1;
    return stats_read_record(peer_id, sizeof peer_id, f->handle, w->size, w->offset, w->record, &w->length,
                             &w->command, &w->sequence);
}

}  // namespace

int32_t stats_queue_next_record()
{
    Held held;
    UsageFile f;
    Waiting w;
    bool opened = false;
    int32_t rc = read_waiting(&f, &w, &opened);
    if (!opened)
        return rc;
    if (rc == 0 && w.length != 0 && w.command != STATS_CMD_EVENT)
        rc = -2;  // only event records are stored: an acknowledgement of anything else never comes
    if (rc == 0 && w.length != 0)
        return queue_packet(w.record, w.length, REPORT_CMD_USAGE_RECORD, w.sequence);
    if (rc == 0 && w.offset == STATS_HEAD_SIZE)
        return 0;  // nothing waits
    if (rc != 0 && w.size >= STATS_HEAD_SIZE)
        KV_TRACE(TRACE_MANAGER, "usage file %s: the record at %llu of %llu bytes cannot be read (%d): the file is reset",
                 g_path, static_cast<unsigned long long>(w.offset), static_cast<unsigned long long>(w.size), rc);
    return reset_file(f.handle);
}

int32_t stats_advance_record()
{
    {
        Held held;
        UsageFile f;
        Waiting w;
        bool opened = false;
        int32_t rc = read_waiting(&f, &w, &opened);
        if (rc != 0)
            return rc;
        uint64_t next = w.offset + w.length;
        rc = next >= w.size ? reset_file(f.handle) : write_offset(f.handle, next);
        if (rc != 0)
            return rc;
    }
    return stats_queue_next_record();
}
