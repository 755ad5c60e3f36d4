#include "manager/names/own_files.h"

#include "base/file/path.h"
#include "base/status.h"
#include "base/trace/trace.h"
#include "manager/manager_status.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A registered file as the file layer maps it: its folder (Linux, no trailing slash) and name.
struct OwnFile {
    std::string folder;
    std::string name;
};

std::mutex g_mu;
std::vector<OwnFile> g_files;

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether a and b are one name in ASCII without regard to case, over their first n bytes.
bool same_prefix(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// A phone path's Linux folder and name; false when it cannot be mapped or names no file.
bool split(const char* path, OwnFile* out)
{
    std::string mapped;
    if (vz_path_map(path, VZ_PATH_FROM_PROGRAM, &mapped) != VZ_OK)
        return false;
    while (mapped.size() > 1 && mapped.back() == '/')
        mapped.pop_back();
    size_t slash = mapped.rfind('/');
    if (slash == std::string::npos || slash + 1 >= mapped.size())
        return false;
    out->folder = mapped.substr(0, slash == 0 ? 1 : slash);
    out->name = mapped.substr(slash + 1);
    return true;
}

// Whether the candidate (mapped) is the file or one of its companions.
bool covers(const OwnFile& own, const OwnFile& candidate)
{
    size_t n = own.name.size();
    if (candidate.folder != own.folder || candidate.name.size() < n ||
        !same_prefix(candidate.name.c_str(), own.name.c_str(), n))
        return false;
    return candidate.name.size() == n || candidate.name[n] == '.';
}

// folder + "\" + name as one phone path; false when it does not fit.
bool join(const char* folder, const char* name, size_t name_length, char out[VZ_PATH_SIZE * 2])
{
    size_t f = std::strlen(folder);
    if (f + 1 + name_length + 1 > VZ_PATH_SIZE * 2)
        return false;
    std::memcpy(out, folder, f);
    out[f] = '\\';
    std::memcpy(out + f + 1, name, name_length);
    out[f + 1 + name_length] = '\0';
    return true;
}

bool taken(const char* folder, const char* name, size_t name_length)
{
    char path[VZ_PATH_SIZE * 2];
    OwnFile candidate;
    if (!folder || !join(folder, name, name_length, path) || !split(path, &candidate))
        return false;
    std::lock_guard<std::mutex> lock(g_mu);
    for (const OwnFile& own : g_files)
        if (covers(own, candidate))
            return true;
    return false;
}

}  // namespace

int32_t own_files_add(const char* path)
{
    OwnFile file;
    if (!path || !split(path, &file))
        return INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_mu);
    for (const OwnFile& own : g_files)
        if (own.folder == file.folder && own.name == file.name)
            return VZ_OK;
    g_files.push_back(file);
    return VZ_OK;
}

void own_files_remove(const char* path)
{
    OwnFile file;
    if (!path || !split(path, &file))
        return;
    std::lock_guard<std::mutex> lock(g_mu);
    for (size_t i = 0; i < g_files.size(); ++i) {
        if (g_files[i].folder == file.folder && g_files[i].name == file.name) {
            g_files.erase(g_files.begin() + static_cast<ptrdiff_t>(i));
            return;
        }
    }
}

bool own_files_in_folder(const char* folder)
{
    // The folder's mapping, as a name in it would have it.
    char path[VZ_PATH_SIZE * 2];
    OwnFile probe;
    if (!folder || !join(folder, "x", 1, path) || !split(path, &probe))
        return false;
    std::lock_guard<std::mutex> lock(g_mu);
    for (const OwnFile& own : g_files)
        if (own.folder == probe.folder)
            return true;
    return false;
}

bool own_files_taken(const char* folder, const char* name)
{
    return name && taken(folder, name, std::strlen(name));
}

int32_t own_files_free_name(const char* folder, const char* name, uint32_t length, char* out, size_t size,
                            uint32_t* out_length)
{
    for (uint32_t prefix = 0; prefix <= OWN_FILES_PREFIX_MAX; ++prefix) {
        if (size_t{prefix} + length + 1 > size)
            return INVALID_FILE_NAME;
        std::memset(out, '_', prefix);
        std::memcpy(out + prefix, name, length);
        out[prefix + length] = '\0';
        if (!taken(folder, out, prefix + length)) {
            if (prefix > 0)
                KV_TRACE(TRACE_TASK, "%s in %s is a name of the program's own files: the download takes %s",
                         out + prefix, folder, out);
            *out_length = prefix + length;
            return VZ_OK;
        }
    }
    return INVALID_FILE_NAME;
}
