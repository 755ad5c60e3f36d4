/*
 * Keeps the process's tree nodes in a file, each as one record of the shared store scheme, by
 * giving that scheme the layout, size and CRC rules of a tree record. Going out, a node is packed
 * into one reusable image buffer and appended, or its changed pieces are patched into the record
 * it already has. Coming in, the scan decodes each record into one static result, and the verify
 * compares records with the nodes in memory. All of it works on a single global state, so
 * tree_store_init comes first, and an image or scan result lasts only until the next one is made.
 * A node's record_offset (0 for no record) and dirty bits decide what a write does, and they
 * change only once the write has succeeded.
 */
#include "manager/store/tree_store.h"

#include "base/containers/field_cursor.h"
#include "base/hash/crc16.h"
#include "base/memory/pool.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/manager_status.h"
#include "manager/names/own_files.h"
#include "manager/tree/tree_status.h"

#include <cstring>

namespace {

// Records larger than this are refused when built and treated as damage when met: tree data is
// small (a task id, a category's marks), and nothing the manager builds comes near it.
constexpr uint64_t kRecordMax = uint64_t{TREE_RECORD_FIXED} + TREE_DATA_MAX + TREE_NAME_MAX;
constexpr uint32_t kLinkCount = 5;

// Puts the value together byte by byte, lowest first, so p needs no alignment; the casts keep the
// top byte's shift out of signed arithmetic.
uint32_t get_u32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The fields of a record's fixed part after its head.
struct TreeFixed {
    uint32_t covered;
    uint32_t id;
    uint32_t links[kLinkCount];  // parent, previous, next, first child, last child
    uint32_t child_count;
    uint32_t data_length;
    uint32_t name_length;
};

// Starts at the length word, past the two 16-bit fields at the head. The order of the reads is the
// record layout and must stay in step with put_fixed.
TreeFixed read_fixed(const uint8_t* record)
{
    FieldReader r(record + STORE_LENGTH_AT, TREE_RECORD_FIXED - STORE_LENGTH_AT);
    TreeFixed f{};
    f.covered = r.u32();
    f.id = r.u32();
    for (uint32_t& link : f.links)
        link = r.u32();
    f.child_count = r.u32();
    f.data_length = r.u32();
    f.name_length = r.u32();
    return f;
}

// The bytes the CRC covers: 4 for the id, 4 per present link, 12 for the count and the lengths,
// then the data and the name.
uint32_t covered_bytes(const uint32_t links[kLinkCount], uint32_t data_length, uint32_t name_length)
{
    // A node with a parent and a next sibling, 5 data bytes and a 3-byte name covers 4 + 12 + 5 +
    // 3 = 24 bytes, plus 8 for its two links: 32.
    uint32_t n = 4 + 12 + data_length + name_length;
    for (uint32_t i = 0; i < kLinkCount; ++i)
        n += links[i] != 0 ? 4 : 0;
    return n;
}

// Needs only the fixed part of a record. The sum is made in 64 bits, so damaged lengths near the
// 32-bit limit cannot wrap round to a small size that looks valid.
bool tree_record_size(const uint8_t* fixed, uint64_t* size)
{
    TreeFixed f = read_fixed(fixed);
    *size = uint64_t{TREE_RECORD_FIXED} + f.data_length + f.name_length;
    return *size <= kRecordMax;
}

// Must take in the same bytes that covered_bytes counts, in record order: a zero link is left out
// here just as it is there. The head and the length word are not covered. size is the whole
// record, so what lies past the fixed part is data and name.
uint16_t tree_record_crc(const uint8_t* record, size_t size)
{
    uint16_t crc = crc16_update(CRC16_INITIAL, record + STORE_ID_AT, 4);
    for (uint32_t i = 0; i < kLinkCount; ++i) {
        const uint8_t* link = record + TREE_RECORD_LINKS_AT + 4 * i;
        if (get_u32(link) != 0)
            crc = crc16_update(crc, link, 4);
    }
    crc = crc16_update(crc, record + TREE_RECORD_LINKS_AT + 4 * kLinkCount, 12);
    return crc16_final(crc16_update(crc, record + TREE_RECORD_FIXED, size - TREE_RECORD_FIXED));
}

}  // namespace

