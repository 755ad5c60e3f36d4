// Torrent parser instances, Torrent records, the two passes over a seed and the queries.
#include "engine/bt/torrent.h"

#include "base/memory/pool.h"
#include "base/text/string.h"

#include <cstring>

namespace {

// Turns a torrent seed, from a path or from memory, into a Torrent record, and answers questions
// about it afterwards. A light pass reads only the title and encoding. The full pass hands file
// entries to a callback while the bencode tree is being parsed, then takes the remaining fields
// from the finished tree. For a seed with several files the title must be on the record before the
// full pass, because that pass checks it against the seed's own. Records and nodes come from slabs
// held by the parser instance, so a Torrent has to be destroyed before its parser is
// uninitialised.
constexpr uint32_t kTorrentSlabCount = 2;
constexpr uint32_t kFileSlabCount = 1;
constexpr uint32_t kNodeSlabCount = 50;

// Clears the caller's pointer as well, so destroying a slab twice, or one that was never created,
// does nothing.
void destroy_slab(Slab** slab)
{
    if (*slab != nullptr)
        slab_destroy(*slab);
    *slab = nullptr;
}

// Where a pass reads its seed from: a path or bytes in memory.
struct SeedInput {
    // A non-null path wins; bytes and size are used only when it is null.
    const char* path;
    const uint8_t* bytes;
    size_t size;
};

// What a pass holds; released in reverse by close_pass.
struct TorrentPass {
    uint8_t* window = nullptr;
    TorrentReader* reader = nullptr;
    BencodeNode* top = nullptr;
};

// Also runs after a pass that failed halfway, when the members not yet acquired are still null.
// The tree goes before the reader and the reader before the window, since the reader was created
// over that window. The final reset keeps a second call from freeing anything again.
void close_pass(TorrentPass* pass)
{
    torrent_node_free(pass->top);
    torrent_reader_destroy(pass->reader);
    pool_free(pass->window);
    *pass = TorrentPass{};
}

// Window, reader and seed; then the top-level value, which must be a dictionary.
int32_t open_pass(TorrentParser* parser, const SeedInput& input, TorrentPass* pass,
                  int32_t (*prepare)(TorrentReader* reader, void* context), void* context)
{
    // Checked before anything is allocated, so a window size that is too small costs nothing to
    // refuse.
    if (parser->window_size < TORRENT_MIN_WINDOW)
        return BT_ERR_READ_WINDOW_TOO_SMALL;
    void* window = nullptr;
    int32_t rc = pool_alloc(parser->window_size, &window);
    if (rc != 0)
        return rc;
    // Each resource is stored in the pass as soon as it exists. On failure nothing is released
    // here: the caller must run close_pass whatever the result.
    pass->window = static_cast<uint8_t*>(window);
    rc = torrent_reader_create(parser, pass->window, parser->window_size, 0, &pass->reader);
    if (rc == 0) {
        if (input.path != nullptr)
            rc = torrent_reader_open_file(pass->reader, input.path);
        else
            rc = torrent_reader_open_memory(pass->reader, input.bytes, input.size);
    }
    // The hook runs after the seed is open and before the first value is parsed, because its
    // switches and callbacks affect how that parse treats entries and piece hashes.
    if (rc == 0)
        rc = prepare(pass->reader, context);
    if (rc == 0)
        rc = torrent_parse_value(pass->reader, &pass->top);
    // top is looked at only after a successful parse; otherwise it may still be null.
    if (rc == 0 && pass->top->kind != BENCODE_DICT)
        rc = BT_ERR_INVALID_SEED;
    return rc;
}

// The outputs of a title pass. title_length works both ways: on entry the capacity of title
// including the terminator, on success the title's length without it.
struct TitleRequest {
    uint32_t mode;
    uint32_t* text_encoding;
    uint32_t* length_key_count;
    char* title;
    uint32_t* title_length;
};

int32_t prepare_title_pass(TorrentReader* reader, void*)
{
    // A title needs neither the file entries nor the piece hashes, so this pass tells the reader
    // not to keep them.
    reader->drop_file_entries = 1;
    reader->keep_piece_hashes = 0;
    return 0;
}

// Builds a temporary Torrent so that the encoding and name rules are the same ones the full pass
// applies, copies the result out and destroys the record. Outputs are written as they become
// known, so length_key_count and text_encoding may be set even when a later step fails.
int32_t read_title(TorrentParser* parser, const SeedInput& input, const TitleRequest& request)
{
    TorrentPass pass;
    int32_t rc = open_pass(parser, input, &pass, prepare_title_pass, nullptr);
    if (rc != 0) {
        close_pass(&pass);
        return rc;
    }
    *request.length_key_count = pass.reader->length_key_count;
    // open_pass made sure the top-level value is a dictionary: the look-up cannot fail.
    BencodeNode* info = nullptr;
    (void)torrent_dict_get(pass.top, "info", &info);
    // A seed without an info dictionary counts as success here: the title, its length and the
    // encoding stay as the caller left them. The full pass refuses the same seed with
    // BT_ERR_INVALID_SEED.
    if (info == nullptr) {
        close_pass(&pass);
        return 0;
    }
    Torrent* temp = nullptr;
    rc = info->kind == BENCODE_DICT ? torrent_create(parser, &temp, request.mode, nullptr) : BT_ERR_INVALID_SEED;
    if (rc == 0)
        rc = torrent_parse_encoding(temp, pass.top);
    if (rc == 0) {
        *request.text_encoding = temp->text_encoding;
        rc = torrent_parse_name(temp, info, temp->title, sizeof temp->title, &temp->title_length);
    }
    if (rc == 0) {
        // Strictly less, to leave room for the terminator: a 5-byte title needs a capacity of at
        // least 6. On overflow title_length keeps the caller's value and does not report the size
        // needed.
        if (temp->title_length < *request.title_length) {
            mem_copy(request.title, temp->title, temp->title_length + 1);
            *request.title_length = temp->title_length;
        } else {
            rc = BUFFER_OVERFLOW;
        }
    }
    // temp is still null when info was not a dictionary or the creation failed; torrent_destroy
    // accepts that.
    torrent_destroy(temp);
    close_pass(&pass);
    return rc;
}

struct SeedRequest {
    Torrent* torrent;
    TorrentFileCallback callback;
    void* argument;
};

int32_t prepare_full_pass(TorrentReader* reader, void* context)
{
    const SeedRequest* request = static_cast<const SeedRequest*>(context);
    // Switched on before the parse starts, because torrent_parse_info completes the hash from this
    // same reader afterwards.
    int32_t rc = torrent_reader_enable_info_hash(reader);
    if (rc != 0)
        return rc;
    torrent_reader_set_file_callback(reader, request->callback, request->torrent, request->argument);
    // Only ever turns keeping off; a record that wants the hashes leaves the reader's own setting
    // alone.
    if (request->torrent->keep_piece_hashes == 0)
        reader->keep_piece_hashes = 0;
    return 0;
}

// File entries reach the callback inside open_pass, while the torrent-level fields are filled only
// afterwards by torrent_parse_info. A callback therefore cannot count on the piece length or the
// info hash. On failure the record may be partly filled and still belongs to the caller.
int32_t parse_seed(Torrent* torrent, const SeedInput& input, TorrentFileCallback callback, void* argument)
{
    SeedRequest request{torrent, callback, argument};
    TorrentPass pass;
    int32_t rc = open_pass(torrent->parser, input, &pass, prepare_full_pass, &request);
    if (rc == 0)
        rc = torrent_parse_info(torrent, pass.reader, pass.top);
    close_pass(&pass);
    return rc;
}

// The single-file case: one sub-file named after the title, in the download folder itself.
int32_t add_single_file(Torrent* torrent, uint64_t size)
{
    void* record = nullptr;
    void* name = nullptr;
    void* path = nullptr;
    int32_t rc = slab_alloc(torrent->parser->file_slab, &record);
    if (rc == 0)
        rc = pool_alloc(torrent->title_length + 1, &name);
    // One byte for an empty string. The path must not be null, or torrent_get_file_info would
    // report the record as incomplete.
    if (rc == 0)
        rc = pool_alloc(1, &path);
    TorrentFileInfo* file = static_cast<TorrentFileInfo*>(record);
    if (rc == 0) {
        std::memset(file, 0, sizeof *file);
        file->name = static_cast<char*>(name);
        mem_copy(file->name, torrent->title, torrent->title_length + 1);
        file->name_length = torrent->title_length;
        file->path = static_cast<char*>(path);
        file->path[0] = '\0';
        file->size = size;
        // The only sub-file gets index 0, which matches the file_count of 1 set below.
        MapPair pair{0, file};
        rc = map_insert(&torrent->files, &pair);
    }
    // The record was not taken over by the map, so the three allocations are undone here; those
    // that never happened are still null. The torrent's totals are untouched at this point.
    if (rc != 0) {
        pool_free(path);
        pool_free(name);
        if (record != nullptr)
            slab_free(torrent->parser->file_slab, record);
        return rc;
    }
    torrent->total_size = size;
    torrent->next_offset = size;
    torrent->file_count = 1;
    torrent->multi_file = 0;
    return 0;
}

// The piece hashes must cover the data exactly: 20 bytes for each piece.
int32_t check_pieces(const Torrent* torrent, const BencodeNode* pieces)
{
    // The caller must have ruled out a piece length of 0. A short last piece counts as a whole
    // one: 1000 bytes in pieces of 300 give 3 full pieces and a remainder of 100, so 4 pieces and
    // 80 hash bytes.
    uint64_t count = torrent->total_size / torrent->piece_length;
    if (torrent->total_size % torrent->piece_length != 0)
        ++count;
    // count has 64 bits, so the multiplication cannot wrap once the first test has passed. That
    // limit also keeps the 32-bit result of torrent_get_piece_count exact.
    if (count > UINT32_MAX || pieces->string.length != count * TORRENT_HASH_SIZE)
        return BT_ERR_INVALID_SEED;
    return 0;
}

TorrentFileInfo* find_file(Torrent* torrent, uint32_t index)
{
    if (index >= torrent->file_count)
        return nullptr;
    void* value = nullptr;
    map_find(&torrent->files, index, &value);
    return static_cast<TorrentFileInfo*>(value);
}

}  // namespace

