// The streaming bencode reader: the window, the four value kinds and the reader's sources.
#include "engine/bt/torrent.h"

#include "base/memory/pool.h"
#include "base/text/number.h"
#include "base/text/string.h"

#include <cstring>

// How a value's parse, encode and free differ by kind.
struct BencodeOps {
    // Reads the value whose first byte is at the window position. depth: the number of lists
    // and dictionaries around it; role: where it stands in the seed (Role below).
    int32_t (*parse)(TorrentReader* reader, BencodeNode* node, uint32_t depth, uint32_t role);
    // Appends the value in bencode form at out + *used; BUFFER_OVERFLOW when it does not fit.
    int32_t (*encode)(const BencodeNode* node, char* out, size_t size, size_t* used);
    // Frees what the node owns (not the node record).
    void (*release)(BencodeNode* node);
};

namespace {

// Place of a value in the seed. Only the top-level dictionary's "info" value is digested, and
// only the dictionaries of the info dictionary's "files" list are file entries.
enum : uint32_t {
    ROLE_OTHER = 0,
    ROLE_TOP = 1,     // the seed's top-level value
    ROLE_INFO = 2,    // "info" of the top-level dictionary
    ROLE_FILES = 3,   // "files" of the info dictionary
    ROLE_ENTRY = 4,   // an element of that list
    ROLE_PIECES = 5,  // "pieces" of any dictionary
};

// Longest digit run of an integer or a string length: 2^64 - 1 has 20 digits.
constexpr uint32_t kMaxDigits = 20;
// parse_value first asks for this many bytes, so a short element rarely needs a second refill.
constexpr uint32_t kValueLookahead = 15;

uint32_t available(const TorrentReader* r)
{
    return r->read - r->consumed;
}

// Advances past n available bytes, feeding them to the info digest while inside "info".
void consume(TorrentReader* r, uint32_t n)
{
    if (r->inside_info != 0 && r->sha1 != nullptr)
        sha1_update(r->sha1, r->window + r->position, n);
    r->position += n;
    r->consumed += n;
}

// Moves the unread bytes to the window's start and fills the rest from the source.
int32_t refill(TorrentReader* r)
{
    uint32_t k = available(r);
    if (r->read > r->seed_size || k >= r->window_size || uint64_t{r->position} + k > r->window_size)
        return BT_ERR_SEED_READ_FAILED;
    if (k != 0)
        mem_move(r->window, r->window + r->position, k);
    r->position = 0;
    size_t want = r->window_size - k;
    size_t left = r->seed_size - r->read;
    if (want > left)
        want = left;
    size_t got = 0;
    if (want != 0 && r->source->read_at(r, r->read, r->window + k, want, &got) != 0)
        return BT_ERR_SEED_READ_FAILED;
    if (got > want)
        return BT_ERR_SEED_READ_FAILED;
    r->read += static_cast<uint32_t>(got);
    return 0;
}

// Makes n bytes available when the seed still has them; fewer at its end.
int32_t need(TorrentReader* r, uint32_t n)
{
    if (r->read < r->consumed)
        return BT_ERR_INVALID_SEED;
    if (available(r) < n && r->source != nullptr)
        return refill(r);
    return 0;
}

// The next byte without consuming it; BT_ERR_INVALID_SEED at the end of the seed.
int32_t peek(TorrentReader* r, uint8_t* c)
{
    int32_t rc = need(r, 1);
    if (rc != 0)
        return rc;
    if (available(r) == 0)
        return BT_ERR_INVALID_SEED;
    *c = r->window[r->position];
    return 0;
}

int32_t take(TorrentReader* r, uint8_t* c)
{
    int32_t rc = peek(r, c);
    if (rc == 0)
        consume(r, 1);
    return rc;
}

bool is_digit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

// Reads the text up to the end byte (consumed, not kept) into digits. A run longer than 20
// bytes, or the seed's end before the end byte, is BT_ERR_INVALID_SEED. Then the text must be a
// plain unsigned decimal (INVALID_ARGUMENT otherwise: a sign, another byte, no digits) that fits
// 64 bits.
int32_t read_number(TorrentReader* r, uint8_t end, uint64_t* value, uint32_t* encoded)
{
    char digits[kMaxDigits];
    uint32_t n = 0;
    for (;;) {
        uint8_t c = 0;
        int32_t rc = take(r, &c);
        if (rc != 0)
            return rc;
        if (c == end)
            break;
        if (n == kMaxDigits)
            return BT_ERR_INVALID_SEED;
        digits[n++] = static_cast<char>(c);
    }
    *encoded = n + 1;
    // string_to_u64 wraps modulo 2^64; a 20-digit run above 18446744073709551615 is refused.
    static const char kMax[] = "18446744073709551615";
    int32_t rc = string_to_u64(digits, n, value);
    if (rc != 0)
        return rc;
    if (n == kMaxDigits && std::memcmp(digits, kMax, kMaxDigits) > 0)
        return BT_ERR_INVALID_SEED;
    return 0;
}

int32_t parse_value_at(TorrentReader* r, uint32_t depth, uint32_t role, BencodeNode** out);

int32_t new_node(TorrentParser* parser, uint32_t kind, BencodeNode** out);

// ---- Integers ---------------------------------------------------------------------------------

int32_t integer_parse(TorrentReader* r, BencodeNode* node, uint32_t, uint32_t)
{
    consume(r, 1);  // 'i'
    uint32_t encoded = 0;
    int32_t rc = read_number(r, 'e', &node->integer.value, &encoded);
    node->integer.encoded_length = encoded + 1;
    return rc;
}

int32_t append(char* out, size_t size, size_t* used, const void* data, size_t n)
{
    if (n > size - *used)
        return BUFFER_OVERFLOW;
    if (n != 0)
        mem_copy(out + *used, data, n);
    *used += n;
    return 0;
}

int32_t append_number(char* out, size_t size, size_t* used, uint64_t value)
{
    char text[24];
    int32_t n = u64_to_str(value, text, sizeof text);
    return append(out, size, used, text, static_cast<size_t>(n));
}

int32_t integer_encode(const BencodeNode* node, char* out, size_t size, size_t* used)
{
    int32_t rc = append(out, size, used, "i", 1);
    if (rc == 0)
        rc = append_number(out, size, used, node->integer.value);
    if (rc == 0)
        rc = append(out, size, used, "e", 1);
    return rc;
}

void integer_release(BencodeNode*) {}

// ---- Strings ----------------------------------------------------------------------------------

int32_t string_parse(TorrentReader* r, BencodeNode* node, uint32_t, uint32_t role)
{
    uint64_t length = 0;
    uint32_t digits = 0;
    int32_t rc = read_number(r, ':', &length, &digits);
    if (rc != 0)
        return rc;
    // The length must fit 32 bits and the bytes must be in the seed: no allocation is ever
    // larger than the seed itself.
    if (length > 0xFFFFFFFFu || length > static_cast<uint64_t>(r->seed_size) - r->consumed)
        return BT_ERR_INVALID_SEED;
    node->string.length = static_cast<uint32_t>(length);
    node->string.encoded_length = digits + node->string.length;
    bool skip = role == ROLE_PIECES && r->keep_piece_hashes == 0;
    if (!skip) {
        void* bytes = nullptr;
        rc = pool_alloc(static_cast<size_t>(length) + 1, &bytes);
        if (rc != 0)
            return rc;
        node->string.bytes = static_cast<char*>(bytes);
    }
    uint32_t done = 0;
    while (done < node->string.length) {
        // Refill only when the rest is not already in the window: moving the unread bytes for
        // every short string would cost a window's length each time.
        uint32_t missing = node->string.length - done;
        rc = need(r, missing < r->window_size ? missing : r->window_size);
        if (rc != 0)
            return rc;
        uint32_t chunk = available(r);
        if (chunk == 0)
            return BT_ERR_INVALID_SEED;
        if (chunk > node->string.length - done)
            chunk = node->string.length - done;
        if (!skip)
            mem_copy(node->string.bytes + done, r->window + r->position, chunk);
        consume(r, chunk);
        done += chunk;
    }
    if (!skip)
        node->string.bytes[node->string.length] = '\0';
    return 0;
}

int32_t string_encode(const BencodeNode* node, char* out, size_t size, size_t* used)
{
    if (node->string.bytes == nullptr && node->string.length != 0)
        return INVALID_ARGUMENT;
    int32_t rc = append_number(out, size, used, node->string.length);
    if (rc == 0)
        rc = append(out, size, used, ":", 1);
    if (rc == 0)
        rc = append(out, size, used, node->string.bytes, node->string.length);
    return rc;
}

void string_release(BencodeNode* node)
{
    pool_free(node->string.bytes);
    node->string.bytes = nullptr;
}

// The first byte of a container's next item, or its closing 'e' (then consumed).
int32_t next_item(TorrentReader* r, uint8_t* c)
{
    int32_t rc = peek(r, c);
    if (rc == 0 && *c == 'e')
        consume(r, 1);
    return rc;
}

// ---- Lists ------------------------------------------------------------------------------------

int32_t list_parse(TorrentReader* r, BencodeNode* node, uint32_t depth, uint32_t role)
{
    consume(r, 1);  // 'l'
    uint32_t element_role = role == ROLE_FILES ? ROLE_ENTRY : ROLE_OTHER;
    for (;;) {
        uint8_t c = 0;
        int32_t rc = next_item(r, &c);
        if (rc != 0 || c == 'e')
            return rc;
        BencodeNode* element = nullptr;
        rc = parse_value_at(r, depth + 1, element_role, &element);
        if (rc != 0)
            return rc;
        if (element_role == ROLE_ENTRY) {
            // Every element of "files" must be a file entry: one left out would shift every
            // later sub-file against the pieces.
            if (element->kind != BENCODE_DICT || element->dict.has_length == 0) {
                torrent_node_free(element);
                return BT_ERR_INVALID_SEED;
            }
            if (r->callback != nullptr || r->drop_file_entries != 0) {
                if (r->callback != nullptr)
                    rc = r->callback(r->torrent, r->argument, element, 1);
                torrent_node_free(element);
                if (rc != 0)
                    return rc;
                continue;
            }
        }
        rc = list_push_back(&node->list, element);
        if (rc != 0) {
            torrent_node_free(element);
            return rc;
        }
    }
}

int32_t list_encode(const BencodeNode* node, char* out, size_t size, size_t* used)
{
    int32_t rc = append(out, size, used, "l", 1);
    List* list = const_cast<List*>(&node->list);
    for (ListNode* n = list_first(list); rc == 0 && n != list_end(list); n = n->next)
        rc = torrent_node_encode(static_cast<const BencodeNode*>(n->data), out, size, used);
    if (rc == 0)
        rc = append(out, size, used, "e", 1);
    return rc;
}

void list_release(BencodeNode* node)
{
    List* list = &node->list;
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next)
        torrent_node_free(static_cast<BencodeNode*>(n->data));
    list_clear(list);
}