// The initialisers are positional: their order must follow the members of StoreFormat.
const StoreFormat kTreeStoreFormat = {
    "tree store",        // name
    TREE_STORE_HEADER,   // header_size
    TREE_RECORD_FIXED,   // fixed_size: D and N give the record's size
    INVALID_READ_SIZE,   // short_read
    INVALID_WRITE_SIZE,  // short_write
    INVALID_NODE_ID,     // mismatch
    tree_record_size,    // record_size
    tree_record_crc,     // record_crc
    TREE_STORE_NEXT_ID_AT, // counter_at
};

namespace {

struct TreeStoreState {
    Store store;
    bool ready;
    int32_t scan_status;
    // The one result tree_store_scan hands out; each record it returns overwrites the one before.
    TreeScanResult scan_result;
    uint32_t unreadable;  // live records skipped for an id of 0 or a name over 255 bytes
    uint8_t* image;       // the last record image built (a pool block)
    // Grows as larger nodes are built and falls back to 0 only in tree_store_uninit, together with
    // image.
    size_t image_capacity;
};

// Static storage starts as zeros, so before the first init the store is not ready and has no image
// block.
TreeStoreState g_tree_store;

// The fixed part of a node's record from its head on: length word, id, links, count, D, N.
void put_fixed(uint8_t* record, const TreeNode* node)
{
    TreeLinkIds ids = tree_node_link_ids(node);
    const uint32_t links[kLinkCount] = {ids.parent, ids.prev, ids.next, ids.first, ids.last};
    FieldWriter w(record, TREE_RECORD_FIXED);
    // The two 16-bit head fields stay 0 in what is built here. The in-place rewrite takes its
    // patch from the length word on, so these zeros never reach a record that way.
    w.u16(0);
    w.u16(0);
    w.u32(covered_bytes(links, node->data_length, node->name_length));
    w.u32(node->id);
    for (uint32_t link : links)
        w.u32(link);
    w.u32(node->child_count);
    w.u32(node->data_length);
    w.u32(node->name_length);
}

// The old block is released only after the new one is there, so a failed allocation leaves the
// buffer usable. Nothing is copied across, because every image is built from its first byte. After
// a 300-byte image, a 280-byte one reuses the same block.
int32_t reserve_image(size_t n)
{
    TreeStoreState& t = g_tree_store;
    if (n <= t.image_capacity)
        return VZ_OK;
    void* block = nullptr;
    int32_t rc = pool_alloc(n < 256 ? 256 : n, &block);
    if (rc != VZ_OK)
        return rc;
    if (t.image)
        (void)pool_free(t.image);
    t.image = static_cast<uint8_t*>(block);
    t.image_capacity = n < 256 ? 256 : n;
    return VZ_OK;
}

// Appends the node's image as a new record and hands back its offset.
int32_t append_node(TreeNode* node, uint32_t* offset)
{
    // Leaves the dirty bits alone and writes *offset only on success, so a node whose append fails
    // still points where it did.
    uint8_t* image = nullptr;
    size_t size = 0;
    int32_t rc = tree_store_image(node, &image, &size);
    uint64_t at = 0;
    if (rc == VZ_OK)
        rc = store_append(&g_tree_store.store, image, size, &at);
    if (rc != VZ_OK)
        return rc;
    if (at > UINT32_MAX) {
        // Beyond what a node can point at: the record must not stay live.
        (void)store_mark_deleted(&g_tree_store.store, at, node->id);
        return INVALID_WRITE_SIZE;
    }
    *offset = static_cast<uint32_t>(at);
    return VZ_OK;
}

struct TreeVerifyContext {
    TreeStoreLookup lookup;
    void* context;
};

// Judges one record of the file against memory. Any status but VZ_OK means that file and tree
// disagree.
int32_t verify_check(void* context, uint32_t id, uint64_t offset, const uint8_t* image, size_t)
{
    auto* v = static_cast<TreeVerifyContext*>(context);
    TreeNode* node = v->lookup(v->context, id);
    // Comparing the offset also catches a second live record of the same id: only the one the node
    // points at passes.
    if (!node || node->record_offset != offset)
        return INVALID_NODE_ID;
    TreeFixed f = read_fixed(image);
    // Done before the dirty test, so even a node with unwritten changes must have stored links
    // that name known nodes.
    for (uint32_t link : f.links)
        if (link != 0 && !v->lookup(v->context, link))
            return INVALID_NODE_ID;
    if (node->dirty != 0)
        return VZ_OK;  // written at a later flush
    TreeLinkIds ids = tree_node_link_ids(node);
    const uint32_t links[kLinkCount] = {ids.parent, ids.prev, ids.next, ids.first, ids.last};
    // The lengths are compared before the bytes, so both memcmp calls stay within data of equal
    // size and the name is looked for at the right place. Empty parts are skipped because their
    // pointers may be null.
    bool same = memcmp(links, f.links, sizeof links) == 0 && f.child_count == node->child_count &&
                f.data_length == node->data_length && f.name_length == node->name_length &&
                (node->data_length == 0 ||
                 memcmp(image + TREE_RECORD_DATA_AT, node->data, node->data_length) == 0) &&
                (node->name_length == 0 || memcmp(image + TREE_RECORD_DATA_AT + node->data_length,
                                                  node->name, node->name_length) == 0);
    return same ? int32_t{VZ_OK} : int32_t{INVALID_NODE_ID};
}

struct TreeRewriteAll {
    TreeNode* const* nodes;
};

// Answers 1 for an image supplied, or the error that prevented it. Each image sits in the shared
// buffer, so it must be used up before the next record is asked for.
int32_t rewrite_record(void* context, uint32_t i, uint8_t** image, size_t* size)
{
    auto* r = static_cast<TreeRewriteAll*>(context);
    int32_t rc = tree_store_image(r->nodes[i], image, size);
    return rc == VZ_OK ? 1 : rc;
}

}  // namespace