// ---- Instance ---------------------------------------------------------------------------------

int32_t torrent_module_init(TorrentParser* parser, const TorrentParserKind* kind)
{
    // Zeroing first leaves every slab pointer null, so the uninit call below can clean up after a
    // failure at any of the creations.
    std::memset(parser, 0, sizeof *parser);
    int32_t rc = slab_create(sizeof(Torrent), kTorrentSlabCount, &parser->torrent_slab);
    if (rc == 0)
        rc = slab_create(sizeof(TorrentFileInfo), kFileSlabCount, &parser->file_slab);
    for (uint32_t k = 0; rc == 0 && k < BENCODE_KIND_COUNT; ++k)
        rc = slab_create(sizeof(BencodeNode), kNodeSlabCount, &parser->node_slabs[k]);
    if (rc != 0) {
        torrent_module_uninit(parser);
        return rc;
    }
    parser->kind = kind;
    // The defaults go in before load_settings, which may replace them; the other way round they
    // would overwrite the loaded values.
    parser->mode = TORRENT_DEFAULT_MODE;
    parser->window_size = TORRENT_DEFAULT_WINDOW;
    kind->load_settings(parser);
    return 0;
}

// Torrents return their memory to these slabs in torrent_destroy, so none may still be alive when
// this runs.
int32_t torrent_module_uninit(TorrentParser* parser)
{
    for (uint32_t k = BENCODE_KIND_COUNT; k-- > 0;)
        destroy_slab(&parser->node_slabs[k]);
    destroy_slab(&parser->file_slab);
    destroy_slab(&parser->torrent_slab);
    return 0;
}

