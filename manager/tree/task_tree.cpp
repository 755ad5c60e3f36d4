#include "manager/tree/task_tree.h"

#include "base/containers/map.h"
#include "base/memory/pool.h"
#include "base/memory/slab.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/manager_status.h"
#include "manager/store/tree_store.h"
#include "manager/tree/tree_status.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kPoolBlock = 32;  // nodes and name blocks per pool block

// Manager thread.
struct TaskTree {
    bool ready;   // task_tree_init succeeded
    bool loaded;  // the nodes of the store are in memory
    Slab* node_pool;
    Slab* name_pool;
    Map map;  // id -> node, the root included
    bool map_ready;
    TreeNode root;     // never freed
    uint32_t counter;  // the last id handed out
    TreeReport report;
};

TaskTree g_tree;

void reset_root()
{
    TreeNode& r = g_tree.root;
    char* name = r.name;
    uint8_t* data = r.data;
    uint32_t name_length = r.name_length;
    uint32_t data_length = r.data_length;
    r = TreeNode{};
    r.id = TREE_ROOT_ID;
    // The root's data and name stay with it across loads until a record replaces them.
    r.name = name;
    r.name_length = name_length;
    r.data = data;
    r.data_length = data_length;
}

// Calls visit(node) for every node of the id map, the root included, in id order; stops at the
// first visit that answers true.
template <typename Visit>
bool any_node(Visit visit)
{
    for (SetNode* s = set_first(&g_tree.map); s != set_end(&g_tree.map);
         s = set_next(&g_tree.map, s))
        if (visit(static_cast<TreeNode*>(map_pair_of(s)->value)))
            return true;
    return false;
}

TreeNode* lookup(void*, uint32_t id)
{
    return task_tree_find(id);
}

// Every node except the root back to the pools; the map holds the root alone.
void free_all_nodes()
{
    if (!g_tree.map_ready)
        return;
    SetNode* n = set_first(&g_tree.map);
    while (n != set_end(&g_tree.map)) {
        auto* node = static_cast<TreeNode*>(map_pair_of(n)->value);
        SetNode* next = set_next(&g_tree.map, n);
        if (node != &g_tree.root) {
            (void)map_erase(&g_tree.map, n);
            task_tree_free_node(node);
        }
        n = next;
    }
    TreeNode& r = g_tree.root;
    r.first_child = nullptr;
    r.last_child = nullptr;
    r.child_count = 0;
    g_tree.loaded = false;
}

// Every node of the map, in id order, in a new pool block (the caller frees it).
int32_t node_array(TreeNode*** out, uint32_t* count)
{
    uint32_t n = set_size(&g_tree.map);
    void* block = nullptr;
    int32_t rc = pool_alloc(sizeof(TreeNode*) * (n ? n : 1), &block);
    if (rc != VZ_OK)
        return rc;
    auto** nodes = static_cast<TreeNode**>(block);
    uint32_t i = 0;
    (void)any_node([&](TreeNode* node) {
        nodes[i++] = node;
        return i == n;
    });
    *out = nodes;
    *count = i;
    return VZ_OK;
}

// Memory is the authority: the store is rewritten from the nodes, the failing file kept.
int32_t rewrite_from_memory()
{
    TreeNode** nodes = nullptr;
    uint32_t count = 0;
    int32_t rc = node_array(&nodes, &count);
    if (rc == VZ_OK) {
        rc = tree_store_rewrite_all(nodes, count);
        (void)pool_free(nodes);
    }
    ++g_tree.report.rewrites;
    KV_TRACE(TRACE_STORE, "tree store %s rewritten from %u nodes in memory: %s",
             tree_store_get_path(), count, status_name(rc));
    return rc;
}

bool anything_dirty()
{
    return any_node([](TreeNode* node) { return node->dirty != 0; });
}

// ---- Loading ---------------------------------------------------------------------------------------

