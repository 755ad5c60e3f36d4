#include "base/loop/asyn_msg.h"

namespace {

int32_t cancel_request_marker(DeviceRequest*, int32_t, int16_t, uint32_t, uint32_t)
{
    return 0;
}

// A body of its own, so that no linker folds the two markers into one address.
int32_t cancel_socket_marker(DeviceRequest*, int32_t, int16_t, uint32_t, uint32_t)
{
    return 1;
}

}  // namespace

const AsynCallback ASYN_CANCEL_REQUEST = cancel_request_marker;
const AsynCallback ASYN_CANCEL_SOCKET_REQUEST = cancel_socket_marker;

int32_t asyn_msg_same_id(const AsynMsg* given, const AsynMsg* armed)
{
    if (given->id == armed->id)
        return 0;
    return given->id < armed->id ? -1 : 1;
}
