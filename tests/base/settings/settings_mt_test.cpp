// The manager thread sets one engine value directly while the engine thread reads and adds keys.
#include "base/settings/settings.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

KV_BASE_POOLS_ENVIRONMENT();

TEST(SettingsThreads, SetFromAnotherThreadWhileReading)
{
    ASSERT_EQ(settings_init(), 0);
    std::thread manager([] {
        for (int32_t i = 0; i < 2000; ++i)
            ASSERT_EQ(settings_set_int("system.max_cmwap_range", 16 + i % 8), 0);
    });
    for (int32_t i = 0; i < 2000; ++i) {
        // The default is 18, and whichever thread comes first adds the key, so a read gives 18 or
        // one of the manager's 16 to 23.
        int32_t v = 18;
        ASSERT_EQ(settings_get_int("system.max_cmwap_range", &v), 0);
        EXPECT_TRUE(v == 18 || (v >= 16 && v < 24)) << v;
        // Only the first 200 rounds add a new item; later ones find their key already stored.
        int32_t w = i;
        ASSERT_EQ(settings_get_int(("module.key_" + std::to_string(i % 200)).c_str(), &w), 0);
    }
    manager.join();
    int32_t v = 0;
    ASSERT_EQ(settings_get_int("system.max_cmwap_range", &v), 0);
    // After the join the manager's last write stands: 16 + 7 = 23.
    EXPECT_EQ(v, 16 + 1999 % 8);
    EXPECT_EQ(settings_uninit(), 0);
}
