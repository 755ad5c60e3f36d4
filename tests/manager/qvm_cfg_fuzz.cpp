// Feeds arbitrary bytes to the qvm.cfg reader as the file's content. Whatever it reads must write
// back as lines "key=value" of at most 63 bytes each side, with no line feed inside, and that
// written file must read and write back unchanged.
#include "base/containers/list.h"
#include "base/memory/pool.h"
#include "manager/qvm_cfg.h"
#include "platform/sim_device.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string g_file;

void write_file(const std::string& content)
{
    std::ofstream(g_file, std::ios::binary | std::ios::trunc) << content;
}

std::string read_file()
{
    std::ifstream in(g_file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Loads the file's content and writes it back; the written file.
std::string round_trip(const std::string& content)
{
    write_file(content);
    if (cfg_load("\\Storage Card") != 0)
        abort();
    int32_t rc = cfg_save();
    std::string written = rc == 0 ? read_file() : std::string();
    if (cfg_close() != rc)
        abort();
    return written;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char folder[] = "/tmp/kv-cfg-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr || ui_pool_init() != 0 || ui_list_pool_init() != 0)
        abort();
    sim_storage_cards_clear();
    sim_storage_card_add("Storage Card", folder);
    sim_file_sync_set(false);
    g_file = std::string(folder) + "/qvm.cfg";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string written = round_trip(std::string(reinterpret_cast<const char*>(data), size));
    size_t start = 0;
    while (start < written.size()) {
        size_t end = written.find('\n', start);
        size_t equals = written.find('=', start);
        if (end == std::string::npos || equals > end || equals - start > 63 || end - equals - 1 > 63)
            abort();
        start = end + 1;
    }
    if (!written.empty() && round_trip(written) != written)
        abort();
    return 0;
}
