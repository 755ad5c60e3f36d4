// Status codes of the message queues. Append only; numbers never change.
#pragma once

#include "base/status.h"

enum : int32_t {
    QUEUE_NO_ROOM = 1124,  // every counted node holds an element
};
