// Seeds read through the file layer.
#include "engine/bt/torrent.h"

#include "base/file/file.h"

namespace {

// The caller, refill, passes its running read count as the offset and turns any nonzero result
// into BT_ERR_SEED_READ_FAILED.
int32_t file_read_at(TorrentReader* r, uint64_t offset, uint8_t* buffer, size_t n, size_t* count)
{
    *count = 0;
    int32_t rc = vz_seek_file(r->file, offset);
    if (rc == 0)
        rc = vz_read_file(r->file, buffer, n, count);
    return rc;
}

void file_close(TorrentReader* r)
{
    if (r->file != VZ_INVALID_FILE)
        vz_close_file(r->file);
    // Resetting the handle makes a second close do nothing.
    r->file = VZ_INVALID_FILE;
}

const TorrentSource kFileSource = {
    file_read_at,  // read_at: seek to the offset, then read
    file_close,    // close: closes the handle
};

}  // namespace

int32_t torrent_reader_open_file(TorrentReader* reader, const char* path)
{
    if (path == nullptr || vz_check_file_exist(path) == 0)
        return BT_ERR_SEED_FILE_NOT_EXIST;
    VzFile file = VZ_INVALID_FILE;
    int32_t rc = vz_open_file(path, 0, &file);
    if (rc != 0)
        return rc;
    uint64_t size = 0;
    rc = vz_get_file_size(file, &size);
    if (rc == 0 && size == 0)
        rc = BT_ERR_INVALID_SEED;
    // The largest size accepted is 4294967295; one byte more would become 0 in the 32-bit
    // seed_size below.
    if (rc == 0 && size > 0xFFFFFFFFu)
        rc = BT_ERR_SEED_FILE_TOO_LARGE;
    // The reader has no source yet, so torrent_reader_destroy would not close this handle; it must
    // be closed here.
    if (rc != 0) {
        vz_close_file(file);
        return rc;
    }
    // The reader changes only after every check has passed, so a failed open leaves it as it was.
    reader->file = file;
    reader->seed_size = static_cast<uint32_t>(size);
    reader->source = &kFileSource;
    return 0;
}
