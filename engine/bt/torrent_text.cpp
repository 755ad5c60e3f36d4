// The seed's texts: its encoding, names converted by mode, path elements and trackers.
#include "engine/bt/torrent.h"

#include "base/memory/pool.h"
#include "base/text/codepage.h"
#include "base/text/string.h"

#include <cstring>

namespace {

// The encoding a mode converts names to; 0 and 4 keep them as they are.
uint32_t effective_mode(const Torrent* torrent)
{
    return torrent->mode >= TORRENT_MAX_MODE ? TORRENT_DEFAULT_MODE : torrent->mode;
}

uint32_t mode_target(uint32_t mode)
{
    switch (mode) {
    case 1:
        return TORRENT_TEXT_GBK;
    case 2:
        return TORRENT_TEXT_UTF8;
    default:
        return TORRENT_TEXT_BIG5;
    }
}

bool is_text(const BencodeNode* node, const char* text)
{
    return node->kind == BENCODE_STRING && node->string.bytes != nullptr &&
           mem_equal_sized(node->string.bytes, node->string.length, text, string_len(text)) == 1;
}

// A value of the given kind under key: null when absent, BT_ERR_INVALID_SEED when of another
// kind.
int32_t get_value(const BencodeNode* dict, const char* key, uint32_t kind, const BencodeNode** out)
{
    BencodeNode* value = nullptr;
    int32_t rc = torrent_dict_get(dict, key, &value);
    if (rc == 0 && value != nullptr && value->kind != kind)
        rc = BT_ERR_INVALID_SEED;
    *out = rc == 0 ? value : nullptr;
    return rc;
}

// What the file-name check refuses in a name; separators are refused before this applies.
constexpr char kNameForbidden[] = "<>/\\|:\"*?\t\r\n";

// A double-byte character of GBK or Big5: a lead byte 0x81-0xFE and a trail byte 0x40-0xFE
// other than 0x7F. Only '\' (0x5C) can hide as a trail; '/', ':' and NUL never can.
bool is_double_byte(uint32_t encoding, const uint8_t* text, size_t i, size_t length)
{
    if (encoding == TORRENT_TEXT_UTF8 || i + 1 >= length)
        return false;
    uint8_t lead = text[i];
    uint8_t trail = text[i + 1];
    return lead >= 0x81 && lead <= 0xFE && trail >= 0x40 && trail <= 0xFE && trail != 0x7F;
}

// Length of a copy of at most `room` bytes that does not end inside a character.
size_t cut_at_character(const uint8_t* text, size_t length, size_t room, uint32_t encoding)
{
    if (length <= room)
        return length;
    if (encoding == TORRENT_TEXT_UTF8) {
        size_t n = room;
        while (n > 0 && (text[n] & 0xC0) == 0x80)
            --n;
        return n;
    }
    size_t i = 0;
    while (i < room) {
        size_t step = is_double_byte(encoding, text, i, length) ? 2 : 1;
        if (i + step > room)
            break;
        i += step;
    }
    return i;
}

// The plain fields of a seed in GBK, named or assumed: most seeds made today name no encoding
// and hold UTF-8, so each of these texts is read as UTF-8 when it reads as such, and as GBK
// otherwise. A seed that names UTF-8 or Big5 is taken at its word.
constexpr uint32_t kTextGbkOrUtf8 = 3;

// The encoding one text of the seed is read in: `from`, or for kTextGbkOrUtf8 the guess.
uint32_t reading_of(const BencodeNode* text, uint32_t from)
{
    if (from != kTextGbkOrUtf8)
        return from;
    if (text->kind == BENCODE_STRING && text->string.bytes != nullptr &&
        charset_detect(text->string.bytes, text->string.length) == CHARSET_UTF8)
        return TORRENT_TEXT_UTF8;
    return TORRENT_TEXT_GBK;
}

// Converts a list of path elements: all but the last into the folder, each followed by "/",
// the last into the name. Every element must be a safe name.
int32_t join_path(const BencodeNode* path, uint32_t from, uint32_t to, char* folder, size_t* folder_length,
                  char* name, size_t* name_length)
{
    List* list = const_cast<List*>(&path->list);
    if (list_size(list) == 0)
        return BT_ERR_INVALID_SEED;  // no element to take the name from
    size_t used = 0;
    folder[0] = '\0';
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
        const BencodeNode* element = static_cast<const BencodeNode*>(n->data);
        if (element->kind != BENCODE_STRING)
            return BT_ERR_INVALID_SEED;
        bool last = n->next == list_end(list);
        char* out = last ? name : folder + used;
        size_t room = last ? TORRENT_TITLE_SIZE : TORRENT_FOLDER_SIZE - used;
        size_t length = 0;
        int32_t rc = torrent_convert_text(element, reading_of(element, from), to, out, room, &length);
        if (rc != 0)
            return rc;
        if (!torrent_name_is_safe(out, length, to))
            return BT_ERR_INVALID_SEED;
        torrent_name_sanitize(out, length, to);
        if (last) {
            *name_length = length;
            break;
        }
        if (used + length + 1 >= TORRENT_FOLDER_SIZE)
            return BUFFER_OVERFLOW;
        used += length;
        folder[used++] = '/';
        folder[used] = '\0';
    }
    *folder_length = used;
    return 0;
}

