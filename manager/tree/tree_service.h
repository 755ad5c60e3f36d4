// The task tree as a service of the manager (manager thread): its start step reads where the
// tree store lies, makes the tree and plugs its call table in; its close writes the tree out,
// closes the store and unplugs the table. The tree is loaded by the manager's start-up timer
// (or by the first call that needs it) and kept by the manager's 1000 ms pass.
#pragma once

#include "base/file/path.h"

#include <cstdint>

inline constexpr const char* TREE_STORE_PATH_KEY = "system.tree_store_file";

[[nodiscard]] int32_t tree_service_start();
void tree_service_stop();
// The tree store's path: the setting system.tree_store_file, added with the default (the system
// folder and qvm_tree_store.dat joined by "/") when missing. A settings value keeps at most 63
// bytes: a default longer than that is not written into the setting (it stays empty), and an
// empty setting means the default.
[[nodiscard]] int32_t tree_service_store_path(char out[VZ_PATH_SIZE]);
