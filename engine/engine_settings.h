// Reading a module's integer settings at its init: each key with the module's default, the
// first failing read's error returned.
#pragma once

#include <cstddef>
#include <cstdint>

struct EngineSettingKey {
    const char* key;
    int32_t* value;  // in: the default; out: the stored value
};

[[nodiscard]] int32_t engine_settings_read(const EngineSettingKey* keys, size_t count);

template <size_t N>
[[nodiscard]] int32_t engine_settings_read(const EngineSettingKey (&keys)[N])
{
    return engine_settings_read(keys, N);
}
