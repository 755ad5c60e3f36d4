// A category tree changed one call at a time the way the user interface changes it: creations,
// deletions, moves, data and names of the same or another length, and the manager's own work
// (backups, compactions, restarts). For crash and failure tests: each operation says beforehand
// what the tree must be once it has completed, as tree text (tree_text.h) that can be compared
// with what a load of the store gives.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

enum class TreeOp {
    create,
    remove,
    move,
    data,
    name,
    backup,
    compact,
    restart
};

// What the tree holds, apart from the store: a node's parent, children in order, data, name.
struct ModelNode {
    uint32_t parent = 0;
    std::vector<uint32_t> children;
    std::string data;
    std::string name;
};
using TreeModel = std::map<uint32_t, ModelNode>;

std::string model_text(const TreeModel& model, uint32_t top = 1);

class TreeWorkload {
public:
    explicit TreeWorkload(uint32_t seed);
    // Takes the tree in memory (loaded) as the model.
    void sync();
    // Chooses the next operation at random; *after gets the tree text it leads to.
    void plan(std::string* what, std::string* after);
    // Plans the given operation on a node chosen at random (one that does not apply to any
    // node becomes a creation).
    void plan(TreeOp op, std::string* what, std::string* after);
    // Runs the planned call (or the manager's work); 0 when it was answered with success.
    int32_t run_call();
    // The planned operation's writes are in the store once its call answers (creations and
    // deletions); the others wait for the flush.
    bool immediate() const
    {
        return op_ == TreeOp::create || op_ == TreeOp::remove;
    }
    std::string text() const
    {
        return model_text(model_);
    }
    // After a successful run_call: the plan is what memory holds now.
    void commit()
    {
        model_ = planned_;
    }

private:
    std::mt19937 rng_;
    TreeModel model_;
    TreeModel planned_;
    TreeOp op_ = TreeOp::create;
    uint32_t target_ = 0;
    uint32_t count_ = 0;
    std::string value_;

    uint32_t pick(bool leaf);
    std::string bytes(size_t n, char base);
};