// ---- Life cycle ------------------------------------------------------------------------------------

int32_t tree_store_init(const char* path)
{
    // A second init first gives up the earlier path's entry among the own files and its image
    // block.
    if (g_tree_store.ready)
        tree_store_uninit();
    int32_t rc = store_init(&g_tree_store.store, &kTreeStoreFormat, path);
    if (rc != VZ_OK)
        return rc;
    // A failure here is only traced: the store works without the entry.
    if (int32_t owned = own_files_add(path); owned != VZ_OK)
        KV_TRACE(TRACE_STORE, "tree store %s: not kept from downloads' names: %s", path, status_name(owned));
    g_tree_store.ready = true;
    g_tree_store.scan_status = 0;
    g_tree_store.unreadable = 0;
    return VZ_OK;
}

void tree_store_uninit()
{
    if (!g_tree_store.ready)
        return;
    // Must come before store_uninit, since the path is read from the store itself.
    own_files_remove(g_tree_store.store.path);
    store_uninit(&g_tree_store.store);
    if (g_tree_store.image)
        (void)pool_free(g_tree_store.image);
    g_tree_store.image = nullptr;
    g_tree_store.image_capacity = 0;
    g_tree_store.ready = false;
}

const char* tree_store_get_path()
{
    return g_tree_store.store.path;
}

Store* tree_store_instance()
{
    return &g_tree_store.store;
}

int32_t tree_store_open()
{
    return store_open(&g_tree_store.store);
}

int32_t tree_store_close(bool at_once)
{
    return store_close(&g_tree_store.store, at_once);
}

bool tree_store_needs_compaction()
{
    return store_needs_compaction(&g_tree_store.store);
}

// ---- Header ----------------------------------------------------------------------------------------

int32_t tree_store_read_next_id(uint32_t* counter)
{
    uint8_t b[4];
    // On a failed read *counter keeps the value the caller had in it.
    int32_t rc = store_read_header(&g_tree_store.store, TREE_STORE_NEXT_ID_AT, b, sizeof b);
    if (rc == VZ_OK)
        *counter = get_u32(b);
    return rc;
}

int32_t tree_store_write_next_id(uint32_t counter)
{
    uint8_t b[4];
    uint8_t* cursor = b;
    int32_t left = sizeof b;
    (void)buffer_set_u32(&cursor, &left, counter);
    return store_write_header(&g_tree_store.store, TREE_STORE_NEXT_ID_AT, b, sizeof b);
}

// ---- Records ---------------------------------------------------------------------------------------

