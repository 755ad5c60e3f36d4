// One owner per file name: the live claims, the rules of a taken name and the name chooser.
#include "engine/name_claim.h"

#include "base/file/file.h"
#include "base/file/file_status.h"
#include "base/file/path.h"
#include "base/text/codepage.h"
#include "base/text/format.h"
#include "base/text/string.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/data_manager_status.h"
#include "platform/vz_errno.h"

#include <string>

namespace {

constexpr char kDataEnding[] = ".kx";
constexpr char kStateEnding[] = ".kx.cfg";
constexpr size_t kStateEndingLength = sizeof kStateEnding - 1;
constexpr size_t kPathMax = VZ_PATH_SIZE - 1;  // the file layer's longest phone path
constexpr size_t kExtensionMax = 15;           // a longer last '.' part is no extension
constexpr uint32_t kMaxNumbering = 9999;

NameClaim* g_claims = nullptr;  // newest first

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool lead_byte(char c)
{
    auto b = static_cast<uint8_t>(c);
    return b >= 0x81 && b <= 0xFE;
}

// Whether the first n bytes of a (GBK) are those of b: a double-byte character byte for byte,
// ASCII letters without regard to case.
bool same_bytes(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (lead_byte(a[i]) && i + 1 < n) {
            if (a[i] != b[i] || a[i + 1] != b[i + 1])
                return false;
            ++i;
        } else if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Whether a is b followed by the ending (ASCII).
bool is_with_ending(const char* a, size_t a_length, const char* b, size_t b_length, const char* ending)
{
    size_t e = string_len(ending);
    return a_length == b_length + e && same_bytes(a, b, b_length) && same_bytes(a + b_length, ending, e);
}

// Both names are keys (GBK, terminated).
bool keys_clash(const char* a, const char* b)
{
    size_t la = string_len(a);
    size_t lb = string_len(b);
    return (la == lb && same_bytes(a, b, la)) || is_with_ending(a, la, b, lb, kDataEnding) ||
           is_with_ending(a, la, b, lb, kStateEnding) || is_with_ending(b, lb, a, la, kDataEnding) ||
           is_with_ending(b, lb, a, la, kStateEnding);
}

// A name as the file layer normalises it (GBK); as given when it does not normalise. False when
// it does not fit out.
bool name_key(const char* name, char out[NAME_CLAIM_NAME_SIZE])
{
    size_t n = 0;
    if (vz_normalize_path(name, out, NAME_CLAIM_NAME_SIZE, &n) == 0)
        return true;
    n = string_len(name);
    if (n >= NAME_CLAIM_NAME_SIZE)
        return false;
    mem_copy(out, name, n + 1);
    return true;
}

// The disk folder a phone folder maps to, without its trailing slash; a folder that does not map
// keys as its own text (marked so that it never equals a disk path). False when it does not fit.
bool folder_key(const char* folder, char out[NAME_CLAIM_FOLDER_SIZE])
{
    std::string mapped;
    if (vz_path_map(folder, VZ_PATH_FROM_PROGRAM, &mapped) == 0) {
        while (mapped.size() > 1 && mapped.back() == '/')
            mapped.pop_back();
    } else {
        mapped = std::string("?") + folder;
    }
    if (mapped.size() >= NAME_CLAIM_FOLDER_SIZE)
        return false;
    mem_copy(out, mapped.c_str(), mapped.size() + 1);
    return true;
}

// folder + a separator when it has none at its end + name + ending, as one phone path.
std::string join(const char* folder, const std::string& name, const char* ending)
{
    std::string path = folder;
    if (!path.empty() && path.back() != '\\' && path.back() != '/')
        path.push_back('\\');
    return path + name + ending;
}

// ---- The rules -------------------------------------------------------------------------------------

// A name asked about, with its keys.
struct NameQuery {
    const NameClaim* self;
    const char* folder;
    const char* name;
    bool keyed;  // the keys below were made (a name or folder too long for them is no live one's)
    char folder_key[NAME_CLAIM_FOLDER_SIZE];
    char name_key[NAME_CLAIM_NAME_SIZE];
};

void make_query(NameQuery* q, const NameClaim* self, const char* folder, const char* name)
{
    q->self = self;
    q->folder = folder;
    q->name = name;
    q->keyed = folder_key(folder, q->folder_key) && name_key(name, q->name_key);
}

bool held_by_claim(const NameQuery* q)
{
    if (!q->keyed)
        return false;
    for (const NameClaim* c = g_claims; c != nullptr; c = c->next) {
        if (c != q->self && string_cmp(c->folder, q->folder_key) == 0 && keys_clash(c->name, q->name_key))
            return true;
    }
    return false;
}

bool file_there(const NameQuery* q)
{
    return vz_check_file_exist(join(q->folder, q->name, "").c_str());
}

bool state_file_there(const NameQuery* q)
{
    return vz_check_file_exist(join(q->folder, q->name, kStateEnding).c_str());
}

struct NameRule {
    bool (*taken)(const NameQuery* q);  // whether this rule takes the name
    bool on_disk;                       // the rule asks the disk (not asked for live claims only)
    const char* why;                    // what the trace says
};

// In this order: a live claim first, so that a file a live download is making is never taken for
// a leftover.
const NameRule kNameRules[] = {
    {held_by_claim, false, "a live download holds it or one of its files"},  // claims
    {file_there, true, "a file of that name is in the folder"},              // finished file
    {state_file_there, true, "a state file of that name is in the folder"},  // a paused download
};

bool taken_by_rules(const NameQuery* q, bool on_disk, const char** why)
{
    for (const NameRule& rule : kNameRules) {
        if ((on_disk || !rule.on_disk) && rule.taken(q)) {
            if (why != nullptr)
                *why = rule.why;
            return true;
        }
    }
    return false;
}

// ---- Shortening -----------------------------------------------------------------------------------

size_t whole_prefix(const std::string& text, size_t max)
{
    return text_whole_prefix(text.c_str(), text.size(), max);
}

// The name split before its extension (the last '.' part, when it is short and not the whole).
void split(const std::string& name, std::string* stem, std::string* extension)
{
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot > kExtensionMax) {
        *stem = name;
        extension->clear();
        return;
    }
    *stem = name.substr(0, dot);
    *extension = name.substr(dot);
}

// The candidate stem + suffix + extension, its stem cut to fit when shortening is allowed: false
// when it cannot fit.
bool fitted(const char* folder, const std::string& stem, const std::string& suffix, const std::string& extension,
            bool shorten, size_t max_length, std::string* out)
{
    std::string whole = stem + suffix + extension;
    if (whole.size() <= max_length && name_claim_fits(folder, whole.c_str())) {
        *out = whole;
        return true;
    }
    if (!shorten)
        return false;
    size_t fixed = suffix.size() + extension.size();
    size_t folder_part = join(folder, "", "").size();
    size_t path_room = kPathMax > folder_part + kStateEndingLength + fixed
                           ? kPathMax - folder_part - kStateEndingLength - fixed : 0;
    size_t name_room = max_length > fixed ? max_length - fixed : 0;
    size_t k = whole_prefix(stem, path_room < name_room ? path_room : name_room);
    while (k > 0 && !name_claim_fits(folder, (stem.substr(0, k) + suffix + extension).c_str()))
        k = whole_prefix(stem, k - 1);
    if (k == 0)
        return false;
    *out = stem.substr(0, k) + suffix + extension;
    return true;
}

// A data file left without its state file is the leftover of a download of this name: deleted,
// not kept beside a numbered name. Only a name no live download holds gets here.
void delete_leftover(const char* folder, const std::string& name)
{
    std::string data = join(folder, name, kDataEnding);
    if (!vz_check_file_exist(data.c_str()) || vz_check_file_exist(join(folder, name, kStateEnding).c_str()))
        return;
    int32_t rc = vz_delete_file(data.c_str());
    KV_TRACE(TRACE_DATA, "%s: a data file left without its state file; deleted for the new download: %s (%d)",
             data.c_str(), status_name(rc), rc);
}

}  // namespace

