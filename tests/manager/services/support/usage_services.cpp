#include "tests/manager/services/support/usage_services.h"

#include "manager/services/usage_stats.h"

namespace {

uint32_t stand_in_net_type()
{
    return netconn_stand_in()->get_net_type();
}

int32_t connected()
{
    return 1;
}

uint32_t stand_in_local_ip()
{
    return netconn_stand_in()->lookup_local_ip();
}

int32_t stand_in_peer_id(uint8_t* buffer, size_t size)
{
    return netconn_stand_in()->get_peer_id(buffer, size);
}

const NetconnServices kUsageServices = {
    stand_in_net_type,          // get_net_type: the stand-in's
    connected,                  // is_connected: always
    stand_in_local_ip,          // lookup_local_ip: the stand-in's
    stand_in_peer_id,           // get_peer_id: the device's
    stats_queue_online_report,  // send_online_report: the usage records' online report
    stats_queue_next_record,    // send_next_record: the record at the read offset
    stats_advance_record,       // on_record_sent: past the acknowledged record, then the next
};

}  // namespace

const NetconnServices* usage_services_connected()
{
    return &kUsageServices;
}
