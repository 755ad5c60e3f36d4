// The name-lookup thread: resolves the host names of name-lookup messages (operation 1 of class
// 0) one at a time, outside every lock, and returns one IPv4 address per name.
//
// A lookup can outlast the stop's 10 s bound (the system resolver's time-outs). The thread's
// record is then handed over to the thread: the stop returns, and the thread, when its lookup
// finally returns, touches neither the worker nor any message, frees the record and ends.
#pragma once

#include "base/loop/device_worker.h"

#include <atomic>
#include <cstdint>

// Resolves a name to one IPv4 address (network order): 0, or non-zero when it does not resolve.
using DnsResolveFn = int32_t (*)(const char* name, uint32_t* addr);

// Starts the thread; *completion_event receives its completion event for the engine's selector.
// An error that ends the thread is stored in *critical_error (may be null).
[[nodiscard]] int32_t asyn_dns_start(VzEvent* completion_event,
                                     std::atomic<int32_t>* critical_error);
// Stops the thread: the completions still queued are dropped, the thread is waited for (10 s;
// when it is still inside a lookup then, it is left to end on its own) and the worker freed.
void asyn_dns_stop();
// Hands a name-lookup message in state 0 to the thread (REACTOR_LOGIC_ERROR in another state).
[[nodiscard]] int32_t asyn_dns_submit(AsynMsg* msg);
// Takes a message in state 1 or 2 back with new_state (3 or 4): one not yet taken never runs.
[[nodiscard]] int32_t asyn_dns_abort(AsynMsg* msg, uint8_t new_state);
[[nodiscard]] int32_t asyn_dns_pop_completion(AsynMsg** out);

// Name-lookup thread records not yet freed (a thread left inside a lookup by its stop keeps its
// record until the lookup returns).
[[nodiscard]] int32_t asyn_dns_records_alive();

// The resolver the thread calls; null goes back to vz_gethostbyname. For tests that need a lookup
// to hang or fail in a given way.
void asyn_dns_set_resolver(DnsResolveFn resolve);