// ---- Dictionaries -----------------------------------------------------------------------------

// Map key compare: the keys are string nodes compared as NUL-terminated texts.
int32_t compare_keys(uintptr_t a, uintptr_t b)
{
    int32_t c = string_cmp(reinterpret_cast<const BencodeNode*>(a)->string.bytes,
                           reinterpret_cast<const BencodeNode*>(b)->string.bytes);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool key_is(const BencodeNode* key, const char* text)
{
    return string_cmp(key->string.bytes, text) == 0 && key->string.length == string_len(text);
}

uint32_t value_role(uint32_t dict_role, const BencodeNode* key)
{
    if (dict_role == ROLE_TOP && key_is(key, "info"))
        return ROLE_INFO;
    if (dict_role == ROLE_INFO && key_is(key, "files"))
        return ROLE_FILES;
    if (key_is(key, "pieces"))
        return ROLE_PIECES;
    return ROLE_OTHER;
}

int32_t dict_parse(TorrentReader* r, BencodeNode* node, uint32_t depth, uint32_t role)
{
    consume(r, 1);  // 'd'
    for (;;) {
        uint8_t c = 0;
        int32_t rc = next_item(r, &c);
        if (rc != 0 || c == 'e')
            return rc;
        if (!is_digit(c))
            return BT_ERR_INVALID_SEED;  // a key must be a string
        BencodeNode* key = nullptr;
        rc = parse_value_at(r, depth + 1, ROLE_OTHER, &key);
        if (rc != 0)
            return rc;
        if (key_is(key, "length")) {
            ++r->length_key_count;
            node->dict.has_length = 1;
        }
        uint32_t child = value_role(role, key);
        BencodeNode* value = nullptr;
        if (child == ROLE_INFO)
            r->inside_info = 1;
        rc = parse_value_at(r, depth + 1, child, &value);
        if (child == ROLE_INFO)
            r->inside_info = 0;
        if (rc != 0) {
            torrent_node_free(key);
            return rc;
        }
        MapPair pair{reinterpret_cast<uintptr_t>(key), value};
        rc = map_insert(&node->dict.map, &pair);
        if (rc != 0) {
            torrent_node_free(key);
            torrent_node_free(value);
            return rc;
        }
    }
}

int32_t dict_encode(const BencodeNode* node, char* out, size_t size, size_t* used)
{
    int32_t rc = append(out, size, used, "d", 1);
    Map* map = const_cast<Map*>(&node->dict.map);
    for (SetNode* n = set_first(map); rc == 0 && n != set_end(map); n = set_next(map, n)) {
        MapPair* pair = map_pair_of(n);
        rc = torrent_node_encode(reinterpret_cast<const BencodeNode*>(pair->key), out, size, used);
        if (rc == 0)
            rc = torrent_node_encode(static_cast<const BencodeNode*>(pair->value), out, size, used);
    }
    if (rc == 0)
        rc = append(out, size, used, "e", 1);
    return rc;
}

void dict_release(BencodeNode* node)
{
    Map* map = &node->dict.map;
    for (SetNode* n = set_first(map); n != set_end(map); n = set_next(map, n)) {
        MapPair* pair = map_pair_of(n);
        torrent_node_free(reinterpret_cast<BencodeNode*>(pair->key));
        torrent_node_free(static_cast<BencodeNode*>(pair->value));
    }
    map_clear(map);
}

const BencodeOps kOps[BENCODE_KIND_COUNT] = {
    {
        integer_parse,    // parse: i<digits>e
        integer_encode,   // encode
        integer_release,  // release: nothing owned
    },
    {
        string_parse,     // parse: <length>:<bytes>
        string_encode,    // encode
        string_release,   // release: the bytes
    },
    {
        list_parse,       // parse: l<values>e
        list_encode,      // encode
        list_release,     // release: every element
    },
    {
        dict_parse,       // parse: d<key><value>...e
        dict_encode,      // encode: keys in map order
        dict_release,     // release: every key and value
    },
};

int32_t new_node(TorrentParser* parser, uint32_t kind, BencodeNode** out)
{
    void* object = nullptr;
    int32_t rc = slab_alloc(parser->node_slabs[kind], &object);
    if (rc != 0)
        return rc;
    BencodeNode* node = static_cast<BencodeNode*>(object);
    std::memset(node, 0, sizeof *node);
    node->kind = kind;
    node->ops = &kOps[kind];
    node->parser = parser;
    if (kind == BENCODE_LIST)
        list_init(&node->list);
    else if (kind == BENCODE_DICT)
        map_init(&node->dict.map, compare_keys);
    *out = node;
    return 0;
}

int32_t parse_value_at(TorrentReader* r, uint32_t depth, uint32_t role, BencodeNode** out)
{
    *out = nullptr;
    int32_t rc = need(r, kValueLookahead);
    if (rc != 0)
        return rc;
    uint8_t c = 0;
    rc = peek(r, &c);
    if (rc != 0)
        return rc;
    uint32_t kind = 0;
    if (is_digit(c))
        kind = BENCODE_STRING;
    else if (c == 'i')
        kind = BENCODE_INTEGER;
    else if (c == 'l')
        kind = BENCODE_LIST;
    else if (c == 'd')
        kind = BENCODE_DICT;
    else
        return BT_ERR_INVALID_SEED;
    // The parse recurses once per level; the bound keeps a small seed from exhausting the stack.
    if ((kind == BENCODE_LIST || kind == BENCODE_DICT) && depth >= TORRENT_MAX_NESTING)
        return BT_ERR_INVALID_SEED;
    BencodeNode* node = nullptr;
    rc = new_node(r->parser, kind, &node);
    if (rc != 0)
        return rc;
    rc = node->ops->parse(r, node, depth, role);
    if (rc != 0) {
        torrent_node_free(node);
        return rc;
    }
    *out = node;
    return 0;
}

// ---- Sources ----------------------------------------------------------------------------------

int32_t memory_read_at(TorrentReader* r, uint64_t offset, uint8_t* buffer, size_t n, size_t* count)
{
    mem_copy(buffer, r->memory + offset, n);
    *count = n;
    return 0;
}

void memory_close(TorrentReader* r)
{
    r->memory = nullptr;
}

const TorrentSource kMemorySource = {
    memory_read_at,  // read_at: a copy out of the caller's bytes
    memory_close,    // close: forgets them
};

int32_t check_seed_size(uint64_t size)
{
    if (size == 0)
        return BT_ERR_INVALID_SEED;
    if (size > 0xFFFFFFFFu)
        return BT_ERR_SEED_FILE_TOO_LARGE;
    return 0;
}

}  // namespace

