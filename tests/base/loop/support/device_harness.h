// Plays the engine thread for the device threads: starts the socket thread, the two file threads
// and the name-lookup thread, posts messages to them as the event loop does (parameter copy,
// state 0, submit by device class) and takes their completions back. A message is delivered when
// its last worker reference has come back; its status is then what the loop would report.
#pragma once

#include "base/loop/asyn_msg.h"
#include "base/loop/device_ops.h"
#include "base/thread/event.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

struct DeviceHarness {
    std::atomic<int32_t> critical_error{0};
    VzEvent events[4] = {VZ_NO_EVENT, VZ_NO_EVENT, VZ_NO_EVENT, VZ_NO_EVENT};
    std::vector<AsynMsg*> owned;          // every message posted, freed at the end
    std::map<AsynMsg*, int> deliveries;   // how often each message was delivered
    int32_t extra_pops = 0;               // completions of messages already delivered

    // Starts every device thread; 0 or the first error.
    int32_t start();
    // Stops them (name lookup, files, sockets) and frees the messages.
    void stop();

    // Posts a request: the parameter record is copied (the caller's stays the caller's). Null
    // when the copy or the submit failed (*rc gets the error when given).
    AsynMsg* post(const DeviceRequest& request, int32_t* rc = nullptr);
    // Takes a message back as cancelled (3) or timed out (4) through its thread's abort call.
    int32_t abort(AsynMsg* msg, uint8_t new_state);
    // Pops completions until a message is delivered; null after timeout_ms.
    AsynMsg* next_delivery(int32_t timeout_ms = 30000);
    // Pops completions until msg is delivered; false after timeout_ms.
    bool wait_for(AsynMsg* msg, int32_t timeout_ms = 30000);
    // True when nothing is delivered within ms (for operations that must keep waiting).
    bool quiet_for(int32_t ms);
    // The status the loop would hand to the callback.
    static int32_t status_of(const AsynMsg* msg);
};

// Request builders.
// The socket request's class is the one its code names; a connect (both class bits) takes
// device_class.
DeviceRequest socket_request(intptr_t socket, uint16_t code, void* params, uint16_t device_class = ASYN_CLASS_STREAM);
DeviceRequest file_request(intptr_t file, uint16_t code, void* params);
DeviceRequest lookup_request(HostParams* params);