int32_t torrent_set_encoding_mode(TorrentParser* parser, uint32_t mode)
{
    if (mode > TORRENT_MAX_MODE)
        return BT_ERR_INVALID_ENCODING_MODE;
    // Affects only records created later with TORRENT_MAX_MODE; existing ones keep the mode copied
    // at their creation. The value is also passed to the kind's store_mode.
    parser->mode = mode;
    parser->kind->store_mode(mode);
    return 0;
}

// ---- Records ----------------------------------------------------------------------------------

int32_t torrent_create(TorrentParser* parser, Torrent** out, uint32_t mode, Set* selected)
{
    *out = nullptr;
    if (mode > TORRENT_MAX_MODE)
        return BT_ERR_INVALID_ENCODING_MODE;
    void* block = nullptr;
    int32_t rc = slab_alloc(parser->torrent_slab, &block);
    if (rc != 0)
        return rc;
    Torrent* torrent = static_cast<Torrent*>(block);
    std::memset(torrent, 0, sizeof *torrent);
    map_init(&torrent->files, map_compare_words);
    list_init(&torrent->trackers);
    // TORRENT_MAX_MODE as an argument means the parser's current mode; a lower value is taken as
    // it is.
    torrent->mode = mode == TORRENT_MAX_MODE ? parser->mode : mode;
    // Only the pointer is kept and torrent_destroy does not free the set, so the caller keeps
    // ownership and must let it outlive its use by the record.
    torrent->selected = selected;
    torrent->keep_piece_hashes = 1;
    // Assumed until add_single_file proves otherwise.
    torrent->multi_file = 1;
    torrent->parser = parser;
    *out = torrent;
    return 0;
}

