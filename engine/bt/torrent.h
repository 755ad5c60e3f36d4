// Torrent parser: reads a BitTorrent seed (a bencoded metainfo file) into a Torrent record: the
// title, the sub-files with their folders, sizes and offsets, the piece length and hashes, the
// trackers and the 20-byte info hash.
//
// The seed is streamed through a small read window and never loaded whole. File entries (the
// dictionaries of the info dictionary's "files" list) are handed to a callback as soon as each
// is complete and freed after it, so memory does not grow with the number of files. Because
// entries arrive before the info dictionary's "name" may have been read, a caller first runs
// the title pass (torrent_read_title) and copies the title and text encoding into the Torrent
// before the full pass (torrent_parse_seed).
//
// Instances: the parser is an object (TorrentParser) with its own slabs, mode and window size.
// The engine's instance (TORRENT_PARSER_ENGINE) serves the BT task on the engine thread; the
// manager's (TORRENT_PARSER_MANAGER) summarises seeds on the manager thread. They share no state;
// both allocate from the engine-side page pool.
//
// A seed is outside input. The reader bounds the nesting of lists and dictionaries
// (TORRENT_MAX_NESTING), refuses a string longer than the bytes left in the seed, refuses integers
// that do not fit 64 bits, checks every sum of sizes, requires 20 hash bytes per piece and
// refuses titles and path elements that could name a file outside the download folder (empty,
// ".", "..", holding a NUL, '/', '\' or ':'); all of these give BT_ERR_INVALID_SEED. The other
// characters the file-name check refuses (< > | " * ? tab CR LF) become '_', so every name the
// parser gives is one the file layer accepts.
//
// Texts: 0 GBK, 1 UTF-8, 2 Big5. Names are converted by the encoding mode:
//   0  "name" / "path" in the seed's own encoding, unchanged
//   1  "name.utf-8" / "path.utf-8" converted from UTF-8 to GBK when present and convertible,
//      else "name" / "path" converted from the seed's encoding to GBK
//   2  as 1, to UTF-8          3  as 1, to Big5
//   4  "name.utf-8" / "path.utf-8" only, unchanged (BT_ERR_NO_UTF8_NAME without them)
//   5  the instance's current mode (taken at torrent_create); a stored mode of 5 or more acts as 1
// The seed's encoding is "encoding" of the top-level dictionary ("GBK"; "UTF-8", "UTF8",
// "utf-8", "utf8"; "Big5"); without it "codepage" 950 means Big5 and anything else GBK. In
// modes 1-3 the "name" and each "path" element of a seed in GBK is read as UTF-8 when
// charset_detect takes it for UTF-8 (seeds made today name no encoding and hold UTF-8), else as
// GBK; a text that is neither fails its conversion.
#pragma once

#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/containers/set.h"
#include "base/file/file.h"
#include "base/hash/sha1.h"
#include "base/memory/slab.h"
#include "engine/bt/torrent_status.h"

#include <cstddef>
#include <cstdint>

// Text encodings.
enum : uint32_t {
    TORRENT_TEXT_GBK = 0,
    TORRENT_TEXT_UTF8 = 1,
    TORRENT_TEXT_BIG5 = 2,
};

// Bencode value kinds.
enum : uint32_t {
    BENCODE_INTEGER = 0,
    BENCODE_STRING = 1,
    BENCODE_LIST = 2,
    BENCODE_DICT = 3,
};
constexpr uint32_t BENCODE_KIND_COUNT = 4;

constexpr uint32_t TORRENT_MAX_MODE = 5;            // modes 0..5
constexpr uint32_t TORRENT_DEFAULT_MODE = 1;        // GBK names
constexpr uint32_t TORRENT_DEFAULT_WINDOW = 1024;   // bytes of the read window
constexpr uint32_t TORRENT_MIN_WINDOW = 16;         // smaller windows are refused
constexpr uint32_t TORRENT_MAX_NESTING = 64;        // lists and dictionaries inside each other
constexpr size_t TORRENT_TITLE_SIZE = 248;          // title and file-name field, terminator included
constexpr size_t TORRENT_FOLDER_SIZE = 256;         // folder part of a sub-file, terminator included
constexpr size_t TORRENT_HASH_SIZE = 20;            // one piece hash, and the info hash

