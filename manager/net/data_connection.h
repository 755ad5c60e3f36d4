// The packet-data connection: the thin layer over the connection manager (platform/conn_manager.h)
// through which the manager opens the data connection when something needs it, polls its status
// from the manager's 1000 ms pass, reports the outcome through a callback and classifies the live
// connection by its access point (its net type, which decides whether HTTP goes through the
// operator's WAP gateway).
//
// Prefix dconn_ (the engine's view of a connection, base/net/netconn.h, is netconn_); codes in
// manager/net/dconn_status.h.
//
// Life cycle: dconn_start (the manager's start) installs the module's services in the engine's
// table (base/net/netconn.h: netconn_get_net_type, netconn_is_connected, netconn_lookup_local_ip,
// and the usage records' calls of manager/services/usage_stats.h) -> dconn_connect -> dconn_poll
// on each pass until the connection is up or has failed -> dconn_disconnect -> dconn_stop (the
// manager's stop) releases the connection and puts the stand-in back.
//
// States: 0 idle -> 1 connecting (an attempt was started) -> 2 connected when a poll sees the
// connected status; back to 0 on a failure status, a failed status query, 20 unexpected statuses
// in a row (the 21st gives up) or dconn_disconnect. A status of "waiting" keeps waiting for ever.
//
// Net types (NETCONN_TYPE_*): by the access-point name of the live cellular connection (CMNET,
// CMWAP, CUINET, UNIWAP; another name counts as CMNET), else by its destination (the Internet
// destination CMNET, the WAP destination CMWAP, another 0x80000); then an operator's private
// address (10.x) turns 0 and 0x80000 into CMNET, and without one every type but 0 becomes 0x80000.
// A connection manager with a type of its own (the host backend) gives that type instead.
//
// Threads: everything runs on the manager thread, except the installed services, which the engine
// thread calls; the state, the net type and the connection's handle are atomics for them.
#pragma once

#include "platform/conn_manager.h"

#include <cstddef>
#include <cstdint>

enum : int32_t {
    DCONN_IDLE = 0,
    DCONN_CONNECTING = 1,
    DCONN_CONNECTED = 2,
};

// Told of the outcome of an attempt: (destination index, 0 or the failing status, net type).
// A cancelled connection is reported as DCONN_CANCELLED.
using DconnCallback = void (*)(int32_t index, int32_t status, uint32_t net_type);

// How long dconn_connect waits for the connection manager to take requests.
inline constexpr uint32_t DCONN_API_WAIT_MS = 2000;
// Unexpected statuses tolerated in a row.
inline constexpr uint32_t DCONN_MAX_ODD_POLLS = 20;
inline constexpr size_t DCONN_URL_SIZE = 64;

struct DconnConfig {
    const ConnManagerOps* service;    // the connection manager
    uint32_t forced_net_type;         // handed to the service's own_net_type; 0 none
    char probe_url[DCONN_URL_SIZE];   // a URL whose destination reaches the public Internet
};

// Takes the configuration (copied) and installs the module's services for the engine.
void dconn_start(const DconnConfig* config);
// Drops the connection and puts the engine's stand-in back.
void dconn_stop();

// Starts an attempt to the destination at index (-1: the one the probe URL maps to). -1 unless
// idle, when the connection manager is not ready within DCONN_API_WAIT_MS, or when the
// destination cannot be found or established (nothing is kept then); else 0 and connecting.
[[nodiscard]] int32_t dconn_connect(int32_t index, DconnCallback callback);
// Releases the connection: index -1, net type 0, idle.
void dconn_disconnect();
// One poll while connecting (nothing while idle): see the states above.
void dconn_poll();
// The state; while connected the connection's status is read again (the state is not lowered).
int32_t dconn_get_state();
// The destination index of the attempt or connection, -1 when none.
int32_t dconn_get_index();
// Any thread: the connection manager in use (the machine's own until a start names another), so
// that the user interface lists the same access points.
const ConnManagerOps* dconn_service();

// ---- Steps (exposed for tests) -----------------------------------------------------------------
// Waits for the connection manager; true when it takes requests.
bool dconn_wait_api_ready();
// The index of the destination with this GUID, -1 when the enumeration ends first.
int32_t dconn_find_destination(const ConnGuid& guid);
// The index of the destination that serves url (the GUID through *guid), -1 when there is none:
// an index whose destination cannot be enumerated or has another GUID is looked up by the GUID.
int32_t dconn_map_url(const char* url, ConnGuid* guid);
// Releases any connection, then requests one to the destination at index; true with the handle
// kept.
bool dconn_establish(int32_t index);
void dconn_release();
// True when the status call succeeds and reads connected.
bool dconn_query_status();
// The net type of the live connection to the destination at index.
uint32_t dconn_detect_net_type(int32_t index);
// The net type by the access-point name of the last connected cellular connection; 0 when none.
uint32_t dconn_detect_apn_type();
// The access-point name of the connection entry named entry into buffer (size bytes, terminated).
// CM_OK; CM_E_INVALIDARG for a null entry or buffer; CM_E_OUTOFMEMORY when the query cannot be
// made; the connection manager's failure; CM_E_FAIL when the reply holds no value.
[[nodiscard]] int32_t dconn_query_gprs_apn(const char* entry, char* buffer, size_t size);
// The device's IPv4 address (network order): the last non-zero address the connection manager's
// look-up gives, 0 on failure.
uint32_t dconn_device_ip();