// Copies a record's data and name into the node, replacing what it held; nothing changes on
// failure.
int32_t take_contents(TreeNode* node, const TreeScanResult* r)
{
    void* data = nullptr;
    void* name = nullptr;
    int32_t rc = r->data_length > 0 ? pool_alloc(r->data_length, &data) : int32_t{VZ_OK};
    if (rc == VZ_OK && r->name_length > 0)
        rc = slab_alloc(g_tree.name_pool, &name);
    if (rc != VZ_OK) {
        if (data)
            (void)pool_free(data);
        return rc;
    }
    if (data)
        memcpy(data, r->data, r->data_length);
    if (name) {
        memset(name, 0, TREE_NAME_BLOCK);
        memcpy(name, r->name, r->name_length);
    }
    if (node->data)
        (void)pool_free(node->data);
    if (node->name)
        (void)slab_free(g_tree.name_pool, node->name);
    node->data = static_cast<uint8_t*>(data);
    node->data_length = r->data_length;
    node->name = static_cast<char*>(name);
    node->name_length = r->name_length;
    node->stored = r->links;
    node->stored_count = r->child_count;
    node->record_offset = r->record_offset;
    return VZ_OK;
}

// Takes one scanned record into the tree. A later record of an id replaces the earlier one
// (a rewrite writes the new record before it marks the old one), which is then marked deleted.
int32_t take_record(const TreeScanResult* r, bool* root_seen)
{
    TreeNode* node = task_tree_find(r->id);
    bool fresh = node == nullptr;
    if (fresh) {
        int32_t rc = task_tree_alloc_node(&node);
        if (rc != VZ_OK)
            return rc;
        node->id = r->id;
    }
    uint32_t older = node->record_offset;  // 0 for a node met the first time
    int32_t rc = take_contents(node, r);
    if (rc == VZ_OK && fresh)
        rc = task_tree_add_to_map(node);
    if (rc != VZ_OK) {
        if (fresh)
            task_tree_free_node(node);
        return rc;
    }
    if (r->id == TREE_ROOT_ID)
        *root_seen = true;
    if (!fresh && older != 0) {
        ++g_tree.report.duplicates;
        int32_t marked = tree_store_mark_record_deleted(older, r->id);
        KV_TRACE(TRACE_STORE,
                 "tree store: node %u at %u replaces its record at %u; marked deleted: %s", r->id,
                 r->record_offset, older, status_name(marked));
    }
    return VZ_OK;
}

bool by_parent_then_offset(const TreeNode* a, const TreeNode* b)
{
    if (a->stored.parent != b->stored.parent)
        return a->stored.parent < b->stored.parent;
    return a->record_offset < b->record_offset;
}

// The loaded child of parent named by id, when it is not placed yet.
TreeNode* unplaced_child(uint32_t id, const TreeNode* parent)
{
    TreeNode* n = id != 0 ? task_tree_find(id) : nullptr;
    return n && n != &g_tree.root && !n->placed && n->stored.parent == parent->id ? n : nullptr;
}

// Where the sibling order goes on when the stored links stop: the child stored after the one
// placed last, else the first (in file order) that no unplaced sibling stands before, else the
// first unplaced one.
TreeNode* next_start(TreeNode** first, TreeNode** end, const TreeNode* parent, const TreeNode* last)
{
    for (TreeNode** n = first; last && n != end; ++n)
        if (!(*n)->placed && (*n)->stored.prev == last->id)
            return *n;
    for (TreeNode** n = first; n != end; ++n) {
        TreeNode* before = unplaced_child((*n)->stored.prev, parent);
        if (!(*n)->placed && (!before || before == *n))
            return *n;
    }
    for (TreeNode** n = first; n != end; ++n)
        if (!(*n)->placed)
            return *n;
    return nullptr;
}

// Links the children of parent (nodes [first, end) of the sorted array): in the order of their
// stored links from the parent's stored first child, continued by next_start where they stop.
void place_children(TreeNode* parent, TreeNode** first, TreeNode** end)
{
    size_t left = static_cast<size_t>(end - first);
    TreeNode* last = nullptr;
    TreeNode* at = unplaced_child(parent->stored.first, parent);
    while (left > 0) {
        if (!at)
            at = next_start(first, end, parent, last);
        for (; at; at = unplaced_child(at->stored.next, parent)) {
            at->placed = true;
            tree_node_link_child(parent, at);
            last = at;
            --left;
        }
    }
}