// Frees the strings but neither the record nor its other fields. Afterwards torrent_get_file_size
// still answers for the index, while torrent_get_file_info returns BT_ERR_FILE_INFO_INCOMPLETE.
// Nulling the pointers prevents a second free when torrent_destroy clears the record again.
void torrent_file_info_clear(TorrentFileInfo* record)
{
    pool_free(record->name);
    pool_free(record->path);
    record->name = nullptr;
    record->path = nullptr;
    record->name_length = 0;
    record->path_length = 0;
}

int32_t torrent_destroy(Torrent* torrent)
{
    if (torrent == nullptr)
        return 0;
    void* tracker = nullptr;
    for (list_pop_front(&torrent->trackers, &tracker); tracker != nullptr;
         list_pop_front(&torrent->trackers, &tracker))
        pool_free(tracker);
    // The map holds only pointers to the records, so each is freed by hand. The map's nodes stay
    // linked until map_clear, which keeps the walk valid.
    for (SetNode* n = set_first(&torrent->files); n != set_end(&torrent->files); n = set_next(&torrent->files, n)) {
        TorrentFileInfo* file = static_cast<TorrentFileInfo*>(map_pair_of(n)->value);
        torrent_file_info_clear(file);
        slab_free(torrent->parser->file_slab, file);
    }
    map_clear(&torrent->files);
    pool_free(torrent->piece_hashes);
    return slab_free(torrent->parser->torrent_slab, torrent);
}

void torrent_set_title(Torrent* torrent, const char* text, uint32_t length)
{
    // Copies up to and including the terminator, or until the title is full. The cut at length
    // follows, and title_length is then measured, so it is the shorter of the two: "movie" with
    // length 3 gives "mov" and 3, with length 10 it gives "movie" and 5.
    size_t n = 0;
    while (n < TORRENT_TITLE_SIZE) {
        torrent->title[n] = text[n];
        if (text[n++] == '\0')
            break;
    }
    if (length < TORRENT_TITLE_SIZE)
        torrent->title[length] = '\0';
    else
        torrent->title[TORRENT_TITLE_SIZE - 1] = '\0';
    torrent->title_length = static_cast<uint32_t>(string_len(torrent->title));
}

void torrent_set_text_encoding(Torrent* torrent, uint32_t encoding)
{
    torrent->text_encoding = encoding;
}

// ---- Passes -----------------------------------------------------------------------------------

