#include "base/loop/file_ops.h"

#include "base/file/file.h"
#include "base/loop/device_ops.h"
#include "platform/vz_errno.h"

namespace {

constexpr uint64_t kMaxGrowth = 4ull << 40;  // 4 TiB: beyond what the free-space figure can tell
constexpr uint64_t kReserveKb = 500;         // growth must leave this much free

VzFile file_of(const DeviceRequest* r)
{
    return static_cast<VzFile>(r->handle);
}

// Closes the request's file and marks it closed; returns rc.
int32_t close_with(DeviceRequest* r, int32_t rc)
{
    if (file_of(r) != VZ_INVALID_FILE)
        vz_close_file(file_of(r));
    r->handle = VZ_INVALID_FILE;
    return rc;
}

// A failed open: the file is closed, and removed when this open created it; returns rc.
int32_t open_failed(DeviceRequest* r, OpenParams* p, int32_t rc)
{
    (void)close_with(r, rc);
    if (p->created != 0) {
        (void)vz_delete_file(p->path);  // a file that cannot go stays, as an empty or short one
        p->created = 0;
    }
    return rc;
}

// First attempt: opens the file and, with a requested size, checks the space the growth needs.
int32_t open_and_check(DeviceRequest* r, OpenParams* p)
{
    r->handle = VZ_INVALID_FILE;
    VzFile file = VZ_INVALID_FILE;
    bool existed = vz_check_file_exist(p->path);
    int32_t rc = vz_open_file(p->path, static_cast<int32_t>(p->mode), &file);
    if (rc != 0)
        return rc;
    r->handle = file;
    p->created = existed ? 0 : 1;
    if (p->requested == 0)
        return 0;
    rc = vz_get_file_size(file, &p->current);
    if (rc != 0)
        return open_failed(r, p, rc);
    if (p->requested <= p->current)
        return 0;
    uint64_t missing = p->requested - p->current;
    uint32_t free_kb = 0;
    rc = vz_query_free_disk(p->path, &free_kb);
    if (rc != 0)
        return open_failed(r, p, rc);
    if (missing >= kMaxGrowth || missing / 1024 + kReserveKb > free_kb)
        return open_failed(r, p, INSUFFICIENT_DISK_SPACE);
    return 0;
}

// Read or write at offset + done until done = length; a read that finds the end of the file
// first fails with END_OF_FILE.
template <bool Write>
int32_t transfer_at_offset(DeviceRequest* r, int32_t* flag)
{
    auto* p = static_cast<FileDataParams*>(r->params);
    *flag = 1;
    while (p->done < p->length) {
        size_t n = 0;
        uint8_t* at = p->buffer + p->done;
        size_t left = p->length - p->done;
        uint64_t offset = p->offset + p->done;
        int32_t rc = Write ? vz_pwrite_file_unsynced(file_of(r), at, left, offset, &n)
                           : vz_pread_file(file_of(r), at, left, offset, &n);
        if (rc != 0)
            return rc;
        if (n == 0)
            return Write ? int32_t{VZ_WIN_GEN_FAILURE} : int32_t{END_OF_FILE};
        p->done += static_cast<uint32_t>(n);
    }
    return 0;
}

}  // namespace

int32_t device_file_open(DeviceRequest* r, int32_t* flag)
{
    auto* p = static_cast<OpenParams*>(r->params);
    if (*flag != 0) {
        int32_t rc = open_and_check(r, p);
        if (rc != 0)
            return rc;
    }
    *flag = 1;
    if (p->requested == 0 || p->current == p->requested)
        return 0;
    if (p->current > p->requested)
        return close_with(r, FILE_CANNOT_TRUNCATE);
    int32_t rc = vz_enlarge_file(file_of(r), p->requested, &p->current);
    if (rc != 0)
        return open_failed(r, p, rc);
    if (p->current < p->requested) {
        *flag = 0;
        return DEVICE_OP_WAIT;
    }
    // Grown: open it afresh, as an existing file.
    close_with(r, 0);
    VzFile file = VZ_INVALID_FILE;
    rc = vz_open_file(p->path, static_cast<int32_t>(p->mode), &file);
    if (rc != 0)
        return open_failed(r, p, rc);
    r->handle = file;
    return rc;
}

int32_t device_file_read(DeviceRequest* r, int32_t* flag)
{
    return transfer_at_offset<false>(r, flag);
}

int32_t device_file_write(DeviceRequest* r, int32_t* flag)
{
    int32_t rc = transfer_at_offset<true>(r, flag);
    auto* p = static_cast<FileDataParams*>(r->params);
    if (rc == 0 && p->sync != 0)
        rc = vz_flush_file(file_of(r));
    // The bytes are still in the cache from the copy the write just made.
    for (uint32_t i = 0; rc == 0 && i < p->hash_count && i < WRITE_HASHES_MAX; ++i) {
        const WriteHash& h = p->hashes[i];
        if (h.ctx != nullptr && static_cast<uint64_t>(h.from) + h.length <= p->length)
            sha1_update(h.ctx, p->buffer + h.from, h.length);
    }
    return rc;
}

int32_t device_file_close(DeviceRequest* r, int32_t* flag)
{
    *flag = 1;
    return vz_close_file(file_of(r));
}

int32_t device_file_replace(DeviceRequest* r, int32_t* flag)
{
    auto* p = static_cast<ReplaceParams*>(r->params);
    *flag = 1;
    return vz_replace_private_file(p->path, p->data, p->length);
}

void device_file_open_abandon(DeviceRequest* r)
{
    close_with(r, 0);
}