struct TorrentParser;
struct TorrentParserKind;
struct TorrentReader;
struct BencodeOps;
struct Torrent;

// One parsed value. Nodes come from the parser's four node slabs (one per kind) and are freed
// with torrent_node_free, which frees everything below them.
struct BencodeNode {
    uint32_t kind;             // BENCODE_*
    const BencodeOps* ops;     // the kind's parse, encode and free steps
    TorrentParser* parser;     // whose slabs the node (and its children) came from
    union {
        struct {
            uint64_t value;            // unsigned
            uint32_t encoded_length;   // from "i" to "e" inclusive
        } integer;
        struct {
            char* bytes;               // owned, NUL after the last byte; null when skipped
            uint32_t length;
            uint32_t encoded_length;   // digits + 1 + length
        } string;
        List list;                     // element nodes, owned
        struct {
            Map map;                   // key node -> value node, ordered by string_cmp of the keys
            uint32_t has_length;       // 1 when the dictionary holds the key "length"
        } dict;
    };
};

// Called for every file entry, in list order; a non-zero answer ends the parse with it. The
// entry is freed after the call. has_length is always 1 (an entry without "length" is refused).
using TorrentFileCallback = int32_t (*)(Torrent* torrent, void* argument, BencodeNode* entry, uint32_t has_length);

// Where a reader's refills come from: the seed file (through the file layer) or the caller's
// bytes in memory.
struct TorrentSource {
    // Reads up to n bytes of the seed at offset into buffer; *count the bytes obtained. 0 or an
    // error (a refill turns every error into BT_ERR_SEED_READ_FAILED).
    int32_t (*read_at)(TorrentReader* reader, uint64_t offset, uint8_t* buffer, size_t n, size_t* count);
    // Lets go of the source (closes the file).
    void (*close)(TorrentReader* reader);
};

// Streaming state of one pass over a seed.
struct TorrentReader {
    uint8_t* window;                 // read buffer, owned by the caller of the pass
    uint32_t window_size;
    uint32_t read;                   // bytes read from the seed so far
    uint32_t consumed;               // bytes consumed by the parse; read - consumed are available
    uint32_t position;               // window index of the next unread byte
    VzFile file;                     // seed file handle, VZ_INVALID_FILE when none
    uint32_t seed_size;
    uint32_t digest_enabled;
    Sha1Context* sha1;               // owned; null unless the digest is enabled
    uint32_t inside_info;            // 1 while the top-level "info" value is consumed
    uint32_t length_key_count;       // keys "length" met anywhere in the seed
    uint32_t drop_file_entries;      // free file entries without keeping them (title pass)
    uint32_t keep_piece_hashes;      // 0: the bytes of "pieces" are read past, not stored
    TorrentFileCallback callback;
    void* argument;
    Torrent* torrent;
    TorrentParser* parser;           // node slabs
    const TorrentSource* source;     // where refills come from; null when the window is all
    const uint8_t* memory;           // the seed bytes of a memory source
};

// One sub-file.
struct TorrentFileInfo {
    uint32_t index;       // place in the seed's file list, from 0
    char* name;           // owned; null for a sub-file outside the selected set
    uint32_t name_length;
    char* path;           // owned; folder below the download folder ending in "/" ("" for a
                          // single-file seed); null outside the selected set
    uint32_t path_length;
    uint64_t offset;      // first byte in the torrent's byte stream
    uint64_t size;
};

// One parsed seed.
struct Torrent {
    char title[TORRENT_TITLE_SIZE];  // NUL-terminated, at most 247 bytes of text
    uint32_t title_length;
    uint64_t total_size;             // sum of the sub-file sizes
    uint32_t file_count;
    uint8_t info_hash[TORRENT_HASH_SIZE];
    Map files;                       // index -> TorrentFileInfo*
    uint32_t text_encoding;          // the seed's own encoding
    uint32_t mode;                   // encoding mode 0..5
    uint32_t piece_length;
    uint8_t* piece_hashes;           // owned, 20 bytes per piece; null when not kept
    uint32_t piece_hashes_length;
    List trackers;                   // owned NUL-terminated URL texts
    Set* selected;                   // not owned: selected indices (as pointer values); null = all
    uint64_t next_offset;            // sum of the sizes read so far
    uint32_t keep_piece_hashes;      // 1 at creation
    uint32_t multi_file;             // 1 at creation, 0 for a single-file seed
    TorrentParser* parser;           // whose slabs the record came from
};