// Sets the dirty bits where the placed links differ from the stored ones.
void mark_relinked(TreeNode* node)
{
    TreeLinkIds now = tree_node_link_ids(node);
    const TreeLinkIds& was = node->stored;
    uint32_t bits = (now.parent != was.parent ? TREE_DIRTY_PARENT : 0) |
                    (now.prev != was.prev ? TREE_DIRTY_PREV : 0) |
                    (now.next != was.next ? TREE_DIRTY_NEXT : 0) |
                    (now.first != was.first ? TREE_DIRTY_FIRST : 0) |
                    (now.last != was.last ? TREE_DIRTY_LAST : 0) |
                    (node->child_count != node->stored_count ? TREE_DIRTY_COUNT : 0);
    node->dirty = 0;
    if (bits != 0) {
        ++g_tree.report.relinked;
        tree_node_set_dirty(node, bits);
    }
}

// Builds the tree from the loaded nodes: each under the parent its record names, from the root
// down; nodes never reached (a parent that is not there, or a loop of parents) are left out.
int32_t link_loaded_nodes()
{
    TreeNode** nodes = nullptr;
    uint32_t count = 0;
    int32_t rc = node_array(&nodes, &count);
    if (rc != VZ_OK)
        return rc;
    // The root sorts first (parent 0) and is taken out of the array. A node whose parent's record
    // is not there goes under the root: a parent is deleted only after its children, so that
    // record was lost to damage, and the node's own record is whole.
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        TreeNode* node = nodes[i];
        node->placed = false;
        node->rehomed = false;
        node->parent = node->prev = node->next = node->first_child = node->last_child = nullptr;
        node->child_count = 0;
        if (node == &g_tree.root)
            continue;
        nodes[n++] = node;
        if (node->stored.parent != TREE_ROOT_ID && task_tree_find(node->stored.parent) == nullptr) {
            KV_TRACE(TRACE_STORE, "tree store %s: node %u lost its parent %u; kept under the root", tree_store_get_path(),
                     node->id, node->stored.parent);
            node->stored.parent = TREE_ROOT_ID;
            node->rehomed = true;
            ++g_tree.report.rehomed;
        }
    }
    std::sort(nodes, nodes + n, by_parent_then_offset);
    g_tree.root.placed = true;
    for (TreeNode* at = &g_tree.root; at; at = tree_node_preorder_next(&g_tree.root, at)) {
        TreeNode probe{};
        probe.stored.parent = at->id;
        probe.record_offset = 0;
        TreeNode** first = std::lower_bound(nodes, nodes + n, &probe, by_parent_then_offset);
        TreeNode** end = first;
        while (end != nodes + n && (*end)->stored.parent == at->id)
            ++end;
        place_children(at, first, end);
    }
    // Nodes left unplaced cannot be reached from the root (their parents make a loop): the file
    // is kept as ".old" for whoever looks into it, and their records are marked deleted.
    uint32_t unplaced = 0;
    for (uint32_t i = 0; i < n; ++i)
        unplaced += nodes[i]->placed ? 0 : 1;
    if (g_tree.report.rehomed > 0 && unplaced == 0) {
        int32_t kept = tree_store_keep_as_old();
        KV_TRACE(TRACE_STORE, "tree store %s: %u nodes kept under the root; file kept as .old: %s", tree_store_get_path(),
                 g_tree.report.rehomed, status_name(kept));
    }
    if (unplaced > 0) {
        int32_t kept = tree_store_keep_as_old();
        KV_TRACE(
            TRACE_STORE,
            "tree store %s: %u nodes do not reach the root and are left out; file kept as .old: %s",
            tree_store_get_path(), unplaced, status_name(kept));
    }
    for (uint32_t i = 0; i < n; ++i) {
        TreeNode* node = nodes[i];
        if (node->placed) {
            mark_relinked(node);
            if (node->rehomed)
                tree_node_set_dirty(node, TREE_DIRTY_PARENT);  // the record names the lost parent
            continue;
        }
        ++g_tree.report.unplaced;
        (void)tree_store_mark_deleted(node);
        task_tree_remove_from_map(node);
        task_tree_free_node(node);
    }
    mark_relinked(&g_tree.root);
    (void)pool_free(nodes);
    return VZ_OK;
}

}  // namespace

// ---- Life cycle ------------------------------------------------------------------------------------

