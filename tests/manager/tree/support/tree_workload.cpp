/*
 * Keeps a model of the task tree beside the real one, works out on a copy what an operation must
 * make of it, then performs that operation through the handlers or the store. The calls go in
 * order: sync once on a loaded tree, then plan, run_call and, after success only, commit. Until
 * commit the plan lives in planned_, so a failed call leaves model_ describing the tree as it was.
 * Choices come from the seeded generator, the model and the tree's id counter, so equal starting
 * states give equal operations.
 */
#include "tests/manager/tree/support/tree_workload.h"

#include "manager/store/store.h"
#include "manager/store/tree_store.h"
#include "manager/tree/task_tree.h"
#include "manager/tree/tree_handlers.h"
#include "platform/sim_device.h"

#include <algorithm>
#include <iterator>

namespace {

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Copies node and everything below it into the model, children in sibling order. The reference n
// stays good while the recursion adds entries, because std::map does not move its elements.
// Children are appended, so the model must start empty or they would be listed twice.
void take_node(TreeModel* m, const TreeNode* node)
{
    ModelNode& n = (*m)[node->id];
    n.parent = node->parent ? node->parent->id : 0;
    n.data.assign(reinterpret_cast<const char*>(node->data), node->data_length);
    n.name.assign(node->name ? node->name : "", node->name_length);
    for (const TreeNode* c = node->first_child; c; c = c->next) {
        n.children.push_back(c->id);
        take_node(m, c);
    }
}

}  // namespace

// Must give the same text as node_text, character for character, since the tests compare the two.
// An id without an entry in the model makes at() throw.
std::string model_text(const TreeModel& model, uint32_t top)
{
    const ModelNode& n = model.at(top);
    std::string out = std::to_string(top);
    if (!n.name.empty())
        out += ":" + n.name;
    if (!n.data.empty())
        out += "=" + hex(n.data);
    if (!n.children.empty()) {
        out += "(";
        for (size_t i = 0; i < n.children.size(); ++i)
            out += (i ? " " : "") + model_text(model, n.children[i]);
        out += ")";
    }
    return out;
}

TreeWorkload::TreeWorkload(uint32_t seed) : rng_(seed) {}

void TreeWorkload::sync()
{
    model_.clear();
    take_node(&model_, task_tree_find(TREE_ROOT_ID));
    planned_ = model_;
}

// The root is never chosen. With leaf set only childless nodes qualify, as the handler refuses to
// delete a node that has children. Returns 0 when nothing qualifies.
uint32_t TreeWorkload::pick(bool leaf)
{
    std::vector<uint32_t> ids;
    for (const auto& [id, n] : model_)
        if (id != TREE_ROOT_ID && (!leaf || n.children.empty()))
            ids.push_back(id);
    return ids.empty() ? 0 : ids[rng_() % ids.size()];
}

std::string TreeWorkload::bytes(size_t n, char base)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(static_cast<char>(base + rng_() % 26));
    return out;
}

void TreeWorkload::plan(std::string* what, std::string* after)
{
    // The repeats are weights: 5 of the 17 entries create and 2 remove, so the tree tends to grow
    // over a long run.
    static const TreeOp table[] = {TreeOp::create, TreeOp::create, TreeOp::create, TreeOp::create,
                                   TreeOp::create, TreeOp::remove, TreeOp::remove, TreeOp::move,
                                   TreeOp::move,   TreeOp::move,   TreeOp::data,   TreeOp::data,
                                   TreeOp::name,   TreeOp::name,   TreeOp::backup, TreeOp::compact,
                                   TreeOp::restart};
    plan(table[rng_() % std::size(table)], what, after);
}

