// Test support of the application: a device tree (tests/base/file/support/device_tree.h) with the
// UI side's folder strings made for it, and where the generated resource folder lies.
#pragma once

#include "tests/base/file/support/device_tree.h"

#include <string>

// The resource folder the build's skin generator drew (KV_BINARY_DIR/app/resource).
std::string generated_resource_folder();
// The folder of the test fixtures (KV_SOURCE_DIR/tests/app/fixtures).
std::string app_fixture_folder();

// The command that runs Python 3: Debian's own when it is there (a version manager's shim in
// PATH can take seconds to start).
std::string python3();

// A device tree whose resource folder is resource (the generated one by default); the UI side's
// folder strings (vz_init_app_dirs) follow it. The pools must be up.
struct AppFolders {
    DeviceTree tree;
    explicit AppFolders(const std::string& resource = generated_resource_folder());
    ~AppFolders();
};