int32_t tree_store_image(const TreeNode* node, uint8_t** image, size_t* size)
{
    // The image handed back belongs to this store: the caller must not free it, and the next image
    // built overwrites it.
    uint64_t n = uint64_t{TREE_RECORD_FIXED} + node->data_length + node->name_length;
    if (n > kRecordMax || node->name_length > TREE_NAME_MAX)
        return INVALID_ARGUMENT;
    int32_t rc = reserve_image(static_cast<size_t>(n));
    if (rc != VZ_OK)
        return rc;
    uint8_t* out = g_tree_store.image;
    put_fixed(out, node);
    // memcpy needs valid pointers even for zero bytes, so an empty part, whose pointer may be
    // null, is passed over.
    if (node->data_length > 0)
        memcpy(out + TREE_RECORD_DATA_AT, node->data, node->data_length);
    if (node->name_length > 0)
        memcpy(out + TREE_RECORD_DATA_AT + node->data_length, node->name, node->name_length);
    *image = out;
    *size = static_cast<size_t>(n);
    return VZ_OK;
}

int32_t tree_store_append(TreeNode* node)
{
    // A node that already has a record is left as it is, dirty bits included; its changes are for
    // tree_store_rewrite_node to write.
    if (node->record_offset != 0)
        return VZ_OK;
    int32_t rc = append_node(node, &node->record_offset);
    if (rc == VZ_OK)
        node->dirty = 0;
    return rc;
}

int32_t tree_store_mark_deleted(const TreeNode* node)
{
    // The node itself is not changed and still holds the offset of the deleted record.
    return store_mark_deleted(&g_tree_store.store, node->record_offset, node->id);
}

int32_t tree_store_mark_record_deleted(uint32_t offset, uint32_t id)
{
    return store_mark_deleted(&g_tree_store.store, offset, id);
}

// Does nothing for a clean node, appends a new record when the sizes changed or there is none yet,
// and otherwise patches the existing record in place.
int32_t tree_store_rewrite_node(TreeNode* node)
{
    if (node->dirty == 0)
        return VZ_OK;
    if ((node->dirty & TREE_DIRTY_RESIZED) || node->record_offset == 0) {
        // The new record first: a crash between leaves two live records, and the load keeps
        // the later one.
        uint32_t old_offset = node->record_offset;
        uint32_t new_offset = 0;
        int32_t rc = append_node(node, &new_offset);
        if (rc != VZ_OK)
            return rc;
        node->record_offset = new_offset;
        node->dirty = 0;
        if (old_offset == 0)
            return VZ_OK;
        // By now the node is on its new record and clean, so a failure here concerns the old
        // record alone.
        rc = store_mark_deleted(&g_tree_store.store, old_offset, node->id);
        KV_TRACE(TRACE_STORE, "tree store: node %u moved from %u to %u; old record marked: %s",
                 node->id, old_offset, new_offset, status_name(rc));
        return rc;
    }
    uint8_t fixed[TREE_RECORD_FIXED];
    put_fixed(fixed, node);
    // At most one patch each for the fixed part, the data and the name. The first runs from the
    // length word to the end of the fixed part, so the child count goes out with the links. Links
    // and name dirty, with a name present, make two patches.
    StorePatch patches[3];
    size_t count = 0;
    // The length word changes with the links present; the id stays as it is.
    if (node->dirty & TREE_DIRTY_LINKS)
        patches[count++] = StorePatch{STORE_LENGTH_AT, fixed + STORE_LENGTH_AT,
                                      TREE_RECORD_FIXED - STORE_LENGTH_AT};
    // The data and name places hold only while the record's sizes are unchanged, so any change of
    // length must have set TREE_DIRTY_RESIZED, which takes the append path above.
    if ((node->dirty & TREE_DIRTY_DATA) && node->data_length > 0)
        patches[count++] = StorePatch{TREE_RECORD_DATA_AT, node->data, node->data_length};
    if ((node->dirty & TREE_DIRTY_NAME) && node->name_length > 0)
        patches[count++] =
            StorePatch{TREE_RECORD_DATA_AT + node->data_length, node->name, node->name_length};
    // On failure the dirty bits stay set, so a later call writes the same changes again.
    int32_t rc = store_rewrite(&g_tree_store.store, node->record_offset, node->id, patches, count);
    if (rc == VZ_OK)
        node->dirty = 0;
    return rc;
}

void tree_store_begin_flush()
{
    store_batch_begin(&g_tree_store.store);
}

int32_t tree_store_end_flush()
{
    // Rewrites made since tree_store_begin_flush have already cleared their nodes' dirty bits, so
    // a failed commit shows only in this result.
    return store_batch_commit(&g_tree_store.store);
}

// ---- Loading ---------------------------------------------------------------------------------------

int32_t tree_store_scan_begin()
{
    g_tree_store.scan_status = 0;
    g_tree_store.unreadable = 0;
    return store_scan_begin(&g_tree_store.store);
}