int32_t torrent_reader_create(TorrentParser* parser, uint8_t* window, uint32_t window_size, uint32_t filled,
                              TorrentReader** out)
{
    *out = nullptr;
    if (window_size < TORRENT_MIN_WINDOW)
        return BT_ERR_READ_WINDOW_TOO_SMALL;
    if (filled > window_size)
        return INVALID_ARGUMENT;
    void* block = nullptr;
    int32_t rc = pool_alloc(sizeof(TorrentReader), &block);
    if (rc != 0)
        return rc;
    TorrentReader* r = static_cast<TorrentReader*>(block);
    std::memset(r, 0, sizeof *r);
    r->window = window;
    r->window_size = window_size;
    r->read = filled;
    r->seed_size = filled;
    r->file = VZ_INVALID_FILE;
    r->keep_piece_hashes = 1;
    r->parser = parser;
    *out = r;
    return 0;
}

int32_t torrent_reader_open_memory(TorrentReader* reader, const uint8_t* seed, size_t size)
{
    int32_t rc = check_seed_size(size);
    if (rc != 0)
        return rc;
    reader->memory = seed;
    reader->seed_size = static_cast<uint32_t>(size);
    reader->source = &kMemorySource;
    return 0;
}

int32_t torrent_reader_enable_info_hash(TorrentReader* reader)
{
    if (reader->sha1 == nullptr) {
        void* block = nullptr;
        int32_t rc = pool_alloc(sizeof(Sha1Context), &block);
        if (rc != 0)
            return rc;
        reader->sha1 = static_cast<Sha1Context*>(block);
    }
    sha1_init(reader->sha1);
    reader->digest_enabled = 1;
    reader->inside_info = 0;
    return 0;
}

