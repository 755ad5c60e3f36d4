// The names a download never takes: the program's own files and their companions, in their own
// folder however the folder is written, and the free name a download takes instead.
#include "manager/names/own_files.h"

#include "base/status.h"
#include "manager/manager_status.h"
#include "tests/base/file/support/device_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class OwnFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* path : kOwn)
            ASSERT_EQ(own_files_add(path), VZ_OK) << path;
    }
    void TearDown() override
    {
        for (const char* path : kOwn)
            own_files_remove(path);
    }
    static constexpr const char* kOwn[] = {
        "\\Program Files\\korvane/qvm_task_store.dat",
        "\\Program Files\\korvane/qvm_tree_store.dat",
        "\\Program Files\\korvane/qvm.cfg",
        "\\Program Files\\korvane\\uac",
    };
    DeviceTree tree_;
};

TEST_F(OwnFiles, TheFilesAndTheirCompanionsInTheirFolderAreTaken)
{
    struct Case {
        const char* folder;
        const char* name;
        bool taken;
    };
    const Case cases[] = {
        // Every companion, in the folder written every way the file layer takes it.
        {"\\Program Files\\korvane", "qvm_task_store.dat", true},
        {"\\Program Files\\korvane", "qvm_task_store.dat.del", true},
        {"\\Program Files\\korvane\\", "qvm_task_store.dat.ren", true},
        {"/Program Files/korvane", "qvm_task_store.dat.ren.tmp", true},
        {"\\Program Files\\\\korvane", "qvm_task_store.dat.jnl", true},
        {"./", "qvm_task_store.dat.bak", true},
        {".", "qvm_tree_store.dat.old", true},
        {"\\Program Files\\korvane", "qvm.cfg", true},
        {"\\Program Files\\korvane", "qvm.cfg.bak", true},
        {"\\Program Files\\korvane", "QVM.CFG", true},
        {"\\Program Files\\korvane", "Qvm_Task_Store.DAT.Del", true},
        {"\\Program Files\\korvane", "uac", true},
        {"\\Program Files\\korvane", "uac.tmp", true},
        // Other names in the folder, and the same names elsewhere.
        {"\\Program Files\\korvane", "qvm.cfgx", false},
        {"\\Program Files\\korvane", "qvm_task_store.dat2", false},
        {"\\Program Files\\korvane", "_qvm_task_store.dat.del", false},
        {"\\Program Files\\korvane", "qvm_task_store", false},
        {"\\Program Files\\korvane", "uacx", false},
        {"\\Storage Card", "qvm_task_store.dat.del", false},
        {"\\Program Files\\korvane\\sub", "qvm.cfg", false},
        {"\\Program Files", "qvm.cfg", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(own_files_taken(c.folder, c.name), c.taken) << c.folder << " | " << c.name;
}

TEST_F(OwnFiles, ADownloadTakesTheNameWithAnUnderscoreBeforeIt)
{
    char out[248] = {};
    uint32_t length = 0;
    auto free_name = [&](const char* folder, const std::string& name, size_t room = sizeof out) {
        int32_t rc = own_files_free_name(folder, name.c_str(), static_cast<uint32_t>(name.size()), out, room,
                                         &length);
        return rc == VZ_OK ? std::string(out, length) : "refused " + std::to_string(rc);
    };
    EXPECT_EQ(free_name("\\Program Files\\korvane", "qvm_task_store.dat.del"), "_qvm_task_store.dat.del");
    EXPECT_EQ(free_name("./", "qvm.cfg"), "_qvm.cfg");
    EXPECT_EQ(free_name("\\Program Files\\korvane", "film.mkv"), "film.mkv");
    EXPECT_EQ(free_name("\\Storage Card", "qvm.cfg"), "qvm.cfg");
    // A name that fills its field leaves no room for the underscore: refused, never cut.
    const std::string longer = "qvm.cfg." + std::string(200, 'x');
    EXPECT_EQ(free_name("\\Program Files\\korvane", longer), "_" + longer);
    EXPECT_EQ(free_name("\\Program Files\\korvane", longer, longer.size() + 1),
              "refused " + std::to_string(INVALID_FILE_NAME));
    // Once a file leaves the list, its name is free again.
    own_files_remove("\\Program Files\\korvane/qvm.cfg");
    EXPECT_EQ(free_name("\\Program Files\\korvane", "qvm.cfg"), "qvm.cfg");
}

}  // namespace
