// Status codes of the settings store. Append only; numbers never change.
#pragma once

#include "base/status.h"

enum : int32_t {
    SETTINGS_NULL_KEY = 14340,    // a null key
    SETTINGS_NULL_VALUE = 14341,  // a null value or value buffer
};
