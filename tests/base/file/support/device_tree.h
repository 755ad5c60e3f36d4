// A temporary device tree for file-layer tests: a fresh folder holding the device root, the
// program folder and one storage card, installed in the simulated device. The real home folder
// is never touched. Flushing is off; everything goes back to the defaults on destruction.
#pragma once

#include <string>

struct DeviceTree {
    std::string top;      // the temporary folder holding the rest
    std::string root;     // Linux folder of "\"
    std::string program;  // Linux folder of the program folder "\Program Files\korvane\"
    std::string card;     // Linux folder of "\Storage Card"

    DeviceTree();
    ~DeviceTree();
    DeviceTree(const DeviceTree&) = delete;
    DeviceTree& operator=(const DeviceTree&) = delete;
};

// Installs the folders of a DeviceTree made by another process (its `top`) in the simulated
// device, as the tree's constructor does: a crash test's child works on its parent's tree.
void device_tree_use(const std::string& top);

// Whole contents of a Linux file ("" when it cannot be read).
std::string read_linux_file(const std::string& path);
// Creates a Linux file with the given contents; false on failure.
bool write_linux_file(const std::string& path, const std::string& contents);
bool linux_exists(const std::string& path);
