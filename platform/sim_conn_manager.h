// The simulated connection manager (platform/conn_manager.h: kSimConnManager): a phone with the
// system's access points, whose answers tests steer step by step and whose requests it records.
// The real traffic still uses the host's network.
//
// Defaults (at the start of the process and after sim_conn_reset):
// - the service takes requests at once;
// - destinations, in this order: "CMNET", "CMWAP", "UNIWAP", "CUINET" (each a GUID of its own) and
//   "Internet" (CONN_DEST_INTERNET), the default one, to which every URL maps;
// - a connection is established at once and reads connected;
// - while a connection is established, the detailed status holds one entry for it: cellular,
//   connected, described as its destination;
// - the configuration query answers the access-point name of the entry it asks about: "cmnet",
//   "cmwap", "uniwap" and "cuinet" for the four, "cmnet" for "Internet", none for others;
// - the device's addresses are those of the host's interfaces.
// Every call is safe from any thread.
#pragma once

#include "platform/conn_manager.h"

#include <cstdint>
#include <string>
#include <vector>

// Everything back to the defaults; the records are cleared.
void sim_conn_reset();

// The service takes requests after ms (0 at once, -1 never). A wait shorter than that answers
// "not ready" at once: nothing sleeps.
void sim_conn_set_api_ready_after(int32_t ms);

// Destinations.
void sim_conn_clear_destinations();
void sim_conn_add_destination(const ConnGuid& guid, const char* description);
// The GUID of the default list's destination with this description (zeros when none).
ConnGuid sim_conn_default_guid(const char* description);
// The enumeration of this index fails (-1: none does).
void sim_conn_fail_enumeration(int32_t index);

// URL mapping: every URL answers result, guid and index from now on.
void sim_conn_set_map_answer(int32_t result, const ConnGuid& guid, int32_t index);

// Establishing a connection answers result from now on (CM_OK: a new handle).
void sim_conn_set_establish_result(int32_t result);

// The answers of the status calls, in order; the last one stays. A released or unknown handle
// answers CM_E_INVALIDARG whatever the script says.
struct SimConnStatus {
    int32_t result;
    uint32_t status;
};
void sim_conn_script_status(const std::vector<SimConnStatus>& steps);

// The detailed status. first_result: what the first call (the size query) answers (the protocol's
// CM_E_INSUFFICIENT_BUFFER by default). The entries replace the automatic one.
struct SimConnDetail {
    uint32_t params;          // CM_DETAIL_* bits
    uint32_t type;            // CM_TYPE_*
    uint32_t status;          // CM_STATUS_*
    const char* description;  // null: none
};
void sim_conn_set_details(int32_t first_result, const std::vector<SimConnDetail>& entries);
// Back to the automatic entry of the established connection.
void sim_conn_auto_details();

// The configuration query: the access-point name answered for an entry (null apn: the entry has
// none), or a fixed answer (result and reply document) for every query; a null reply goes back
// to answering from the names.
void sim_conn_set_apn(const char* entry, const char* apn);
void sim_conn_set_config_reply(int32_t result, const char* reply);

// The device's addresses (network order) as the look-up of its name gives them; result is the
// look-up's answer. sim_conn_use_host_addresses goes back to the host's interfaces.
void sim_conn_set_addresses(int32_t result, const std::vector<uint32_t>& addresses);
void sim_conn_use_host_addresses();

// What the system asked.
struct SimConnRecord {
    uint32_t api_waits = 0;
    uint32_t last_wait_ms = 0;
    std::vector<std::string> mapped_urls;
    std::vector<CmConnRequest> establishes;
    std::vector<std::pair<uintptr_t, uint32_t>> releases;  // handle, cache time
    uint32_t status_queries = 0;
    uint32_t detail_queries = 0;                   // both calls of the protocol count
    std::vector<std::string> config_queries;       // the query documents
    uint32_t address_lookups = 0;
    uint32_t socket_startups = 0;
};
SimConnRecord sim_conn_record();
// The handle of the established connection, 0 when none.
uintptr_t sim_conn_live_handle();
