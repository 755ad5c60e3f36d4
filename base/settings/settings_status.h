// Status codes of the settings store. Append only; numbers never change.
#pragma once

#include "base/status.h"

enum : int32_t {
    SETTINGS_NULL_KEY = 14340,    // a null key
    SETTINGS_NULL_VALUE = 14341,  // a null value or value buffer
    SETTINGS_NO_FILE_PATH = 14337,  // a settings file's path came out empty (or cut)
    SETTINGS_EMPTY = 14342,       // a settings file is to be written from an empty list
};
