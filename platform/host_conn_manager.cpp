#include "platform/host_conn_manager.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace {

// The one connection there is; its handle.
constexpr uintptr_t kHandle = 1;
// What the detailed status holds: no entry.
constexpr uint32_t kEmptyStatusSize = CM_STATUS_HEAD;

bool host_wait_api_ready(uint32_t)
{
    return true;
}

int32_t host_enum_destination(int32_t index, CmDestination* out)
{
    if (index != 0 || out == nullptr)
        return CM_E_FAIL;
    std::memset(out, 0, sizeof *out);
    out->guid = CONN_DEST_HOST;
    std::memcpy(out->description, HOST_DESTINATION_NAME, std::strlen(HOST_DESTINATION_NAME));
    return CM_OK;
}

int32_t host_map_url(const char* url, ConnGuid* guid, int32_t* index)
{
    if (url == nullptr || guid == nullptr || index == nullptr)
        return CM_E_INVALIDARG;
    *guid = CONN_DEST_HOST;
    *index = 0;
    return CM_OK;
}

int32_t host_establish(const CmConnRequest* request, uintptr_t* handle)
{
    if (request == nullptr || handle == nullptr || request->size != sizeof *request ||
        !conn_guid_equal(request->destination, CONN_DEST_HOST))
        return CM_E_INVALIDARG;
    *handle = kHandle;
    return CM_OK;
}

int32_t host_connection_status(uintptr_t handle, uint32_t* status)
{
    if (handle != kHandle || status == nullptr)
        return CM_E_INVALIDARG;
    *status = host_interface_addresses(nullptr, 0, true) > 0 ? CM_STATUS_CONNECTED : CM_STATUS_DISCONNECTED;
    return CM_OK;
}

int32_t host_release(uintptr_t handle, uint32_t)
{
    return handle == kHandle ? CM_OK : CM_E_INVALIDARG;
}

int32_t host_query_detailed_status(void* buffer, uint32_t* size)
{
    if (size == nullptr)
        return CM_E_INVALIDARG;
    if (buffer == nullptr || *size < kEmptyStatusSize) {
        *size = kEmptyStatusSize;
        return CM_E_INSUFFICIENT_BUFFER;
    }
    std::memset(buffer, 0, kEmptyStatusSize);
    *size = kEmptyStatusSize;
    return CM_OK;
}

int32_t host_process_config(const char*, char* reply, size_t reply_size)
{
    if (reply != nullptr && reply_size > 0)
        reply[0] = '\0';
    return CM_E_FAIL;  // no connection entries to ask about
}

int32_t host_addresses(uint32_t* addresses, uint32_t capacity, uint32_t* count)
{
    if (count == nullptr)
        return CM_E_INVALIDARG;
    uint32_t found = host_interface_addresses(addresses, capacity, false);
    *count = found < capacity ? found : capacity;
    return found > 0 ? CM_OK : CM_E_FAIL;
}

void host_socket_startup() {}

uint32_t host_own_net_type(uint32_t forced)
{
    constexpr uint32_t kOtherConnection = 0x80000;  // neither an operator's access point nor unknown
    return forced != 0 ? forced : kOtherConnection;
}

}  // namespace

uint32_t host_interface_addresses(uint32_t* out, uint32_t capacity, bool running_only)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    uint32_t found = 0;
    const unsigned wanted = IFF_UP | (running_only ? IFF_RUNNING : 0);
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        if ((i->ifa_flags & wanted) != wanted || (i->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        uint32_t addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if (addr == 0)
            continue;
        if (out != nullptr && found < capacity)
            out[found] = addr;
        ++found;
    }
    freeifaddrs(list);
    return found;
}

const ConnManagerOps kHostConnManager = {
    "host",                       // name
    host_wait_api_ready,          // wait_api_ready: always ready
    host_enum_destination,        // enum_destination: the host network at index 0
    host_map_url,                 // map_url: every URL to the host network
    host_establish,               // establish: at once
    host_connection_status,       // connection_status: connected while an interface is up
    host_release,                 // release
    host_query_detailed_status,   // query_detailed_status: no entry
    host_process_config,          // process_config: nothing to ask about
    host_addresses,               // host_addresses: the interfaces' addresses
    host_socket_startup,          // socket_startup: nothing to start
    host_own_net_type,            // own_net_type: the forced type, else other connection
};