int32_t torrent_read_title(TorrentParser* parser, const char* seed_path, uint32_t mode, uint32_t* text_encoding,
                           uint32_t* length_key_count, char* title, uint32_t* title_length)
{
    if (seed_path == nullptr)
        return INVALID_ARGUMENT;
    return read_title(parser, SeedInput{seed_path, nullptr, 0},
                      TitleRequest{mode, text_encoding, length_key_count, title, title_length});
}

int32_t torrent_read_title_memory(TorrentParser* parser, const uint8_t* seed, size_t size, uint32_t mode,
                                  uint32_t* text_encoding, uint32_t* length_key_count, char* title,
                                  uint32_t* title_length)
{
    return read_title(parser, SeedInput{nullptr, seed, size},
                      TitleRequest{mode, text_encoding, length_key_count, title, title_length});
}

// The callback receives each file entry in place of torrent_add_file_entry, so the record's file
// map is filled only if the callback does so.
int32_t torrent_parse_seed(Torrent* torrent, const char* seed_path, TorrentFileCallback callback, void* argument)
{
    if (seed_path == nullptr)
        return INVALID_ARGUMENT;
    return parse_seed(torrent, SeedInput{seed_path, nullptr, 0}, callback, argument);
}

int32_t torrent_parse_seed_memory(Torrent* torrent, const uint8_t* seed, size_t size, TorrentFileCallback callback,
                                  void* argument)
{
    return parse_seed(torrent, SeedInput{nullptr, seed, size}, callback, argument);
}

// The usual full load: torrent_add_file_entry stores each entry in the record's file map.
int32_t torrent_load_seed(Torrent* torrent, const char* seed_path)
{
    return torrent_parse_seed(torrent, seed_path, torrent_add_file_entry, nullptr);
}

int32_t torrent_load_seed_memory(Torrent* torrent, const uint8_t* seed, size_t size)
{
    return torrent_parse_seed_memory(torrent, seed, size, torrent_add_file_entry, nullptr);
}

int32_t torrent_add_file_entry(Torrent* torrent, void*, BencodeNode* entry, uint32_t)
{
    void* block = nullptr;
    int32_t rc = slab_alloc(torrent->parser->file_slab, &block);
    if (rc != 0)
        return rc;
    TorrentFileInfo* record = static_cast<TorrentFileInfo*>(block);
    // Zeroed before parsing so that the failure path below can clear a record whose strings were
    // never set.
    std::memset(record, 0, sizeof *record);
    rc = torrent_parse_file_entry(torrent, entry, record);
    if (rc == 0) {
        // The key is the index that torrent_parse_file_entry put into the record. Once inserted,
        // the record belongs to the torrent and is freed by torrent_destroy.
        MapPair pair{record->index, record};
        rc = map_insert(&torrent->files, &pair);
    }
    if (rc != 0) {
        torrent_file_info_clear(record);
        slab_free(torrent->parser->file_slab, record);
    }
    return rc;
}