void torrent_reader_set_file_callback(TorrentReader* reader, TorrentFileCallback callback, Torrent* torrent,
                                         void* argument)
{
    reader->callback = callback;
    reader->torrent = torrent;
    reader->argument = argument;
}

int32_t torrent_reader_destroy(TorrentReader* reader)
{
    if (reader == nullptr)
        return 0;
    if (reader->source != nullptr)
        reader->source->close(reader);
    pool_free(reader->sha1);
    return pool_free(reader);
}

void torrent_finish_info_hash(TorrentReader* reader, Torrent* torrent)
{
    if (reader->digest_enabled == 0 || reader->sha1 == nullptr)
        return;
    sha1_final(reader->sha1, torrent->info_hash);
}

int32_t torrent_parse_value(TorrentReader* reader, BencodeNode** out)
{
    return parse_value_at(reader, 0, ROLE_TOP, out);
}

int32_t torrent_dict_get(const BencodeNode* dict, const char* key, BencodeNode** out)
{
    *out = nullptr;
    if (dict == nullptr || dict->kind != BENCODE_DICT || key == nullptr)
        return INVALID_ARGUMENT;
    BencodeNode probe{};
    probe.kind = BENCODE_STRING;
    probe.string.bytes = const_cast<char*>(key);
    SetNode* found = nullptr;
    Map* map = const_cast<Map*>(&dict->dict.map);
    map_find_node(map, reinterpret_cast<uintptr_t>(&probe), &found);
    if (found == set_end(map))
        return 0;
    const BencodeNode* stored = reinterpret_cast<const BencodeNode*>(map_pair_of(found)->key);
    // Keys are compared as texts; a stored key with a NUL inside is not the one asked for.
    if (stored->string.length == string_len(key))
        *out = static_cast<BencodeNode*>(map_pair_of(found)->value);
    return 0;
}

void torrent_node_free(BencodeNode* node)
{
    if (node == nullptr)
        return;
    node->ops->release(node);
    slab_free(node->parser->node_slabs[node->kind], node);
}

int32_t torrent_node_encode(const BencodeNode* node, char* out, size_t size, size_t* used)
{
    if (*used > size)
        return BUFFER_OVERFLOW;
    return node->ops->encode(node, out, size, used);
}
