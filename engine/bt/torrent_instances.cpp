// The two parser instances: the engine's (its mode and window are the engine settings
// bt.encoding_switch_mode and bt.seed_read_max_len; their defaults until the settings store is
// in the build) and the manager's (fixed start values; its mode lives only in the instance).
#include "engine/bt/torrent.h"

namespace {

void engine_load_settings(TorrentParser* parser)
{
    parser->mode = TORRENT_DEFAULT_MODE;
    parser->window_size = TORRENT_DEFAULT_WINDOW;
}

void engine_store_mode(uint32_t) {}

void manager_load_settings(TorrentParser* parser)
{
    parser->mode = TORRENT_DEFAULT_MODE;
    parser->window_size = TORRENT_DEFAULT_WINDOW;
}

void manager_store_mode(uint32_t) {}

}  // namespace

const TorrentParserKind TORRENT_PARSER_ENGINE = {
    "engine",
    engine_load_settings,  // load_settings: the defaults of bt.encoding_switch_mode, bt.seed_read_max_len
    engine_store_mode,     // store_mode: the place to write bt.encoding_switch_mode
};

const TorrentParserKind TORRENT_PARSER_MANAGER = {
    "manager",
    manager_load_settings,  // load_settings: mode 1, window 1024
    manager_store_mode,     // store_mode: nothing beyond the instance
};