// A failure that lets modes 1-3 fall back from the UTF-8 field to the plain one: the text did
// not convert or did not fit. An unsafe or malformed UTF-8 field refuses the seed.
bool conversion_failed(int32_t rc)
{
    return (rc >= BT_ERR_GBK_TO_UTF8_FAILED && rc <= BT_ERR_BIG5_TO_UTF8_FAILED) || rc == BUFFER_OVERFLOW;
}

// Names by mode from a dictionary: `plain` in the seed's encoding or `utf8` in UTF-8.
// convert(node, from, to) does the work; the last attempt's failure is returned.
template <typename Convert>
int32_t by_mode(const Torrent* torrent, const BencodeNode* plain, const BencodeNode* utf8, Convert convert)
{
    uint32_t mode = effective_mode(torrent);
    if (mode == 4) {
        if (utf8 == nullptr)
            return BT_ERR_NO_UTF8_NAME;
        return convert(utf8, TORRENT_TEXT_UTF8, TORRENT_TEXT_UTF8);
    }
    if (mode == 0) {
        if (plain == nullptr)
            return BT_ERR_INVALID_SEED;
        return convert(plain, torrent->text_encoding, torrent->text_encoding);
    }
    uint32_t to = mode_target(mode);
    if (utf8 != nullptr) {
        int32_t rc = convert(utf8, TORRENT_TEXT_UTF8, to);
        if (!conversion_failed(rc))
            return rc;
    }
    if (plain == nullptr)
        return BT_ERR_INVALID_SEED;
    return convert(plain, torrent->text_encoding == TORRENT_TEXT_GBK ? kTextGbkOrUtf8 : torrent->text_encoding, to);
}

int32_t add_tracker(Torrent* torrent, const char* text, size_t length)
{
    void* block = nullptr;
    int32_t rc = pool_alloc(length + 1, &block);
    if (rc != 0)
        return rc;
    char* copy = static_cast<char*>(block);
    if (length != 0)
        mem_copy(copy, text, length);
    copy[length] = '\0';
    rc = list_push_back(&torrent->trackers, copy);
    if (rc != 0)
        pool_free(copy);
    return rc;
}

// Converters between the encodings, [from][to], with the code of a failure; no converter
// where the pair is not supported (the same encoding is a copy and never looked up).
struct TorrentTextConversion {
    TextConverter convert;
    int32_t failure;
};

const TorrentTextConversion kConversions[3][3] = {
    // from GBK
    {{nullptr, 0}, {gbk_to_utf8, BT_ERR_GBK_TO_UTF8_FAILED}, {nullptr, BT_ERR_GBK_TO_BIG5_UNSUPPORTED}},
    // from UTF-8
    {{utf8_to_gbk, BT_ERR_UTF8_TO_GBK_FAILED}, {nullptr, 0}, {utf8_to_big5, BT_ERR_UTF8_TO_BIG5_FAILED}},
    // from Big5
    {{nullptr, BT_ERR_BIG5_TO_GBK_UNSUPPORTED}, {big5_to_utf8, BT_ERR_BIG5_TO_UTF8_FAILED}, {nullptr, 0}},
};

}  // namespace

bool torrent_name_is_safe(const char* text, size_t length, uint32_t encoding)
{
    if (length == 0 || std::memchr(text, '\0', length) != nullptr)
        return false;
    if ((length == 1 && text[0] == '.') || (length == 2 && text[0] == '.' && text[1] == '.'))
        return false;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    for (size_t i = 0; i < length; ++i) {
        if (is_double_byte(encoding, bytes, i, length)) {
            ++i;
            continue;
        }
        if (bytes[i] == '/' || bytes[i] == '\\' || bytes[i] == ':')
            return false;
    }
    return true;
}

void torrent_name_sanitize(char* text, size_t length, uint32_t encoding)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    for (size_t i = 0; i < length; ++i) {
        if (is_double_byte(encoding, bytes, i, length)) {
            ++i;
            continue;
        }
        // Control bytes too (ESC would reach a terminal listing the folder).
        if (bytes[i] != 0 && (bytes[i] < 0x20 || bytes[i] == 0x7F || std::strchr(kNameForbidden, bytes[i]) != nullptr))
            text[i] = '_';
    }
}

