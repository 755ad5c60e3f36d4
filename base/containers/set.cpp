/*
 * Keeps data pointers in a red-black tree, so a search takes a number of steps logarithmic in the
 * element count. Inserting and unlinking first change it as a plain search tree, then call a fixup
 * that recolours and rotates until no red node has a red child and all paths down hold equally
 * many black nodes. The header doubles as nil, root holder and record of both ends, so a set must
 * stay at its address once initialised.
 */
#include "base/containers/set.h"

#include "base/containers/map.h"
#include "base/containers/node_slabs.h"

static_assert(alignof(SetNode) <= POOL_BACK_WORD && sizeof(SetNode) >= sizeof(void*),
              "set nodes come from 8-aligned pool blocks and slab objects");

namespace {

constexpr uint32_t kEngineNodes = 2048;
constexpr uint32_t kUiNodes = 4096;

SetNode* nil_of(Set* set)
{
    return &set->head;
}

SetNode*& root_of(Set* set)
{
    return set->head.parent;
}

void make_empty(Set* set)
{
    SetNode* nil = nil_of(set);
    set->head.data = nullptr;
    set->head.left = nil;
    set->head.parent = nil;
    set->head.right = nil;
    // Black, so that rbtree_insert_fixup stops at the root, whose parent is this header.
    set->head.colour = SET_BLACK;
    set->count = 0;
}

bool is_black(Set* set, SetNode* x)
{
    return x == nil_of(set) || x->colour == SET_BLACK;
}

SetNode* minimum(Set* set, SetNode* x)
{
    while (x->left != nil_of(set))
        x = x->left;
    return x;
}

SetNode* maximum(Set* set, SetNode* x)
{
    while (x->right != nil_of(set))
        x = x->right;
    return x;
}

// Puts y where x hangs from its parent (or at the root).
void replace_child(Set* set, SetNode* x, SetNode* y)
{
    // The root is tested first because its parent is the header, whose left and right are the ends
    // of the order, not children.
    if (root_of(set) == x)
        root_of(set) = y;
    else if (x->parent->left == x)
        x->parent->left = y;
    else
        x->parent->right = y;
}

// Compare callbacks may return any number: 42 becomes 1 and -7 becomes -1.
int32_t sign(int32_t v)
{
    return (v > 0) - (v < 0);
}

int32_t free_node(Set* set, SetNode* node)
{
    return slab_or_pool_free(set->side, set->side->set_slab, node);
}

}  // namespace

int32_t set_pool_init()
{
    MemSide* side = mem_engine_side();
    return node_slab_init(side, &side->set_slab, sizeof(SetNode), kEngineNodes);
}

int32_t set_pool_uninit()
{
    MemSide* side = mem_engine_side();
    return node_slab_uninit(side, &side->set_slab);
}

int32_t ui_set_pool_init()
{
    MemSide* side = mem_ui_side();
    return node_slab_init(side, &side->set_slab, sizeof(SetNode), kUiNodes);
}

int32_t ui_set_pool_uninit()
{
    MemSide* side = mem_ui_side();
    return node_slab_uninit(side, &side->set_slab);
}

void set_init_on(Set* set, SetCompare compare, MemSide* side)
{
    make_empty(set);
    set->compare = compare;
    set->key_compare = nullptr;
    set->side = side;
}

void set_init(Set* set, SetCompare compare)
{
    set_init_on(set, compare, mem_engine_side());
}

void ui_set_init(Set* set, SetCompare compare)
{
    set_init_on(set, compare, mem_ui_side());
}

int32_t set_compare_elements(const Set* set, const void* a, const void* b)
{
    if (set->key_compare != nullptr)
        return sign(set->key_compare(static_cast<const MapPair*>(a)->key, static_cast<const MapPair*>(b)->key));
    return sign(set->compare(a, b));
}

int32_t set_compare_pointers(const void* a, const void* b)
{
    auto x = reinterpret_cast<uintptr_t>(a);
    auto y = reinterpret_cast<uintptr_t>(b);
    return (x > y) - (x < y);
}

// Lifts x's right child y, which must not be nil, into x's place and hangs x on its left. y's
// former left subtree lies between the two in order, so it moves under x. The order is unchanged,
// so the header's leftmost and rightmost stay valid.
void rbtree_rotate_left(Set* set, SetNode* x)
{
    SetNode* y = x->right;
    x->right = y->left;
    // nil's parent field is the root pointer, so writing it here would lose the tree.
    if (y->left != nil_of(set))
        y->left->parent = x;
    replace_child(set, x, y);
    y->parent = x->parent;
    y->left = x;
    x->parent = y;
}

void rbtree_rotate_right(Set* set, SetNode* x)
{
    SetNode* y = x->left;
    x->left = y->right;
    if (y->right != nil_of(set))
        y->right->parent = x;
    replace_child(set, x, y);
    y->parent = x->parent;
    y->right = x;
    x->parent = y;
}

