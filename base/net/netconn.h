// What the engine asks of the download manager: the state of the packet-data connection and the
// online statistics reports. The manager fulfils it by installing its own table; until then (and
// in tests) a stand-in answers, whose values tests steer and whose report calls it counts.
#pragma once

#include <cstddef>
#include <cstdint>

// Connection type words.
constexpr uint32_t NETCONN_TYPE_NONE = 0;            // no connection established
constexpr uint32_t NETCONN_TYPE_CMWAP = 0x10001;
constexpr uint32_t NETCONN_TYPE_UNIWAP = 0x10002;
constexpr uint32_t NETCONN_TYPE_CMNET = 0x20001;
constexpr uint32_t NETCONN_TYPE_CUINET = 0x20002;
constexpr uint32_t NETCONN_TYPE_UNKNOWN = 0x80000;   // the kind was not determined
constexpr uint32_t NETCONN_WAP_BIT = 0x10000;        // HTTP through the WAP gateway, no inbound or UDP
constexpr uint32_t NETCONN_SLOW_BELOW = 0x40000;     // type words below it are slow mobile links

// The manager's services, one slot per call below. Every slot must be filled.
struct NetconnServices {
    uint32_t (*get_net_type)();                           // netconn_get_net_type
    int32_t (*is_connected)();                            // netconn_is_connected
    uint32_t (*lookup_local_ip)();                        // netconn_lookup_local_ip
    int32_t (*get_peer_id)(uint8_t* buffer, size_t size); // stats_get_peer_id
    int32_t (*send_online_report)();                      // stats_send_online_report
    int32_t (*send_next_record)();                        // stats_send_next_record
    int32_t (*on_record_sent)();                          // stats_on_record_sent
};

// Installs the manager's table (kept by pointer); null goes back to the stand-in. Any thread.
void netconn_set_services(const NetconnServices* services);

// Type word of the live connection, 0 while none is established. No side effect; cannot fail.
uint32_t netconn_get_net_type();
// True while the data connection is established and reads connected.
bool netconn_is_connected();
// The device's current IPv4 address (network order), 0 when it cannot be obtained.
uint32_t netconn_lookup_local_ip();
// Copies the 16-byte peer id: 0, or -1 when the buffer is shorter than 16 bytes.
[[nodiscard]] int32_t stats_get_peer_id(uint8_t* buffer, size_t size);
// Queues the online report (command 9103) on the usage-statistics channel.
[[nodiscard]] int32_t stats_send_online_report();
// Queues the next usage record (9101) of the usage-record file.
[[nodiscard]] int32_t stats_send_next_record();
// A 9101 report was acknowledged: advance the read offset and send the next record.
[[nodiscard]] int32_t stats_on_record_sent();

// ---- The stand-in ------------------------------------------------------------------------------
// Connection type NETCONN_TYPE_UNKNOWN, connected, the local address of the host's interfaces
// (the last non-loopback IPv4 address, else 127.0.0.1; never a look-up of the host name), the
// device's peer id (peer_id_get: steered through the simulated device's IMEI), and report calls
// that only count.

void netconn_stand_in_set_net_type(uint32_t type);
void netconn_stand_in_set_connected(int32_t connected);
// 0 goes back to the host's interfaces.
void netconn_stand_in_set_local_ip(uint32_t addr);
// How often each report call reached the stand-in.
struct NetconnReportCounts {
    uint32_t online_reports;
    uint32_t next_records;
    uint32_t records_sent;
};
NetconnReportCounts netconn_stand_in_report_counts();
// Every stand-in value and count back to its default.
void netconn_stand_in_reset();

// The stand-in's table, for a services table that keeps some of its slots.
const NetconnServices* netconn_stand_in();

// The host's local IPv4 address from its interfaces: the last non-loopback IPv4 address that is
// up, else 127.0.0.1 (network order).
uint32_t netconn_interface_ip();