int32_t torrent_convert_text(const BencodeNode* text, uint32_t from, uint32_t to, char* buffer, size_t size,
                             size_t* length)
{
    *length = 0;
    if (size == 0 || text->kind != BENCODE_STRING || text->string.bytes == nullptr)
        return BT_ERR_INVALID_SEED;
    const char* in = text->string.bytes;
    size_t in_len = text->string.length;
    // The converters take terminated texts; a NUL inside a name would also hide its tail.
    if (string_len(in) != in_len)
        return BT_ERR_INVALID_SEED;
    buffer[0] = '\0';
    if (from == to) {
        size_t n = cut_at_character(reinterpret_cast<const uint8_t*>(in), in_len, size - 1, from);
        if (n != 0)
            mem_copy(buffer, in, n);
        buffer[n] = '\0';
        *length = n;
        return 0;
    }
    if (from > TORRENT_TEXT_BIG5 || to > TORRENT_TEXT_BIG5)
        return BT_ERR_INVALID_SEED;
    const TorrentTextConversion& c = kConversions[from][to];
    if (c.convert == nullptr)
        return c.failure;
    size_t out_len = size;
    if (c.convert(in, in_len, buffer, &out_len) != 0 || out_len >= size) {
        buffer[0] = '\0';
        return c.failure;
    }
    buffer[out_len] = '\0';
    *length = out_len;
    return 0;
}

int32_t torrent_parse_encoding(Torrent* torrent, const BencodeNode* top)
{
    BencodeNode* encoding = nullptr;
    int32_t rc = torrent_dict_get(top, "encoding", &encoding);
    if (rc != 0)
        return rc;
    if (encoding != nullptr) {
        if (is_text(encoding, "GBK"))
            torrent->text_encoding = TORRENT_TEXT_GBK;
        else if (is_text(encoding, "UTF-8") || is_text(encoding, "UTF8") || is_text(encoding, "utf-8") ||
                 is_text(encoding, "utf8"))
            torrent->text_encoding = TORRENT_TEXT_UTF8;
        else if (is_text(encoding, "Big5"))
            torrent->text_encoding = TORRENT_TEXT_BIG5;
        return 0;
    }
    // top is a dictionary (the look-up above succeeded): this one cannot fail either.
    BencodeNode* codepage = nullptr;
    (void)torrent_dict_get(top, "codepage", &codepage);
    bool big5 = codepage != nullptr && codepage->kind == BENCODE_INTEGER && codepage->integer.value == 950;
    torrent->text_encoding = big5 ? TORRENT_TEXT_BIG5 : TORRENT_TEXT_GBK;
    return 0;
}

int32_t torrent_parse_name(const Torrent* torrent, const BencodeNode* info, char* title, size_t size,
                           uint32_t* length)
{
    const BencodeNode* plain = nullptr;
    const BencodeNode* utf8 = nullptr;
    int32_t rc = get_value(info, "name", BENCODE_STRING, &plain);
    if (rc == 0)
        rc = get_value(info, "name.utf-8", BENCODE_STRING, &utf8);
    if (rc != 0)
        return rc;
    size_t n = 0;
    rc = by_mode(torrent, plain, utf8, [&](const BencodeNode* node, uint32_t from, uint32_t to) {
        int32_t status = torrent_convert_text(node, reading_of(node, from), to, title, size, &n);
        // The title names the download's folder (or its only file).
        if (status == 0 && !torrent_name_is_safe(title, n, to))
            status = BT_ERR_INVALID_SEED;
        if (status == 0)
            torrent_name_sanitize(title, n, to);
        return status;
    });
    if (rc != 0)
        return rc;
    *length = static_cast<uint32_t>(n);
    return 0;
}