// Removes the red-under-red pair that linking the red z may have made. Inserting 1, 2, 3: 3 hangs
// under red 2, whose sibling is nil, so 2 turns black, 1 turns red, and rotating left at 1 makes 2
// the root over 1 and 3.
void rbtree_insert_fixup(Set* set, SetNode* z)
{
    // The header is black, so the loop stops below the root.
    while (z->parent->colour == SET_RED) {
        SetNode* parent = z->parent;
        SetNode* grand = parent->parent;
        if (parent == grand->left) {
            SetNode* uncle = grand->right;
            // Red uncle: swapping colours between grand and its two children keeps the black count
            // of the paths, but grand may now clash with its own parent, so the check moves up.
            if (!is_black(set, uncle)) {
                parent->colour = SET_BLACK;
                uncle->colour = SET_BLACK;
                grand->colour = SET_RED;
                z = grand;
                continue;
            }
            // An inner child is first turned into an outer one, since rotating at grand alone
            // would leave the two reds adjacent.
            if (z == parent->right) {
                z = parent;
                rbtree_rotate_left(set, z);
                parent = z->parent;
            }
            parent->colour = SET_BLACK;
            grand->colour = SET_RED;
            rbtree_rotate_right(set, grand);
        } else {
            SetNode* uncle = grand->left;
            if (!is_black(set, uncle)) {
                parent->colour = SET_BLACK;
                uncle->colour = SET_BLACK;
                grand->colour = SET_RED;
                z = grand;
                continue;
            }
            if (z == parent->left) {
                z = parent;
                rbtree_rotate_right(set, z);
                parent = z->parent;
            }
            parent->colour = SET_BLACK;
            grand->colour = SET_RED;
            rbtree_rotate_left(set, grand);
        }
    }
    root_of(set)->colour = SET_BLACK;
}

// Paths through x are one black node short. The loop either supplies it by rotating or moves the
// shortage up; at the root it vanishes, as all paths share it. x_parent is passed separately
// because x may be nil, whose parent field is the root.
void rbtree_erase_fixup(Set* set, SetNode* x, SetNode* x_parent)
{
    SetNode* nil = nil_of(set);
    while (x != root_of(set) && is_black(set, x)) {
        if (x == x_parent->left) {
            // The sibling can't be nil, because its side holds more black nodes than x's.
            SetNode* w = x_parent->right;
            // Red sibling: the rotation gives x a black sibling without changing black counts, so
            // the cases below apply.
            if (w->colour == SET_RED) {
                w->colour = SET_BLACK;
                x_parent->colour = SET_RED;
                rbtree_rotate_left(set, x_parent);
                w = x_parent->right;
            }
            // Reddening w makes its side equally short, so the shortage now belongs to the parent.
            // If the parent is red, the loop ends and it is painted black below.
            if (is_black(set, w->left) && is_black(set, w->right)) {
                w->colour = SET_RED;
                x = x_parent;
                x_parent = x_parent->parent;
                continue;
            }
            // Only the near child is red: rotating at w puts a red node on the far side, which the
            // last rotation needs.
            if (is_black(set, w->right)) {
                w->left->colour = SET_BLACK;
                w->colour = SET_RED;
                rbtree_rotate_right(set, w);
                w = x_parent->right;
            }
            // w takes over the parent's colour and place, and the blackened parent adds the
            // missing black node on x's side. w's far child turns black to replace w on the other
            // side.
            w->colour = x_parent->colour;
            x_parent->colour = SET_BLACK;
            if (w->right != nil)
                w->right->colour = SET_BLACK;
            rbtree_rotate_left(set, x_parent);
            break;
        }
        SetNode* w = x_parent->left;
        if (w->colour == SET_RED) {
            w->colour = SET_BLACK;
            x_parent->colour = SET_RED;
            rbtree_rotate_right(set, x_parent);
            w = x_parent->left;
        }
        if (is_black(set, w->right) && is_black(set, w->left)) {
            w->colour = SET_RED;
            x = x_parent;
            x_parent = x_parent->parent;
            continue;
        }
        if (is_black(set, w->left)) {
            w->right->colour = SET_BLACK;
            w->colour = SET_RED;
            rbtree_rotate_left(set, w);
            w = x_parent->left;
        }
        w->colour = x_parent->colour;
        x_parent->colour = SET_BLACK;
        if (w->left != nil)
            w->left->colour = SET_BLACK;
        rbtree_rotate_right(set, x_parent);
        break;
    }
    if (x != nil)
        x->colour = SET_BLACK;
}