int32_t task_tree_init(const char* store_path)
{
    if (g_tree.ready)
        task_tree_uninit();
    g_tree = TaskTree{};
    reset_root();
    int32_t rc = slab_create(sizeof(TreeNode), kPoolBlock, &g_tree.node_pool);
    if (rc == VZ_OK)
        rc = slab_create(TREE_NAME_BLOCK, kPoolBlock, &g_tree.name_pool);
    if (rc == VZ_OK)
        map_init(&g_tree.map, map_compare_words);
    g_tree.map_ready = rc == VZ_OK;
    if (rc == VZ_OK)
        rc = tree_store_init(store_path);
    bool store_ready = rc == VZ_OK;
    if (rc == VZ_OK)
        rc = tree_store_open();
    uint32_t counter = 0;
    if (rc == VZ_OK)
        rc = tree_store_read_next_id(&counter);
    g_tree.counter = counter == 0 ? 1 : counter;
    tree_node_set_changed(true);
    if (rc == VZ_OK)
        rc = task_tree_add_to_map(&g_tree.root);
    if (rc != VZ_OK) {
        KV_TRACE(TRACE_STORE, "task tree over %s not started: %s",
                 store_path ? store_path : "(none)", status_name(rc));
        if (store_ready)
            tree_store_uninit();
        if (g_tree.map_ready)
            (void)map_clear(&g_tree.map);
        if (g_tree.name_pool)
            (void)slab_destroy(g_tree.name_pool);
        if (g_tree.node_pool)
            (void)slab_destroy(g_tree.node_pool);
        g_tree = TaskTree{};
        return rc;
    }
    g_tree.ready = true;
    return VZ_OK;
}

void task_tree_uninit()
{
    if (!g_tree.ready)
        return;
    free_all_nodes();
    (void)tree_store_close(true);
    tree_store_uninit();
    (void)map_clear(&g_tree.map);
    if (g_tree.root.data)
        (void)pool_free(g_tree.root.data);
    if (g_tree.root.name)
        (void)slab_free(g_tree.name_pool, g_tree.root.name);
    (void)slab_destroy(g_tree.name_pool);
    (void)slab_destroy(g_tree.node_pool);
    g_tree = TaskTree{};
}

bool task_tree_loaded()
{
    return g_tree.loaded;
}

int32_t task_tree_load()
{
    if (!g_tree.ready)
        return QVM_NOT_STARTED;
    if (g_tree.loaded)
        return VZ_OK;
    free_all_nodes();
    reset_root();
    uint32_t rewrites = g_tree.report.rewrites;
    g_tree.report = TreeReport{};
    g_tree.report.rewrites = rewrites;
    bool root_seen = false;
    uint32_t highest = TREE_ROOT_ID;
    int32_t rc = tree_store_scan_begin();
    while (rc == VZ_OK) {
        const TreeScanResult* r = tree_store_scan();
        if (!r) {
            rc = tree_store_scan_status();
            break;
        }
        highest = std::max(highest, r->id);
        rc = take_record(r, &root_seen);
    }
    g_tree.report.unreadable = tree_store_scan_unreadable();
    if (g_tree.report.unreadable != 0)
        KV_TRACE(TRACE_STORE, "tree store %s: %u record(s) could not be read", tree_store_get_path(),
                 g_tree.report.unreadable);
    if (rc == VZ_OK)
        rc = link_loaded_nodes();
    // A store without the root's record gets it now.
    if (rc == VZ_OK && !root_seen) {
        g_tree.root.record_offset = 0;
        rc = tree_store_append(&g_tree.root);
    }
    if (rc != VZ_OK) {
        KV_TRACE(TRACE_STORE, "tree store %s not loaded: %s; the file stays as it is",
                 tree_store_get_path(), status_name(rc));
        free_all_nodes();
        reset_root();
        return rc;
    }
    // Ids of nodes in the store are never handed out again, whatever the header says.
    if (highest > g_tree.counter) {
        g_tree.counter = highest;
        int32_t written = tree_store_write_next_id(highest);
        KV_TRACE(TRACE_STORE, "tree store %s: counter raised to %u: %s", tree_store_get_path(),
                 highest, status_name(written));
    }
    g_tree.report.nodes = set_size(&g_tree.map);
    g_tree.loaded = true;
    return VZ_OK;
}

