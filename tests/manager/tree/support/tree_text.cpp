/*
 * Renders a tree by recursion over its links, and checks those links by a second walk that gathers
 * disagreements as text. The rendering follows only first_child and next, so a wrong prev, parent,
 * last_child or count shows up only in the check.
 */
#include "tests/manager/tree/support/tree_text.h"

#include "manager/tree/task_tree.h"

#include <cstdio>

namespace {

std::string hex(const uint8_t* p, uint32_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint32_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

}  // namespace

std::string node_text(const TreeNode* top)
{
    std::string out = std::to_string(top->id);
    if (top->name_length > 0)
        out += ":" + std::string(top->name, top->name_length);
    if (top->data_length > 0)
        out += "=" + hex(top->data, top->data_length);
    if (top->first_child) {
        out += "(";
        for (const TreeNode* c = top->first_child; c; c = c->next) {
            out += node_text(c);
            if (c->next)
                out += " ";
        }
        out += ")";
    }
    return out;
}

std::string tree_text()
{
    const TreeNode* root = task_tree_find(TREE_ROOT_ID);
    return root ? node_text(root) : "";
}

std::string tree_link_faults(const TreeNode* top)
{
    std::string why;
    uint32_t count = 0;
    const TreeNode* prev = nullptr;
    for (const TreeNode* c = top->first_child; c; c = c->next) {
        ++count;
        if (c->parent != top)
            why += " parent of " + std::to_string(c->id);
        if (c->prev != prev)
            why += " prev of " + std::to_string(c->id);
        why += tree_link_faults(c);
        prev = c;
        // One child too many is let through for the count check below to report. With a
        // child_count of 3, the fifth child visited ends the walk, so a ring of siblings cannot
        // hold it forever.
        if (count > top->child_count + 1)
            return why + " loop under " + std::to_string(top->id);
    }
    // prev is now the last child reached, or null for a childless node.
    if (top->last_child != prev)
        why += " last child of " + std::to_string(top->id);
    if (top->child_count != count)
        why += " count of " + std::to_string(top->id);
    return why;
}