void name_claim_reset()
{
    for (NameClaim* c = g_claims; c != nullptr;) {
        NameClaim* next = c->next;
        c->prev = c->next = nullptr;
        c->held = 0;
        c = next;
    }
    g_claims = nullptr;
}

void name_claim_init(NameClaim* claim)
{
    claim->prev = claim->next = nullptr;
    claim->held = 0;
    claim->folder[0] = '\0';
    claim->name[0] = '\0';
}

int32_t name_claim_take(NameClaim* claim, const char* folder, const char* name)
{
    name_claim_release(claim);
    if (folder == nullptr || name == nullptr || !folder_key(folder, claim->folder) || !name_key(name, claim->name))
        return DATA_MANAGER_NAME_TOO_LONG;
    claim->prev = nullptr;
    claim->next = g_claims;
    if (g_claims != nullptr)
        g_claims->prev = claim;
    g_claims = claim;
    claim->held = 1;
    return 0;
}

void name_claim_release(NameClaim* claim)
{
    if (claim == nullptr || claim->held == 0)
        return;
    if (claim->prev != nullptr)
        claim->prev->next = claim->next;
    else
        g_claims = claim->next;
    if (claim->next != nullptr)
        claim->next->prev = claim->prev;
    claim->prev = claim->next = nullptr;
    claim->held = 0;
}