int32_t set_insert(Set* set, void* data)
{
    SetNode* nil = nil_of(set);
    SetNode* parent = nil;
    SetNode* x = root_of(set);
    int32_t c = 0;
    while (x != nil) {
        parent = x;
        c = set_compare_elements(set, data, x->data);
        if (c == 0)
            return MAP_DUPLICATE_KEY;
        x = c < 0 ? x->left : x->right;
    }
    void* block = nullptr;
    int32_t rc = slab_or_pool_alloc(set->side, set->side->set_slab, sizeof(SetNode), &block);
    if (rc != 0)
        return rc;
    auto* z = static_cast<SetNode*>(block);
    z->data = data;
    z->left = nil;
    z->right = nil;
    z->parent = parent;
    z->colour = SET_RED;
    if (parent == nil) {
        root_of(set) = z;
        set->head.left = z;
        set->head.right = z;
    } else if (c < 0) {
        parent->left = z;
        // A new node is leftmost only as the left child of the old leftmost; the right end works
        // likewise.
        if (parent == set->head.left)
            set->head.left = z;
    } else {
        parent->right = z;
        if (parent == set->head.right)
            set->head.right = z;
    }
    rbtree_insert_fixup(set, z);
    ++set->count;
    return 0;
}

void set_find_node(Set* set, const void* key, SetNode** out)
{
    SetNode* nil = nil_of(set);
    SetNode* x = root_of(set);
    while (x != nil) {
        int32_t c = set_compare_elements(set, key, x->data);
        if (c == 0)
            break;
        x = c < 0 ? x->left : x->right;
    }
    *out = x;
}

void set_find(Set* set, const void* key, void** out)
{
    SetNode* node = nullptr;
    set_find_node(set, key, &node);
    *out = node == nil_of(set) ? nullptr : node->data;
}

SetNode* set_next(Set* set, SetNode* node)
{
    SetNode* nil = nil_of(set);
    if (node == nil)
        return nil;
    if (node->right != nil)
        return minimum(set, node->right);
    // Without a right subtree, climb until coming up from a left side. In a tree with 2 over 1 and
    // 3, 1 leads to 2, while 3 climbs past 2 to the header. The nil test is needed because the
    // header's right can be the root itself.
    SetNode* p = node->parent;
    while (p != nil && node == p->right) {
        node = p;
        p = p->parent;
    }
    return p;
}

SetNode* set_prev(Set* set, SetNode* node)
{
    SetNode* nil = nil_of(set);
    if (node == nil)
        return set->head.right;
    if (node->left != nil)
        return maximum(set, node->left);
    SetNode* p = node->parent;
    while (p != nil && node == p->left) {
        node = p;
        p = p->parent;
    }
    return p;
}

void set_unlink(Set* set, SetNode* z)
{
    SetNode* nil = nil_of(set);
    SetNode* y = z;  // the node that leaves its position
    SetNode* x;      // the node that takes y's position
    SetNode* x_parent;
    if (z->left == nil) {
        x = z->right;
    } else if (z->right == nil) {
        x = z->left;
    } else {
        y = minimum(set, z->right);
        x = y->right;
    }
    int32_t removed_colour;
    if (y != z) {
        // Two children: the successor node itself moves into z's place (keeping its data), so no
        // other element's node changes.
        z->left->parent = y;
        y->left = z->left;
        if (y != z->right) {
            x_parent = y->parent;
            if (x != nil)
                x->parent = y->parent;
            y->parent->left = x;
            y->right = z->right;
            z->right->parent = y;
        } else {
            // y keeps its own right subtree here, so x already hangs from y.
            x_parent = y;
        }
        replace_child(set, z, y);
        y->parent = z->parent;
        // y takes on z's colour in the new place, so the colour lost is the one y had; it decides
        // whether a black node is missing.
        removed_colour = y->colour;
        y->colour = z->colour;
    } else {
        x_parent = z->parent;
        if (x != nil)
            x->parent = z->parent;
        replace_child(set, z, x);
        // A node with two children is never an end, so only this branch updates them. A leftmost z
        // is followed by the smallest node of its right subtree, or by its parent when it has
        // none.
        if (set->head.left == z)
            set->head.left = z->right == nil ? z->parent : minimum(set, x);
        if (set->head.right == z)
            set->head.right = z->left == nil ? z->parent : maximum(set, x);
        removed_colour = z->colour;
    }
    if (removed_colour == SET_BLACK)
        rbtree_erase_fixup(set, x, x_parent);
    --set->count;
    if (set->count == 0)
        make_empty(set);
}

int32_t set_erase(Set* set, SetNode* node)
{
    if (node == nil_of(set))
        return INVALID_ITERATOR;
    set_unlink(set, node);
    return free_node(set, node);
}

int32_t set_erase_key(Set* set, const void* key)
{
    SetNode* node = nullptr;
    set_find_node(set, key, &node);
    if (node == nil_of(set))
        return MAP_KEY_NOT_FOUND;
    return set_erase(set, node);
}

void set_clear(Set* set)
{
    SetNode* nil = nil_of(set);
    SetNode* x = root_of(set);
    // Depth first, detaching each leaf from its parent before freeing it.
    while (x != nil) {
        if (x->left != nil) {
            x = x->left;
        } else if (x->right != nil) {
            x = x->right;
        } else {
            SetNode* p = x->parent;
            // The root's parent is the header, whose links are left to make_empty below.
            if (p != nil) {
                if (p->left == x)
                    p->left = nil;
                else
                    p->right = nil;
            }
            free_node(set, x);
            x = p;
        }
    }
    make_empty(set);
}