int32_t task_tree_flush()
{
    if (!g_tree.loaded || !tree_node_changed())
        return VZ_OK;
    tree_node_set_changed(false);
    bool retry = false;
    bool rewrite = false;
    tree_store_begin_flush();
    (void)any_node([&](TreeNode* node) {
        if (node->dirty == 0)
            return false;
        uint32_t bits = node->dirty;
        int32_t rc = tree_store_rewrite_node(node);
        if (rc == VZ_OK && !(bits & TREE_DIRTY_RESIZED) && node->record_offset != 0)
            node->flushing = bits;
        if (rc == INVALID_NODE_ID || rc == INVALID_READ_SIZE)
            rewrite = true;  // the record is not where memory says
        else if (rc != VZ_OK)
            retry = true;
        if (rc != VZ_OK)
            KV_TRACE(TRACE_STORE, "tree store: node %u not written: %s", node->id, status_name(rc));
        return false;
    });
    int32_t committed = tree_store_end_flush();
    (void)any_node([&](TreeNode* node) {
        if (committed != VZ_OK)
            node->dirty |= node->flushing;
        node->flushing = 0;
        return false;
    });
    if (committed != VZ_OK) {
        KV_TRACE(TRACE_STORE, "tree store: a flush's writes in place failed: %s",
                 status_name(committed));
        retry = true;
    }
    // What could not be written waits for the next pass.
    if (retry)
        tree_node_set_changed(true);
    if (rewrite)
        return rewrite_from_memory() == VZ_OK ? int32_t{VZ_OK} : int32_t{INVALID_NODE_ID};
    if (committed != VZ_OK)
        return committed;
    int32_t rc = tree_store_verify(set_size(&g_tree.map), lookup, nullptr);
    if (rc != VZ_OK && rewrite_from_memory() != VZ_OK)
        return INVALID_NODE_ID;
    rc = tree_store_backup();
    if (rc != VZ_OK)
        KV_TRACE(TRACE_STORE, "tree store %s: backup failed: %s", tree_store_get_path(),
                 status_name(rc));
    return VZ_OK;
}

void task_tree_periodic()
{
    (void)task_tree_flush();
    (void)tree_store_close(false);
    (void)task_tree_idle_work();
}

int32_t task_tree_idle_work()
{
    if (!g_tree.loaded || !tree_store_needs_compaction())
        return VZ_OK;
    int32_t rc = tree_store_write_next_id(g_tree.counter);
    if (rc == VZ_OK)
        rc = task_tree_flush();
    // Nothing may wait to be written when the nodes are freed.
    if (rc != VZ_OK || tree_node_changed() || anything_dirty())
        return rc;
    rc = tree_store_close(true);
    if (rc != VZ_OK)
        return rc;
    free_all_nodes();
    int32_t compacted = tree_store_compact();
    rc = task_tree_load();
    KV_TRACE(TRACE_STORE, "tree store %s compacted: %s; loaded again: %s", tree_store_get_path(),
             status_name(compacted), status_name(rc));
    return compacted != VZ_OK ? compacted : rc;
}

int32_t task_tree_shutdown()
{
    if (!g_tree.ready)
        return VZ_OK;
    int32_t rc = VZ_OK;
    if (g_tree.loaded) {
        rc = tree_store_write_next_id(g_tree.counter);
        int32_t flushed = task_tree_flush();
        if (rc == VZ_OK)
            rc = flushed;
        if (anything_dirty()) {
            int32_t rewritten = rewrite_from_memory();
            rc = rewritten != VZ_OK ? rewritten : rc;
        }
    }
    int32_t closed = tree_store_close(true);
    free_all_nodes();
    return rc != VZ_OK ? rc : closed;
}

// ---- Nodes -----------------------------------------------------------------------------------------

TreeNode* task_tree_find(uint32_t id)
{
    if (!g_tree.map_ready)
        return nullptr;
    if (id == TREE_ROOT_ID)
        return &g_tree.root;
    void* value = nullptr;
    (void)map_find(&g_tree.map, id, &value);
    return static_cast<TreeNode*>(value);
}

uint32_t task_tree_node_count()
{
    return g_tree.map_ready ? set_size(&g_tree.map) : 0;
}

uint32_t task_tree_counter()
{
    return g_tree.counter;
}

