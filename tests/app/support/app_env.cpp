#include "tests/app/support/app_env.h"

#include "platform/sim_device.h"

#include "base/file/path.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace {

std::string env_or_empty(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::string generated_resource_folder()
{
    return env_or_empty("KV_BINARY_DIR") + "/app/resource";
}

std::string app_fixture_folder()
{
    return env_or_empty("KV_SOURCE_DIR") + "/tests/app/fixtures";
}

std::string python3()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

AppFolders::AppFolders(const std::string& resource)
{
    sim_resource_folder_set(resource.c_str());
    if (vz_init_app_dirs() != 0)
        throw std::runtime_error("no folder strings");
}

AppFolders::~AppFolders()
{
    vz_uninit_app_dirs();
}