int32_t torrent_parse_file_entry(Torrent* torrent, const BencodeNode* entry, TorrentFileInfo* record)
{
    BencodeNode* length = nullptr;
    const BencodeNode* path = nullptr;
    const BencodeNode* path_utf8 = nullptr;
    int32_t rc = torrent_dict_get(entry, "length", &length);
    if (rc == 0)
        rc = get_value(entry, "path", BENCODE_LIST, &path);
    if (rc == 0)
        rc = get_value(entry, "path.utf-8", BENCODE_LIST, &path_utf8);
    if (rc != 0)
        return rc == INVALID_ARGUMENT ? BT_ERR_INVALID_SEED : rc;
    if (length == nullptr || length->kind != BENCODE_INTEGER || path == nullptr)
        return BT_ERR_INVALID_SEED;
    // Paths start with the title; without one (torrent_read_title not run first) a path would
    // start with "/".
    if (torrent->title_length == 0)
        return INVALID_ARGUMENT;
    if (effective_mode(torrent) == 4 && path_utf8 == nullptr)
        return BT_ERR_NO_UTF8_NAME;
    uint64_t size = length->integer.value;
    if (size > UINT64_MAX - torrent->next_offset || torrent->file_count == UINT32_MAX)
        return BT_ERR_INVALID_SEED;

    uint32_t index = torrent->file_count;
    char* name_copy = nullptr;
    char* path_copy = nullptr;
    size_t name_len = 0;
    size_t path_len = 0;
    SetNode* selected = nullptr;
    if (torrent->selected != nullptr)
        set_find_node(torrent->selected, reinterpret_cast<void*>(static_cast<uintptr_t>(index)), &selected);
    if (torrent->selected == nullptr || selected != set_end(torrent->selected)) {
        char folder[TORRENT_FOLDER_SIZE];
        char name[TORRENT_TITLE_SIZE];
        size_t folder_len = 0;
        rc = by_mode(torrent, path, path_utf8, [&](const BencodeNode* list, uint32_t from, uint32_t to) {
            folder[0] = '\0';
            name[0] = '\0';
            return join_path(list, from, to, folder, &folder_len, name, &name_len);
        });
        if (rc != 0)
            return rc;
        // Path: the title, "/", then the folders.
        path_len = torrent->title_length + 1 + folder_len;
        void* a = nullptr;
        void* b = nullptr;
        rc = pool_alloc(path_len + 1, &a);
        if (rc == 0) {
            rc = pool_alloc(name_len + 1, &b);
            if (rc != 0)
                pool_free(a);
        }
        if (rc != 0)
            return rc;
        path_copy = static_cast<char*>(a);
        name_copy = static_cast<char*>(b);
        mem_copy(path_copy, torrent->title, torrent->title_length);
        path_copy[torrent->title_length] = '/';
        mem_copy(path_copy + torrent->title_length + 1, folder, folder_len);
        path_copy[path_len] = '\0';
        mem_copy(name_copy, name, name_len + 1);
    }
    record->index = index;
    record->name = name_copy;
    record->name_length = static_cast<uint32_t>(name_len);
    record->path = path_copy;
    record->path_length = static_cast<uint32_t>(path_len);
    record->offset = torrent->next_offset;
    record->size = size;
    torrent->next_offset += size;
    torrent->total_size = torrent->next_offset;
    ++torrent->file_count;
    return 0;
}

int32_t torrent_parse_announce(Torrent* torrent, const BencodeNode* top)
{
    const BencodeNode* announce = nullptr;
    BencodeNode* value = nullptr;
    int32_t rc = torrent_dict_get(top, "announce", &value);
    if (rc != 0)
        return rc;
    if (value != nullptr && value->kind == BENCODE_STRING && value->string.bytes != nullptr)
        announce = value;
    if (announce != nullptr) {
        // Split at ';': each non-empty segment before a ';' is a tracker, so is a non-empty
        // tail; an empty segment ends the split. Without any split, the whole text is one.
        const char* text = announce->string.bytes;
        size_t length = announce->string.length;
        uint32_t before = list_size(&torrent->trackers);
        size_t start = 0;
        bool stopped = false;
        for (size_t i = 0; i < length && rc == 0; ++i) {
            if (text[i] != ';')
                continue;
            if (i == start) {
                stopped = true;
                break;
            }
            rc = add_tracker(torrent, text + start, i - start);
            start = i + 1;
        }
        if (rc == 0 && !stopped && start != 0 && start < length)
            rc = add_tracker(torrent, text + start, length - start);
        if (rc == 0 && list_size(&torrent->trackers) == before)
            rc = add_tracker(torrent, text, length);
    }
    // top is a dictionary (the look-up above succeeded): this one cannot fail either.
    BencodeNode* tiers = nullptr;
    (void)torrent_dict_get(top, "announce-list", &tiers);
    if (rc != 0 || tiers == nullptr || tiers->kind != BENCODE_LIST)
        return rc;
    for (ListNode* t = list_first(&tiers->list); rc == 0 && t != list_end(&tiers->list); t = t->next) {
        BencodeNode* tier = static_cast<BencodeNode*>(t->data);
        if (tier->kind != BENCODE_LIST)
            continue;
        for (ListNode* u = list_first(&tier->list); rc == 0 && u != list_end(&tier->list); u = u->next) {
            const BencodeNode* url = static_cast<const BencodeNode*>(u->data);
            if (url->kind != BENCODE_STRING || url->string.bytes == nullptr)
                continue;
            if (announce != nullptr && mem_equal_sized(url->string.bytes, url->string.length,
                                                       announce->string.bytes, announce->string.length) == 1)
                continue;
            rc = add_tracker(torrent, url->string.bytes, url->string.length);
        }
    }
    return rc;
}
