/*
 * Forwards media calls through one shared table of function pointers, checking the table, the
 * entry and the player before each forwarded call, so a partly filled table is allowed; only
 * creation has no player to check.
 */
#include "toolkit/host/media_port.h"

#include <cmath>

namespace {

const MediaOps* g_ops = nullptr;

// A player's time as whole microseconds; -1 for what is not a time (NaN, out of range).
int64_t microseconds(double value)
{
    // Tested before the cast, since converting NaN or a value beyond int64_t's range is undefined;
    // 9.2e18 lies just inside that range (about 9.223e18).
    if (!std::isfinite(value) || value <= -9.2e18 || value >= 9.2e18)
        return -1;
    return int64_t(value);
}

}  // namespace

void ui_media_set_ops(const MediaOps* ops)
{
    // Existing players are not tracked: later calls hand them to whichever table is installed
    // then.
    g_ops = ops;
}

void* ui_media_create(void* user, MediaEndCallback end)
{
    return g_ops && g_ops->create ? g_ops->create(user, end) : nullptr;
}

void ui_media_destroy(void* player)
{
    if (g_ops && g_ops->destroy && player)
        g_ops->destroy(player);
}

int32_t ui_media_open(void* player, const char* path)
{
    return g_ops && g_ops->open && player ? g_ops->open(player, path) : -1;
}

int32_t ui_media_pause(void* player)
{
    return g_ops && g_ops->pause && player ? g_ops->pause(player) : -1;
}

int32_t ui_media_resume(void* player)
{
    return g_ops && g_ops->resume && player ? g_ops->resume(player) : -1;
}

int32_t ui_media_stop(void* player)
{
    return g_ops && g_ops->stop && player ? g_ops->stop(player) : -1;
}

int32_t ui_media_volume_up(void* player)
{
    return g_ops && g_ops->volume_up && player ? g_ops->volume_up(player) : -1;
}

int32_t ui_media_volume_down(void* player)
{
    return g_ops && g_ops->volume_down && player ? g_ops->volume_down(player) : -1;
}

int32_t ui_media_get_volume(void* player)
{
    return g_ops && g_ops->get_volume && player ? g_ops->get_volume(player) : -1;
}

void ui_media_report_volume(void* player, MediaVolumeCallback callback)
{
    // A null callback drops the request too, so the operation never receives one.
    if (g_ops && g_ops->report_volume && player && callback)
        g_ops->report_volume(player, callback);
}

int64_t ui_media_get_position(void* player)
{
    return g_ops && g_ops->position && player ? microseconds(g_ops->position(player)) : -1;
}

int64_t ui_media_get_duration(void* player)
{
    // 1500.9 becomes 1500; a NaN duration gives -1, the same answer as having no player.
    return g_ops && g_ops->duration && player ? microseconds(g_ops->duration(player)) : -1;
}
