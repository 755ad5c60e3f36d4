// Feeds arbitrary bytes to the path handling: the normaliser must keep its output terminated,
// within 255 bytes and free of separator runs; the mapping must never leave its mount or keep a
// ".." component.
#include "base/file/path.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/file/file_status.h"
#include "platform/sim_device.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

bool is_lead(unsigned char c)
{
    return c >= 0x81 && c <= 0xFE;
}

// No slash, and no two separators in a row, outside double-byte characters.
bool separators_collapsed(const char* s, size_t len)
{
    bool prev_sep = false;
    for (size_t i = 0; i < len;) {
        if (is_lead(static_cast<unsigned char>(s[i])) && i + 1 < len) {
            prev_sep = false;
            i += 2;
            continue;
        }
        if (s[i] == '/')
            return false;
        bool sep = s[i] == '\\';
        if (sep && prev_sep)
            return false;
        prev_sep = sep;
        ++i;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool configured = [] {
        sim_device_root_set("/fuzz/root");
        sim_program_folder_set("/fuzz/program");
        sim_storage_cards_clear();
        sim_storage_card_add("Storage Card", "/fuzz/card");
        return true;
    }();
    (void)configured;
    if (size > 400)
        return 0;
    std::string in(reinterpret_cast<const char*>(data), size);
    in = in.c_str();  // a path ends at its first zero byte

    char out[VZ_PATH_SIZE];
    size_t len = 0;
    int32_t rc = vz_normalize_path(in.c_str(), out, sizeof out, &len);
    check(rc == 0 || rc == INVALID_ARGUMENT || rc == VZ_PATH_NO_ROOM);
    check(vz_is_valid_file_name(in.c_str()) <= 1);
    if (rc != 0)
        return 0;
    check(len < VZ_PATH_SIZE && strlen(out) == len);
    check(separators_collapsed(out, len));

    char dir[VZ_PATH_SIZE];
    size_t dir_len = 0;
    if (vz_normalize_dir_path(in.c_str(), dir, sizeof dir, &dir_len) == 0)
        check(dir_len > 0 && strlen(dir) == dir_len && vz_path_last_sep(dir, dir_len) == static_cast<ptrdiff_t>(dir_len - 1));

    for (int32_t base : {VZ_PATH_FROM_PROGRAM, VZ_PATH_FROM_ROOT}) {
        char absolute[VZ_PATH_SIZE];
        int32_t r = vz_path_resolve(out, base, absolute);
        check(r == 0 || r == 206 || r == 1113);
        if (r != 0)
            continue;
        check(absolute[0] == '\\' && strlen(absolute) < VZ_PATH_SIZE);
        std::string linux_path;
        if (vz_path_to_linux(absolute, &linux_path) != 0)
            continue;
        check(linux_path.rfind("/fuzz/root", 0) == 0 || linux_path.rfind("/fuzz/program", 0) == 0 ||
              linux_path.rfind("/fuzz/card", 0) == 0);
        std::string padded = linux_path + "/";
        check(padded.find("/../") == std::string::npos);
    }
    return 0;
}