// One parser instance.
struct TorrentParser {
    const TorrentParserKind* kind;
    Slab* torrent_slab;                       // Torrent records (2)
    Slab* file_slab;                          // TorrentFileInfo records (1)
    Slab* node_slabs[BENCODE_KIND_COUNT];     // nodes of each kind (50 each)
    uint32_t mode;                            // current encoding mode
    uint32_t window_size;                     // read window of a pass
};

// What differs between the instances: start-up and the mode setter.
struct TorrentParserKind {
    const char* name;
    // Sets the instance's mode and window size at start.
    void (*load_settings)(TorrentParser* parser);
    // Keeps a new mode beyond the instance (the engine's setting) or nothing.
    void (*store_mode)(uint32_t mode);
};

// The engine's instance: mode and window are read from the engine settings
// bt.encoding_switch_mode (default 1) and bt.seed_read_max_len (default 1024) at start; the mode
// setter writes a new mode to bt.encoding_switch_mode as well as to the instance.
extern const TorrentParserKind TORRENT_PARSER_ENGINE;
// The manager's instance: mode 1 and window 1024, no settings.
extern const TorrentParserKind TORRENT_PARSER_MANAGER;

// ---- Instance -------------------------------------------------------------------------------
// Creates the slabs (on failure those made are destroyed and the error returned), then sets
// mode and window through the kind.
[[nodiscard]] int32_t torrent_module_init(TorrentParser* parser, const TorrentParserKind* kind);
// Destroys the node slabs, the sub-file slab and the torrent slab.
int32_t torrent_module_uninit(TorrentParser* parser);
// BT_ERR_INVALID_ENCODING_MODE above 5; else the instance's mode (and, for the engine, its
// setting).
[[nodiscard]] int32_t torrent_set_encoding_mode(TorrentParser* parser, uint32_t mode);

// ---- Records --------------------------------------------------------------------------------
// A cleared Torrent with the given mode (5: the instance's mode; BT_ERR_INVALID_ENCODING_MODE
// above 5) and selected set (may be null).
[[nodiscard]] int32_t torrent_create(TorrentParser* parser, Torrent** out, uint32_t mode, Set* selected);
// Frees the trackers, every sub-file, the piece hashes and the record; null is harmless.
int32_t torrent_destroy(Torrent* torrent);
// Copies at most 248 bytes of text, stopping after a NUL; a NUL at length when length < 248.
void torrent_set_title(Torrent* torrent, const char* text, uint32_t length);
void torrent_set_text_encoding(Torrent* torrent, uint32_t encoding);
// Frees a sub-file record's name and path and clears them (a scratch record of a caller that
// copied them).
void torrent_file_info_clear(TorrentFileInfo* record);

// ---- Passes ---------------------------------------------------------------------------------
// Title pass: file entries and piece hashes are read past. Writes the count of "length" keys;
// without "info" nothing else and 0. Otherwise the seed's text encoding and, when title_length
// (in: buffer size) holds the title and its terminator, the title and its length; else
// BUFFER_OVERFLOW. BT_ERR_INVALID_ENCODING_MODE for a mode above 5.
[[nodiscard]] int32_t torrent_read_title(TorrentParser* parser, const char* seed_path, uint32_t mode, uint32_t* text_encoding,
                           uint32_t* length_key_count, char* title, uint32_t* title_length);