// Takes the torrent-level fields from the finished tree. The order matters: encoding before name,
// as in the title pass; piece length before the piece check that divides by it; and the single
// file's size before that check too, since it sets total_size.
int32_t torrent_parse_info(Torrent* torrent, TorrentReader* reader, const BencodeNode* top)
{
    BencodeNode* info = nullptr;
    int32_t rc = torrent_dict_get(top, "info", &info);
    if (rc != 0)
        return rc;
    if (info == nullptr || info->kind != BENCODE_DICT)
        return BT_ERR_INVALID_SEED;
    // The entries handed over during the pass were placed below the title set before it; the
    // seed's own title must be that one (a seed rewritten between the passes is refused).
    char preset[TORRENT_TITLE_SIZE];
    uint32_t preset_length = torrent->title_length;
    // Saved because torrent_parse_name writes into the same title buffer. The comparison is needed
    // only when entries were already handed over, that is when file_count is not 0; a single-file
    // seed needs no title beforehand.
    mem_copy(preset, torrent->title, sizeof preset);
    rc = torrent_parse_encoding(torrent, top);
    if (rc == 0)
        rc = torrent_parse_announce(torrent, top);
    if (rc == 0)
        rc = torrent_parse_name(torrent, info, torrent->title, sizeof torrent->title, &torrent->title_length);
    if (rc == 0 && torrent->file_count != 0 &&
        mem_equal_sized(preset, preset_length, torrent->title, torrent->title_length) == 0)
        rc = BT_ERR_INVALID_SEED;
    if (rc != 0)
        return rc;
    // Completes the hashing switched on in prepare_full_pass, so it has to run while the reader
    // still exists, before close_pass.
    torrent_finish_info_hash(reader, torrent);

    // info is a dictionary, so the look-ups cannot fail; an absent key leaves null.
    BencodeNode* piece_length = nullptr;
    BencodeNode* pieces = nullptr;
    BencodeNode* length = nullptr;
    BencodeNode* files = nullptr;
    (void)torrent_dict_get(info, "piece length", &piece_length);
    (void)torrent_dict_get(info, "pieces", &pieces);
    (void)torrent_dict_get(info, "length", &length);
    (void)torrent_dict_get(info, "files", &files);
    // A piece length of 0 (or one that 32 bits cannot hold) would divide by zero later.
    if (piece_length == nullptr || piece_length->kind != BENCODE_INTEGER || piece_length->integer.value == 0 ||
        piece_length->integer.value > UINT32_MAX)
        return BT_ERR_INVALID_SEED;
    torrent->piece_length = static_cast<uint32_t>(piece_length->integer.value);
    if (pieces == nullptr || pieces->kind != BENCODE_STRING)
        return BT_ERR_INVALID_SEED;

    // Exactly one of "length" (one file) and "files" (a list of entries, already handed over).
    if (length != nullptr) {
        // Entries already handed over would clash with the single sub-file, which takes index 0
        // and resets the count and the total size.
        if (length->kind != BENCODE_INTEGER || files != nullptr || torrent->file_count != 0)
            return BT_ERR_INVALID_SEED;
        rc = add_single_file(torrent, length->integer.value);
        if (rc != 0)
            return rc;
    } else if (files == nullptr || files->kind != BENCODE_LIST) {
        return BT_ERR_INVALID_SEED;
    }
    // The length of the hash string is checked even when the hashes are not kept; only the copy
    // below is skipped then.
    rc = check_pieces(torrent, pieces);
    if (rc != 0 || torrent->keep_piece_hashes == 0)
        return rc;
    if (pieces->string.bytes == nullptr)
        return BT_ERR_INVALID_SEED;
    void* block = nullptr;
    // An empty torrent has no hashes; asking for 1 byte avoids a zero-size allocation.
    rc = pool_alloc(pieces->string.length == 0 ? 1 : pieces->string.length, &block);
    if (rc != 0)
        return rc;
    // The old hashes are freed only after the new block is secured, so a failed allocation leaves
    // the record's previous hashes in place.
    pool_free(torrent->piece_hashes);
    torrent->piece_hashes = static_cast<uint8_t*>(block);
    if (pieces->string.length != 0)
        mem_copy(torrent->piece_hashes, pieces->string.bytes, pieces->string.length);
    torrent->piece_hashes_length = pieces->string.length;
    return 0;
}

// ---- Queries ----------------------------------------------------------------------------------

const char* torrent_get_title(const Torrent* torrent)
{
    return torrent->title;
}

uint32_t torrent_get_file_count(const Torrent* torrent)
{
    return torrent->file_count;
}

// Returns the torrent's own record, not a copy; it is valid until torrent_destroy. With
// BT_ERR_FILE_INFO_INCOMPLETE, out still points to the record, so callers must go by the return
// code and not by null.
int32_t torrent_get_file_info(Torrent* torrent, uint32_t index, TorrentFileInfo** out)
{
    *out = find_file(torrent, index);
    if (*out == nullptr)
        return BT_ERR_INVALID_FILE_INDEX;
    if ((*out)->name == nullptr || (*out)->path == nullptr)
        return BT_ERR_FILE_INFO_INCOMPLETE;
    return 0;
}