const TreeReport* task_tree_load_report()
{
    return &g_tree.report;
}

int32_t task_tree_alloc_node(TreeNode** node)
{
    void* block = nullptr;
    int32_t rc = slab_alloc(g_tree.node_pool, &block);
    if (rc != VZ_OK)
        return rc;
    *node = new (block) TreeNode{};
    return VZ_OK;
}

void task_tree_free_node(TreeNode* node)
{
    if (node == &g_tree.root)
        return;
    if (node->data)
        (void)pool_free(node->data);
    if (node->name)
        (void)slab_free(g_tree.name_pool, node->name);
    (void)slab_free(g_tree.node_pool, node);
}

int32_t task_tree_init_node(TreeNode* node, uint32_t id, const void* data, uint32_t length)
{
    node->id = id;
    if (!data || length == 0)
        return VZ_OK;
    if (length > TREE_DATA_MAX)
        return INVALID_ARGUMENT;
    void* block = nullptr;
    int32_t rc = pool_alloc(length, &block);
    if (rc != VZ_OK)
        return rc;
    memcpy(block, data, length);
    node->data = static_cast<uint8_t*>(block);
    node->data_length = length;
    return VZ_OK;
}

int32_t task_tree_add_to_map(TreeNode* node)
{
    MapPair pair{node->id, node};
    return map_insert(&g_tree.map, &pair);
}

void task_tree_remove_from_map(TreeNode* node)
{
    (void)map_erase_key(&g_tree.map, node->id);
}

int32_t task_tree_take_id(uint32_t* id)
{
    if (g_tree.counter == UINT32_MAX)
        return INVALID_NODE_ID;
    // The id is in the store before it is used, so that it is never handed out twice.
    int32_t rc = tree_store_write_next_id(g_tree.counter + 1);
    if (rc != VZ_OK)
        return rc;
    *id = ++g_tree.counter;
    return VZ_OK;
}

void task_tree_give_back_id()
{
    --g_tree.counter;
    int32_t rc = tree_store_write_next_id(g_tree.counter);
    if (rc != VZ_OK)
        KV_TRACE(TRACE_STORE, "tree store: counter %u not written back: %s", g_tree.counter,
                 status_name(rc));
}

int32_t task_tree_set_data(TreeNode* node, const void* data, uint32_t length)
{
    if (!data || length == 0) {
        if (node->data) {
            (void)pool_free(node->data);
            node->data = nullptr;
            node->data_length = 0;
            tree_node_set_dirty(node, TREE_DIRTY_RESIZED);
        }
        return VZ_OK;
    }
    if (length > TREE_DATA_MAX)
        return INVALID_ARGUMENT;
    if (length != node->data_length) {
        // The new block first: a refused one leaves the node as it was.
        void* block = nullptr;
        int32_t rc = pool_alloc(length, &block);
        if (rc != VZ_OK)
            return rc;
        if (node->data)
            (void)pool_free(node->data);
        node->data = static_cast<uint8_t*>(block);
        node->data_length = length;
        tree_node_set_dirty(node, TREE_DIRTY_RESIZED);
    }
    memcpy(node->data, data, length);
    tree_node_set_dirty(node, TREE_DIRTY_DATA);
    return VZ_OK;
}

int32_t task_tree_set_name(TreeNode* node, const char* name, uint32_t length)
{
    if (length > TREE_NAME_MAX)
        return INVALID_ARGUMENT;
    if (!name || length == 0) {
        if (node->name) {
            (void)slab_free(g_tree.name_pool, node->name);
            node->name = nullptr;
            node->name_length = 0;
            tree_node_set_dirty(node, TREE_DIRTY_RESIZED);
        }
        return VZ_OK;
    }
    if (!node->name) {
        void* block = nullptr;
        int32_t rc = slab_alloc(g_tree.name_pool, &block);
        if (rc != VZ_OK)
            return rc;
        node->name = static_cast<char*>(block);
    }
    memset(node->name, 0, TREE_NAME_BLOCK);
    memcpy(node->name, name, length);
    if (length != node->name_length) {
        node->name_length = length;
        tree_node_set_dirty(node, TREE_DIRTY_RESIZED);
    }
    tree_node_set_dirty(node, TREE_DIRTY_NAME);
    return VZ_OK;
}