// Full pass: every file entry goes to callback(torrent, argument, entry, 1); then the seed is
// interpreted into the torrent. A failed pass leaves the sub-files added so far; the caller
// destroys the torrent.
[[nodiscard]] int32_t torrent_parse_seed(Torrent* torrent, const char* seed_path, TorrentFileCallback callback, void* argument);
// torrent_parse_seed with torrent_add_file_entry (the engine's use).
[[nodiscard]] int32_t torrent_load_seed(Torrent* torrent, const char* seed_path);
// The same passes over a seed held in memory (size bytes; BT_ERR_INVALID_SEED for 0,
// BT_ERR_SEED_FILE_TOO_LARGE for 4 GiB or more).
[[nodiscard]] int32_t torrent_read_title_memory(TorrentParser* parser, const uint8_t* seed, size_t size, uint32_t mode,
                                  uint32_t* text_encoding, uint32_t* length_key_count, char* title,
                                  uint32_t* title_length);
[[nodiscard]] int32_t torrent_parse_seed_memory(Torrent* torrent, const uint8_t* seed, size_t size, TorrentFileCallback callback,
                                  void* argument);
[[nodiscard]] int32_t torrent_load_seed_memory(Torrent* torrent, const uint8_t* seed, size_t size);

// A callback: parses the entry into a new record and keeps it in the torrent's map.
[[nodiscard]] int32_t torrent_add_file_entry(Torrent* torrent, void* argument, BencodeNode* entry, uint32_t has_length);
// Fills record from a file entry: index = the torrent's sub-file count; for a selected index
// the name and folder path converted by the torrent's mode; offset and size. The torrent's
// count, next offset and total size grow. On failure the record is left without name and path
// and the torrent unchanged.
[[nodiscard]] int32_t torrent_parse_file_entry(Torrent* torrent, const BencodeNode* entry, TorrentFileInfo* record);

// ---- Steps of the interpretation (used by the passes) ---------------------------------------
// Interprets the top-level dictionary: "info", encoding, trackers, title, info hash (when the
// reader digests), piece length and hashes, the single-file case, and the size checks.
[[nodiscard]] int32_t torrent_parse_info(Torrent* torrent, TorrentReader* reader, const BencodeNode* top);
// The seed's text encoding from the top-level dictionary into the torrent.
[[nodiscard]] int32_t torrent_parse_encoding(Torrent* torrent, const BencodeNode* top);
// The title from the info dictionary, by the torrent's mode, into title (size bytes).
[[nodiscard]] int32_t torrent_parse_name(const Torrent* torrent, const BencodeNode* info, char* title, size_t size,
                           uint32_t* length);
// The trackers from "announce" (split at ';') and "announce-list".
[[nodiscard]] int32_t torrent_parse_announce(Torrent* torrent, const BencodeNode* top);
// Converts a string node's text from one encoding to another into buffer (NUL-terminated;
// length without it). Same encodings: a copy cut to size - 1 bytes at a character boundary.
// BT_ERR_INVALID_SEED for size 0, a text holding a NUL or a string whose bytes were not kept;
// the conversion's code when it fails or does not fit.
[[nodiscard]] int32_t torrent_convert_text(const BencodeNode* text, uint32_t from, uint32_t to, char* buffer, size_t size,
                             size_t* length);
// Whether a converted title or path element is safe as one name below the download folder: not
// empty, not "." or "..", no NUL, '/', '\' or ':' outside a double-byte character of encoding.
bool torrent_name_is_safe(const char* text, size_t length, uint32_t encoding);
// Replaces every other character the file-name check refuses in a name (< > | " * ? tab CR LF)
// outside a double-byte character of encoding by '_', in place.
void torrent_name_sanitize(char* text, size_t length, uint32_t encoding);

// ---- Queries (read the record) --------------------------------------------------------------
const char* torrent_get_title(const Torrent* torrent);
uint32_t torrent_get_file_count(const Torrent* torrent);
// BT_ERR_INVALID_FILE_INDEX when the index is at or past the count or absent; else the record,
// and BT_ERR_FILE_INFO_INCOMPLETE when it has no name or path (a sub-file outside the selected
// set).
[[nodiscard]] int32_t torrent_get_file_info(Torrent* torrent, uint32_t index, TorrentFileInfo** out);
// Both texts NUL-terminated with their lengths; when either does not fit its buffer (in: size),
// both needed sizes (length + 1) are written back and BUFFER_OVERFLOW returned.
[[nodiscard]] int32_t torrent_get_file_path_and_name(Torrent* torrent, uint32_t index, char* path, uint32_t* path_length,
                                       char* name, uint32_t* name_length);