bool name_claim_names_clash(const char* a, const char* b)
{
    char ka[NAME_CLAIM_NAME_SIZE];
    char kb[NAME_CLAIM_NAME_SIZE];
    return a != nullptr && b != nullptr && name_key(a, ka) && name_key(b, kb) && keys_clash(ka, kb);
}

bool name_claim_held(const NameClaim* self, const char* folder, const char* name)
{
    NameQuery q;
    make_query(&q, self, folder, name);
    return taken_by_rules(&q, false, nullptr);
}

bool name_claim_taken(const NameClaim* self, const char* folder, const char* name, const char** why)
{
    NameQuery q;
    make_query(&q, self, folder, name);
    return taken_by_rules(&q, true, why);
}

bool name_claim_fits(const char* folder, const char* name)
{
    std::string path = join(folder, name, kStateEnding);
    if (path.size() > kPathMax)
        return false;
    std::string mapped;
    int32_t rc = vz_path_map(path.c_str(), VZ_PATH_FROM_PROGRAM, &mapped);
    // Any other failure is not the length's: the file layer names it at the open.
    return rc != VZ_WIN_FILENAME_EXCED_RANGE && rc != VZ_PATH_NO_ROOM;
}

int32_t name_claim_choose(const NameClaim* self, const char* folder, const char* name, uint32_t flags, char* out,
                          size_t max_length)
{
    if (folder == nullptr || name == nullptr || name[0] == '\0' || out == nullptr || max_length == 0)
        return DATA_MANAGER_NO_FILE_NAME;
    bool on_disk = (flags & NAME_CHOOSE_DISK) != 0;
    bool shorten = (flags & NAME_CHOOSE_SHORTEN) != 0;
    std::string stem;
    std::string extension;
    split(name, &stem, &extension);
    const char* why = nullptr;
    for (uint32_t n = 0; n <= kMaxNumbering; ++n) {
        char suffix[16] = {};
        if (n != 0)
            string_format(suffix, sizeof suffix, "_%u", n);
        std::string candidate;
        if (!fitted(folder, stem, suffix, extension, shorten, max_length, &candidate)) {
            KV_TRACE(TRACE_DATA, "%s in %s: no name of it fits the folder", name, folder);
            return DATA_MANAGER_NAME_TOO_LONG;
        }
        NameQuery q;
        make_query(&q, self, folder, candidate.c_str());
        const char* taken_why = nullptr;
        if (taken_by_rules(&q, on_disk, &taken_why)) {
            why = taken_why;
            continue;
        }
        if (candidate != name)
            KV_TRACE(TRACE_DATA, "%s in %s: %s; the download takes %s", name, folder,
                     why != nullptr ? why : "too long for the folder", candidate.c_str());
        if (on_disk)
            delete_leftover(folder, candidate);
        mem_copy(out, candidate.c_str(), candidate.size() + 1);
        return 0;
    }
    KV_TRACE(TRACE_DATA, "%s in %s: every numbered name is taken", name, folder);
    return DATA_MANAGER_NO_FILE_NAME;
}
