// What the engine tells others about itself and the device: its version, the fixed identity
// values carried in hub queries, reports and the peer handshake, the operating-system text of
// HTTP requests, the screen size, the IMEI with the peer id made from it, and the tick clock.
// Everything is read from the simulated device, so tests steer it there.
#pragma once

#include <cstddef>
#include <cstdint>

// The engine's version text.
inline constexpr char VZ_VERSION[] = "1.4.0.0";
// Fixed for the build; fakes of the hub, statistics and peer servers use the same values.
// Flag word of hub queries and statistics reports.
inline constexpr uint32_t VZ_REPORT_FLAG = 0x00000104u;
// 8-digit id text of hub queries and statistics reports.
inline constexpr char VZ_ID_STRING[] = "10400001";
// Number carried in the peer handshake record.
inline constexpr uint32_t VZ_HANDSHAKE_VALUE = 0x00010400u;
// Size of the operating-system text buffer, terminator included.
inline constexpr size_t VZ_OS_STRING_SIZE = 64;
// Size of a peer id.
inline constexpr size_t PEER_ID_SIZE = 16;

// Copies the version text, at most size bytes (the terminator only when it fits); 0, or
// INVALID_ARGUMENT for a null buffer.
[[nodiscard]] int32_t vz_get_version(char* buffer, size_t size);
uint32_t vz_get_report_flag();
uint32_t vz_get_handshake_value();
// Copies the id text as vz_get_version does.
[[nodiscard]] int32_t vz_get_id_string(char* buffer, size_t size);
// Clears 64 bytes and copies the operating-system text ("windows_mobile_5.2" with the default
// version); -1 for a null buffer or a size under 64.
[[nodiscard]] int32_t vz_get_os_string(char* buffer, size_t size);
// Screen width and height in pixels; a null output is skipped; 0.
void vz_get_screen_size(int32_t* width, int32_t* height);
// The IMEI text (at most 15 characters), or null when the device has none. The text stays valid.
const char* vz_get_imei();
// -1 when size is under 16; otherwise clears size bytes and, when there is an IMEI, stores its
// first 15 bytes (zeros where it is shorter) and 'V' as the 16th byte; 0 (also without an IMEI,
// which leaves 16 zero bytes).
[[nodiscard]] int32_t peer_id_get(uint8_t* buffer, size_t size);
// Millisecond tick count (wraps after about 49.7 days); 0.
void vz_get_tick_count(uint32_t* ms);
