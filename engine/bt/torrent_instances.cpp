// The two parser instances: the engine's (its mode and window are the engine settings
// bt.encoding_switch_mode and bt.seed_read_max_len) and the manager's (fixed start values; its
// mode lives only in the instance).
#include "engine/bt/torrent.h"

#include "base/settings/settings.h"

namespace {

void engine_load_settings(TorrentParser* parser)
{
    int32_t mode = static_cast<int32_t>(TORRENT_DEFAULT_MODE);
    int32_t window = static_cast<int32_t>(TORRENT_DEFAULT_WINDOW);
    // A key that cannot be read leaves its default.
    (void)settings_get_int("bt.encoding_switch_mode", &mode);
    (void)settings_get_int("bt.seed_read_max_len", &window);
    parser->mode = static_cast<uint32_t>(mode);
    // A negative setting reads as 0, which a pass refuses as a window below the minimum.
    parser->window_size = window < 0 ? 0u : static_cast<uint32_t>(window);
}

void engine_store_mode(uint32_t mode)
{
    // The parser uses the mode at once; a mode the store refuses is only forgotten at the next load.
    (void)settings_set_int("bt.encoding_switch_mode", static_cast<int32_t>(mode));
}

void manager_load_settings(TorrentParser* parser)
{
    parser->mode = TORRENT_DEFAULT_MODE;
    parser->window_size = TORRENT_DEFAULT_WINDOW;
}

void manager_store_mode(uint32_t) {}

}  // namespace

const TorrentParserKind TORRENT_PARSER_ENGINE = {
    "engine",
    engine_load_settings,  // load_settings: bt.encoding_switch_mode (1), bt.seed_read_max_len (1024)
    engine_store_mode,     // store_mode: writes bt.encoding_switch_mode
};

const TorrentParserKind TORRENT_PARSER_MANAGER = {
    "manager",
    manager_load_settings,  // load_settings: mode 1, window 1024
    manager_store_mode,     // store_mode: nothing beyond the instance
};
