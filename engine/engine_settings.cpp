/*
 * Reads integer settings in table order, stopping at the first error; values already read stay
 * changed.
 */
#include "engine/engine_settings.h"

#include "base/settings/settings.h"

int32_t engine_settings_read(const EngineSettingKey* keys, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        int32_t rc = settings_get_int(keys[i].key, keys[i].value);
        if (rc != 0)
            return rc;
    }
    return 0;
}