int32_t torrent_get_file_path_and_name(Torrent* torrent, uint32_t index, char* path, uint32_t* path_length,
                                       char* name, uint32_t* name_length)
{
    TorrentFileInfo* file = nullptr;
    int32_t rc = torrent_get_file_info(torrent, index, &file);
    if (rc != 0)
        return rc;
    // Both buffers must fit or neither is written. The lengths then become the sizes needed with
    // terminators, so the caller can allocate and retry: a path of 10 and a name of 5 report 11
    // and 6.
    if (file->path_length >= *path_length || file->name_length >= *name_length) {
        *path_length = file->path_length + 1;
        *name_length = file->name_length + 1;
        return BUFFER_OVERFLOW;
    }
    mem_copy(path, file->path, file->path_length + 1);
    mem_copy(name, file->name, file->name_length + 1);
    *path_length = file->path_length;
    *name_length = file->name_length;
    return 0;
}

int32_t torrent_get_file_name(Torrent* torrent, uint32_t index, char* buffer, uint32_t* length)
{
    TorrentFileInfo* file = nullptr;
    int32_t rc = torrent_get_file_info(torrent, index, &file);
    if (rc != 0)
        return rc;
    // Unlike torrent_get_file_path_and_name, an overflow leaves length unchanged and does not tell
    // the size needed.
    if (file->name_length >= *length)
        return BUFFER_OVERFLOW;
    mem_copy(buffer, file->name, file->name_length + 1);
    *length = file->name_length;
    return 0;
}

int32_t torrent_get_file_full_path(Torrent* torrent, uint32_t index, char* buffer, uint32_t* length,
                                   uint64_t* size)
{
    TorrentFileInfo* file = nullptr;
    int32_t rc = torrent_get_file_info(torrent, index, &file);
    if (rc != 0)
        return rc;
    // Added in 64 bits so that two large lengths cannot wrap and pass the capacity test.
    uint64_t total = static_cast<uint64_t>(file->path_length) + file->name_length;
    if (total >= *length)
        return BUFFER_OVERFLOW;
    // The path is copied without its terminator and the name follows directly. No separator is
    // inserted, so the stored path has to end with one unless it is empty, as for a single-file
    // torrent.
    mem_copy(buffer, file->path, file->path_length);
    mem_copy(buffer + file->path_length, file->name, file->name_length + 1);
    *length = static_cast<uint32_t>(total);
    *size = file->size;
    return 0;
}

int32_t torrent_get_file_size(Torrent* torrent, uint32_t index, uint64_t* size)
{
    // Goes to find_file directly, so the size is available even for a record whose name or path
    // has been cleared.
    TorrentFileInfo* file = find_file(torrent, index);
    if (file == nullptr)
        return BT_ERR_INVALID_FILE_INDEX;
    *size = file->size;
    return 0;
}

void torrent_get_info_hash(const Torrent* torrent, const uint8_t** out)
{
    *out = torrent->info_hash;
}

uint64_t torrent_get_total_size(const Torrent* torrent)
{
    return torrent->total_size;
}

uint32_t torrent_get_piece_length(const Torrent* torrent)
{
    return torrent->piece_length;
}

uint32_t torrent_get_piece_count(const Torrent* torrent)
{
    // A record that has not been parsed yet has a piece length of 0; it reports no pieces instead
    // of dividing by zero.
    if (torrent->piece_length == 0)
        return 0;
    uint64_t count = torrent->total_size / torrent->piece_length;
    if (torrent->total_size % torrent->piece_length != 0)
        ++count;
    return static_cast<uint32_t>(count);
}

// Lends the record's own buffer, valid until the torrent is destroyed or parsed again. Without
// kept hashes the result is null with length 0.
void torrent_get_piece_hashes(const Torrent* torrent, const uint8_t** out, uint32_t* length)
{
    *out = torrent->piece_hashes;
    *length = torrent->piece_hashes_length;
}

void torrent_get_trackers(Torrent* torrent, List** out)
{
    *out = &torrent->trackers;
}

// Also true for a record that has not been parsed, since only a loaded single-file seed clears the
// flag.
bool torrent_is_multi_file(const Torrent* torrent)
{
    return torrent->multi_file != 0;
}