const TreeScanResult* tree_store_scan()
{
    for (;;) {
        StoreRecord rec{};
        int32_t rc = store_scan_next(&g_tree_store.store, &rec);
        // 1 means a record was delivered. Anything else ends the scan and is kept for
        // tree_store_scan_status: 0 for the normal end, otherwise the error.
        if (rc != 1) {
            g_tree_store.scan_status = rc;
            return nullptr;
        }
        TreeFixed f = read_fixed(rec.image);
        // Id 0 stands for "no link", so no other node could refer to such a record; an offset
        // above 32 bits would not fit record_offset. The loop goes on to the next record, so one
        // bad record does not end the load.
        if (f.id == 0 || f.name_length > TREE_NAME_MAX || rec.offset > UINT32_MAX) {
            ++g_tree_store.unreadable;
            KV_TRACE(
                TRACE_STORE,
                "tree store: record of node %u at %llu (name of %u bytes) cannot be read; skipped",
                f.id, static_cast<unsigned long long>(rec.offset), f.name_length);
            continue;
        }
        TreeScanResult* r = &g_tree_store.scan_result;
        r->id = f.id;
        r->links = TreeLinkIds{f.links[0], f.links[1], f.links[2], f.links[3], f.links[4]};
        r->child_count = f.child_count;
        r->data_length = f.data_length;
        // Data and name point into the scan's record image and are not copied. The name follows
        // the data directly and has no terminator: with 5 data bytes it starts 5 bytes after the
        // data does, and name_length gives its end.
        r->data = rec.image + TREE_RECORD_DATA_AT;
        r->name_length = f.name_length;
        r->name = reinterpret_cast<const char*>(rec.image + TREE_RECORD_DATA_AT + f.data_length);
        r->record_offset = static_cast<uint32_t>(rec.offset);
        return r;
    }
}

int32_t tree_store_scan_status()
{
    // Stays 0 while records are still coming, so it tells something only after tree_store_scan has
    // returned null.
    return g_tree_store.scan_status;
}

uint32_t tree_store_scan_unreadable()
{
    // Adds what the scheme itself lost to the records it delivered but tree_store_scan had to
    // skip.
    return store_scan_lost(&g_tree_store.store) + g_tree_store.unreadable;
}

// ---- Periodic work ---------------------------------------------------------------------------------

int32_t tree_store_verify(uint32_t expected, TreeStoreLookup lookup, void* context)
{
    TreeVerifyContext v{lookup, context};
    int32_t rc = store_verify(&g_tree_store.store, verify_check, &v, expected);
    if (rc != VZ_OK)
        KV_TRACE(TRACE_STORE, "tree store: verify against %u nodes failed: %s", expected,
                 status_name(rc));
    return rc;
}

int32_t tree_store_backup()
{
    return store_backup(&g_tree_store.store);
}

int32_t tree_store_compact()
{
    return store_compact(&g_tree_store.store);
}

int32_t tree_store_rewrite_all(TreeNode* const* nodes, uint32_t count)
{
    void* block = nullptr;
    // With no nodes nothing is allocated and offsets is null, but the rebuild still runs, with an
    // empty source.
    int32_t rc = count > 0 ? pool_alloc(sizeof(uint64_t) * count, &block) : int32_t{VZ_OK};
    if (rc != VZ_OK)
        return rc;
    auto* offsets = static_cast<uint64_t*>(block);
    TreeRewriteAll r{nodes};
    StoreSource source{count, rewrite_record, &r};
    rc = store_rebuild(&g_tree_store.store, &source, offsets);
    // All offsets are checked before any node is touched, so the nodes are never left partly
    // moved. 0 would read as "no record", and a larger offset would be cut short in 32 bits.
    for (uint32_t i = 0; rc == VZ_OK && i < count; ++i)
        if (offsets[i] == 0 || offsets[i] > UINT32_MAX)
            rc = INVALID_WRITE_SIZE;
    for (uint32_t i = 0; rc == VZ_OK && i < count; ++i) {
        nodes[i]->record_offset = static_cast<uint32_t>(offsets[i]);
        nodes[i]->dirty = 0;
    }
    if (block)
        (void)pool_free(block);
    return rc;
}

int32_t tree_store_keep_as_old()
{
    return store_keep_scanned_as_old(&g_tree_store.store);
}
