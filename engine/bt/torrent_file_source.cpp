// Seeds read through the file layer.
#include "engine/bt/torrent.h"

int32_t torrent_reader_open_file(TorrentReader*, const char*)
{
    return BT_ERR_SEED_FILE_NOT_EXIST;
}
