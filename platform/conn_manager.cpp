/*
 * Compares two connection identities byte for byte, all 16 bytes.
 */
#include "platform/conn_manager.h"

#include <cstring>

bool conn_guid_equal(const ConnGuid& a, const ConnGuid& b)
{
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}
