// The data manager core on the running engine loop with its file threads: downloads fed as pipes
// feed them, to a verified file under its final name.
#include "engine/data_manager.h"
#include "engine/state_file.h"
#include "tests/engine/support/data_path_env.h"
#include "tests/engine/support/download_driver.h"
#include "tests/engine/support/range_text.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class DataManagerLoop : public ::testing::Test {
protected:
    DataPathEnv env;
    void SetUp() override { ASSERT_EQ(env.start(), 0); }
    void TearDown() override { env.stop(); }

    // Runs a download to its end (the closed event) and answers its final state.
    int32_t run_to_end(Download* d, uint32_t pipes)
    {
        int32_t rc = -1;
        env.run([&] {
            rc = download_begin(d, pipes);
            if (rc == 0)
                download_feed(d);
        });
        if (rc != 0)
            return rc;
        EXPECT_TRUE(env.wait_until([&] { return d->closed || d->state != DATA_MANAGER_RUNNING; }));
        env.run([&] { download_release(d); });
        return d->state;
    }
};

TEST_F(DataManagerLoop, PipesFeedAFileToItsFinalName)
{
    auto d = std::make_unique<Download>();
    d->final_name = "movie.bin";
    d->size = 3 * 262144 + 12345;
    d->seed = 3;
    EXPECT_EQ(run_to_end(d.get(), 3), DATA_MANAGER_SUCCEEDED);
    EXPECT_EQ(read_linux_file(env.card() + "movie.bin"), download_content(d->size, d->seed));
    EXPECT_FALSE(linux_exists(env.card() + "movie.bin.kx"));
    EXPECT_FALSE(linux_exists(env.card() + "movie.bin.kx.cfg"));
    EXPECT_STREQ(d->dm.name, "movie.bin");
}

}  // namespace
