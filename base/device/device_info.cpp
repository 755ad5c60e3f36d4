/*
 * Hands out fixed build constants as text or numbers and passes on facts read from the simulated
 * device. Callers own the buffers that are filled; the version and id texts share copy_text, while
 * the peer id is built on the IMEI call.
 */
#include "base/device/device_info.h"

#include <cstring>

#include "base/status.h"
#include "base/text/format.h"
#include "base/text/string.h"
#include "platform/sim_device.h"

namespace {

// At most size bytes, the terminator only when it fits.
int32_t copy_text(const char* text, char* buffer, size_t size)
{
    if (!buffer)
        return INVALID_ARGUMENT;
    string_ncpy(buffer, text, size);
    return 0;
}

}  // namespace

int32_t vz_get_version(char* buffer, size_t size)
{
    return copy_text(VZ_VERSION, buffer, size);
}

uint32_t vz_get_report_flag()
{
    return VZ_REPORT_FLAG;
}

uint32_t vz_get_handshake_value()
{
    return VZ_HANDSHAKE_VALUE;
}

int32_t vz_get_id_string(char* buffer, size_t size)
{
    return copy_text(VZ_ID_STRING, buffer, size);
}

int32_t vz_get_os_string(char* buffer, size_t size)
{
    if (!buffer || size < VZ_OS_STRING_SIZE)
        return -1;
    int32_t major = 0;
    int32_t minor = 0;
    sim_os_version(&major, &minor);
    // Clears just the 64 bytes checked for above, even when size is larger, unlike peer_id_get,
    // which clears the whole buffer.
    memset(buffer, 0, VZ_OS_STRING_SIZE);
    string_format(buffer, VZ_OS_STRING_SIZE, "%s_%d.%d", "windows_mobile", static_cast<int>(major), static_cast<int>(minor));
    return VZ_OK;
}

void vz_get_screen_size(int32_t* width, int32_t* height)
{
    sim_screen_size(width, height);
}

const char* vz_get_imei()
{
    return sim_imei();
}

int32_t peer_id_get(uint8_t* buffer, size_t size)
{
    if (!buffer || size < PEER_ID_SIZE)
        return -1;
    memset(buffer, 0, size);
    const char* imei = vz_get_imei();
    if (imei) {
        // The length is capped at 15 and excludes the terminator: a 10-character IMEI fills bytes
        // 0 to 9, and 10 to 14 stay zero.
        memcpy(buffer, imei, strnlen(imei, PEER_ID_SIZE - 1));
        buffer[PEER_ID_SIZE - 1] = 'V';
    }
    return VZ_OK;
}

void vz_get_tick_count(uint32_t* ms)
{
    if (ms)
        *ms = sim_clock_tick_ms();
}
