// Status codes of the number and address conversions.
#pragma once

#include <cstdint>

enum : int32_t {
    ERROR_INVALID_INADDR = 1924, // text that is not a dotted IPv4 address
};
