/*
 * Sends the connection and statistics calls through one atomic table pointer, which starts at a
 * built-in table and can be swapped at run time. Each call loads the pointer afresh and jumps
 * through its slot, so a swap takes effect from the next call. The built-in slots answer from
 * atomics that the setters change and the reset restores, and they count reports instead of
 * sending them.
 */
#include "base/net/netconn.h"

#include "base/device/device_info.h"
#include "platform/host_conn_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>

namespace {

std::atomic<uint32_t> g_net_type{NETCONN_TYPE_UNKNOWN};
std::atomic<int32_t> g_connected{1};
std::atomic<uint32_t> g_local_ip{0};
std::atomic<uint32_t> g_online_reports{0};
std::atomic<uint32_t> g_next_records{0};
std::atomic<uint32_t> g_records_sent{0};

uint32_t stand_in_net_type()
{
    return g_net_type.load(std::memory_order_acquire);
}

int32_t stand_in_is_connected()
{
    return g_connected.load(std::memory_order_acquire);
}

uint32_t stand_in_local_ip()
{
    uint32_t ip = g_local_ip.load(std::memory_order_acquire);
    return ip != 0 ? ip : netconn_interface_ip();
}

int32_t stand_in_peer_id(uint8_t* buffer, size_t size)
{
    // A larger buffer is accepted, but peer_id_get is told of PEER_ID_SIZE bytes only.
    if (buffer == nullptr || size < PEER_ID_SIZE)
        return -1;
    return peer_id_get(buffer, PEER_ID_SIZE);
}

int32_t count_call(std::atomic<uint32_t>& counter)
{
    counter.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

int32_t stand_in_online_report()
{
    return count_call(g_online_reports);
}

int32_t stand_in_next_record()
{
    return count_call(g_next_records);
}

int32_t stand_in_record_sent()
{
    return count_call(g_records_sent);
}

// The entries are positional and must follow the slot order of NetconnServices. Several slots
// share a signature, so swapping two of them would still compile.
const NetconnServices kStandIn = {
    stand_in_net_type,       // get_net_type
    stand_in_is_connected,   // is_connected
    stand_in_local_ip,       // lookup_local_ip
    stand_in_peer_id,        // get_peer_id
    stand_in_online_report,  // send_online_report
    stand_in_next_record,    // send_next_record
    stand_in_record_sent,    // on_record_sent
};

std::atomic<const NetconnServices*> g_services{&kStandIn};

const NetconnServices* services()
{
    return g_services.load(std::memory_order_acquire);
}

}  // namespace

void netconn_set_services(const NetconnServices* table)
{
    // The release store pairs with the acquire load in services(): a thread that sees the new
    // pointer also sees the table contents written before it. The table must stay alive as long as
    // calls can reach it.
    g_services.store(table != nullptr ? table : &kStandIn, std::memory_order_release);
}

uint32_t netconn_get_net_type()
{
    return services()->get_net_type();
}

bool netconn_is_connected()
{
    return services()->is_connected();
}

uint32_t netconn_lookup_local_ip()
{
    return services()->lookup_local_ip();
}

int32_t stats_get_peer_id(uint8_t* buffer, size_t size)
{
    return services()->get_peer_id(buffer, size);
}

int32_t stats_send_online_report()
{
    return services()->send_online_report();
}

int32_t stats_send_next_record()
{
    return services()->send_next_record();
}

int32_t stats_on_record_sent()
{
    return services()->on_record_sent();
}

void netconn_stand_in_set_net_type(uint32_t type)
{
    g_net_type.store(type, std::memory_order_release);
}

void netconn_stand_in_set_connected(int32_t connected)
{
    g_connected.store(connected != 0 ? 1 : 0, std::memory_order_release);
}

void netconn_stand_in_set_local_ip(uint32_t addr)
{
    g_local_ip.store(addr, std::memory_order_release);
}

NetconnReportCounts netconn_stand_in_report_counts()
{
    // These are three separate loads, so a report arriving between them may show in one count
    // while another is already read.
    return NetconnReportCounts{g_online_reports.load(std::memory_order_acquire),
                               g_next_records.load(std::memory_order_acquire),
                               g_records_sent.load(std::memory_order_acquire)};
}

void netconn_stand_in_reset()
{
    // Only the built-in table's values are restored; a table installed through
    // netconn_set_services stays in place.
    g_net_type.store(NETCONN_TYPE_UNKNOWN, std::memory_order_release);
    g_connected.store(1, std::memory_order_release);
    g_local_ip.store(0, std::memory_order_release);
    g_online_reports.store(0, std::memory_order_release);
    g_next_records.store(0, std::memory_order_release);
    g_records_sent.store(0, std::memory_order_release);
}

uint32_t netconn_interface_ip()
{
    // The last address the interfaces list, as the phone took the last one its name resolved to.
    constexpr uint32_t kCapacity = 64;
    uint32_t addresses[kCapacity];
    uint32_t found = host_interface_addresses(addresses, kCapacity, false);
    if (found == 0)
        return htonl(INADDR_LOOPBACK);
    // The count is clamped before it is used as an index: 3 addresses read entry 2, and a count of
    // 70 would read entry 63, the last one the array has.
    return addresses[(found < kCapacity ? found : kCapacity) - 1];
}

const NetconnServices* netconn_stand_in()
{
    return &kStandIn;
}