void TreeWorkload::plan(TreeOp op, std::string* what, std::string* after)
{
    planned_ = model_;
    op_ = op;
    target_ = pick(op == TreeOp::remove);
    // Only the root is left, so there is nothing to work on. Changing op_ rather than op lets
    // run_call and immediate() see the creation too.
    if (target_ == 0 &&
        (op == TreeOp::remove || op == TreeOp::move || op == TreeOp::data || op == TreeOp::name))
        op_ = TreeOp::create;
    ModelNode* t = target_ ? &planned_[target_] : nullptr;
    switch (op_) {
        case TreeOp::create: {
            // Under the root or a node already there; some with data.
            std::vector<uint32_t> ids;
            for (const auto& [id, n] : model_)
                ids.push_back(id);
            uint32_t parent = ids[rng_() % ids.size()];
            // Foretells the id the handler will hand out, so no other node may be created between
            // the plan and its run_call.
            uint32_t id = task_tree_counter() + 1;
            target_ = parent;
            value_ = rng_() % 3 ? bytes(1 + rng_() % 6, 'a') : "";
            planned_[id].parent = parent;
            planned_[id].data = value_;
            planned_[parent].children.push_back(id);
            *what = "create " + std::to_string(id) + " under " + std::to_string(parent);
            break;
        }
        case TreeOp::remove: {
            std::vector<uint32_t>& sib = planned_[t->parent].children;
            sib.erase(std::find(sib.begin(), sib.end(), target_));
            planned_.erase(target_);
            *what = "delete " + std::to_string(target_);
            break;
        }
        case TreeOp::move: {
            static const uint32_t counts[] = {1, 1, 2, 3, 4294967295u};
            count_ = counts[rng_() % std::size(counts)];
            std::vector<uint32_t>& sib = planned_[t->parent].children;
            size_t pos =
                static_cast<size_t>(std::find(sib.begin(), sib.end(), target_) - sib.begin());
            // The move goes towards the front and stops there. In (4 5 6 7), moving 7 by 2 takes
            // it from position 3 to 1 and gives (4 7 5 6). Comparing first keeps the unsigned
            // subtraction from wrapping when the count is 4294967295.
            size_t to = count_ >= pos ? 0 : pos - count_;
            sib.erase(sib.begin() + static_cast<long>(pos));
            sib.insert(sib.begin() + static_cast<long>(to), target_);
            *what = "move " + std::to_string(target_) + " by " + std::to_string(count_);
            break;
        }
        case TreeOp::data:
        case TreeOp::name: {
            std::string& field = op_ == TreeOp::data ? t->data : t->name;
            // Kind 0 keeps the length, kind 1 empties the field, and the rest, along with any
            // change to an empty field, take a new length from 1 to 12 that always differs from
            // the old. From 5 bytes the sum runs from 6 to 14, which gives 7 to 12 or 1 to 3.
            size_t kind = rng_() % 3;
            if (kind == 0 && !field.empty())
                value_ = bytes(field.size(),
                               op_ == TreeOp::data ? 'a' : 'A');  // the same length: in place
            else if (kind == 1 && !field.empty())
                value_ = "";
            else
                value_ = bytes(1 + (field.size() + 1 + rng_() % 9) % 12,
                               op_ == TreeOp::data ? 'a' : 'A');
            field = value_;
            *what = std::string(op_ == TreeOp::data ? "data " : "name ") + std::to_string(target_) +
                    " to '" + value_ + "'";
            break;
        }
        // This and the two cases below leave planned_ equal to model_: the manager's own work must
        // not change the tree.
        case TreeOp::backup:
            *what = "backup";
            break;
        case TreeOp::compact:
            *what = "compaction";
            break;
        case TreeOp::restart:
            *what = "restart";
            break;
    }
    *after = model_text(planned_);
}

int32_t TreeWorkload::run_call()
{
    auto length = [](const std::string& s) { return static_cast<uint32_t>(s.size()); };
    int32_t rc = 0;
    switch (op_) {
        case TreeOp::create: {
            uint32_t id = 0;
            rc = tree_handle_create_node(target_, value_.data(), length(value_), &id);
            // The new node must hold the newest id, or the plan's text would name another one;
            // -100 and -101 are this function's own failure codes.
            if (rc == 0 && id != task_tree_counter())
                rc = -100;
            break;
        }
        case TreeOp::remove:
            rc = tree_handle_delete_node(target_);
            break;
        case TreeOp::move:
            // The cast turns 4294967295 into -1; the plan counts it as more steps than there are
            // siblings, which puts the node first.
            rc = tree_handle_move_node(target_, static_cast<int32_t>(count_));
            break;
        case TreeOp::data:
            rc = tree_handle_set_node_data(target_, value_.data(), length(value_));
            break;
        case TreeOp::name:
            rc = tree_handle_set_node_name(target_, value_.data(), length(value_));
            break;
        case TreeOp::backup:
            // One short of the count at which a backup is due, so that this single call makes the
            // copy.
            tree_store_instance()->backup_calls = STORE_BACKUP_EVERY - 1;
            rc = tree_store_backup();
            break;
        case TreeOp::compact:
            // The manager's idle work: the store closed for more than five minutes after a
            // load that asked for a compaction.
            rc = tree_store_close(true);
            tree_store_instance()->compaction_asked = true;
            // One millisecond past the limit, because a store closed for exactly
            // STORE_COMPACT_IDLE_MS is not compacted yet. The close has to come before this step
            // for the time to count as idle.
            sim_clock_advance(STORE_COMPACT_IDLE_MS + 1);
            if (rc == 0)
                rc = task_tree_idle_work();
            // Compacting must leave the tree in memory, ready for the next call.
            if (rc == 0 && !task_tree_loaded())
                rc = -101;
            break;
        case TreeOp::restart:
            rc = task_tree_shutdown();
            if (rc == 0)
                rc = task_tree_load();
            break;
    }
    return rc;
}