[[nodiscard]] int32_t torrent_get_file_name(Torrent* torrent, uint32_t index, char* buffer, uint32_t* length);
// Folder path followed by the name, and the size; BUFFER_OVERFLOW when they do not fit with the
// terminator.
[[nodiscard]] int32_t torrent_get_file_full_path(Torrent* torrent, uint32_t index, char* buffer, uint32_t* length,
                                   uint64_t* size);
[[nodiscard]] int32_t torrent_get_file_size(Torrent* torrent, uint32_t index, uint64_t* size);
void torrent_get_info_hash(const Torrent* torrent, const uint8_t** out);
uint64_t torrent_get_total_size(const Torrent* torrent);
uint32_t torrent_get_piece_length(const Torrent* torrent);
// Total size over the piece length, rounded up (0 for a piece length of 0).
uint32_t torrent_get_piece_count(const Torrent* torrent);
void torrent_get_piece_hashes(const Torrent* torrent, const uint8_t** out, uint32_t* length);
void torrent_get_trackers(Torrent* torrent, List** out);
bool torrent_is_multi_file(const Torrent* torrent);

// ---- Reader ---------------------------------------------------------------------------------
// A reader over the caller's window of window_size bytes, of which `filled` already hold seed
// bytes (a seed held whole in the window needs no source). BT_ERR_READ_WINDOW_TOO_SMALL below
// TORRENT_MIN_WINDOW bytes.
[[nodiscard]] int32_t torrent_reader_create(TorrentParser* parser, uint8_t* window, uint32_t window_size, uint32_t filled,
                              TorrentReader** out);
// BT_ERR_SEED_FILE_NOT_EXIST when the file does not exist; the file layer's errors for open and
// size; BT_ERR_INVALID_SEED for an empty seed, BT_ERR_SEED_FILE_TOO_LARGE for one of 4 GiB or
// more.
[[nodiscard]] int32_t torrent_reader_open_file(TorrentReader* reader, const char* path);
// Streams a seed held in memory through the window (BT_ERR_INVALID_SEED for 0 bytes,
// BT_ERR_SEED_FILE_TOO_LARGE for 4 GiB or more).
[[nodiscard]] int32_t torrent_reader_open_memory(TorrentReader* reader, const uint8_t* seed, size_t size);
// Digests the raw bytes of the top-level "info" value (SHA-1) while they are consumed.
[[nodiscard]] int32_t torrent_reader_enable_info_hash(TorrentReader* reader);
void torrent_reader_set_file_callback(TorrentReader* reader, TorrentFileCallback callback, Torrent* torrent,
                                         void* argument);
// Closes the seed, frees the digest and the reader (not the window); null is harmless.
int32_t torrent_reader_destroy(TorrentReader* reader);
// Writes the info-hash digest into the torrent.
void torrent_finish_info_hash(TorrentReader* reader, Torrent* torrent);

// Parses the next value as the seed's top-level value. BT_ERR_INVALID_SEED for malformed input,
// nesting deeper than TORRENT_MAX_NESTING or a string longer than the rest of the seed;
// INVALID_ARGUMENT for an integer or string length that is not a plain unsigned decimal;
// MAP_DUPLICATE_KEY for a repeated key.
[[nodiscard]] int32_t torrent_parse_value(TorrentReader* reader, BencodeNode** out);
// The value under key (a NUL-terminated text) in a dictionary node, null when absent;
// INVALID_ARGUMENT for a null dictionary or key, or a node that is not a dictionary.
[[nodiscard]] int32_t torrent_dict_get(const BencodeNode* dict, const char* key, BencodeNode** out);
// Frees a node and everything it owns; null is harmless.
void torrent_node_free(BencodeNode* node);
// Appends the node in bencode form at out + *used (size bytes in all); BUFFER_OVERFLOW when it
// does not fit.
[[nodiscard]] int32_t torrent_node_encode(const BencodeNode* node, char* out, size_t size, size_t* used);
