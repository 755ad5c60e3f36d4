// What the connect manager's two files share (not for other modules): the server and peer sides
// of a manager as one record of pointers, so that both sides run the same code, and the list,
// pipe and resource steps the cycle and its policies use.
#pragma once

#include "engine/net/connect_manager.h"

#include <cstdint>

// One side of a manager: its source lists, pipe lists, key maps and figures.
struct CmSide {
    List* idle;
    List* in_use;
    List* slow;
    List* retry;
    List* failed;
    List* connecting;
    List* working;
    Map* keys;
    Map* discarded;
    uint32_t* speed;
    uint32_t* best_speed;
    uint32_t* clear_ticks;
    bool peer;
};

CmSide cm_server_side(ConnectManager* cm);
CmSide cm_peer_side(ConnectManager* cm);

uint32_t cm_now();
// Whether a resource in a retry list has waited its retry wait since its last failure.
bool cm_retry_due(uint32_t now, const Resource* resource);

// A key present in the side's live or discarded map.
bool cm_key_known(const CmSide& side, uint32_t key);
// The engine-wide resource limit applies: max_res_num reached and this manager holds more than
// min_res_num.
bool cm_resource_limit_reached(const ConnectManager* cm);
// A resource joined the manager (its count and the engine-wide count).
void cm_resource_added(ConnectManager* cm);

// The node of data in the list, or null.
ListNode* cm_find(List* list, const void* data);
// Removes data from the list; true when it was there.
bool cm_remove(List* list, const void* data);
// Takes the resource out of whichever source list of the side holds it.
void cm_take_resource(const CmSide& side, Resource* resource);
// Moves the resource into the list (out of any other list of the side); OUT_OF_MEMORY when the
// node cannot be had.
[[nodiscard]] int32_t cm_file_resource(const CmSide& side, List* to, Resource* resource);

// Opens a pipe on the resource (the side's connecting list, the resource in use). *opened tells
// whether a pipe runs; a failed create or start files the resource as failed. Only a list
// failure is returned.
[[nodiscard]] int32_t cm_open_resource(ConnectManager* cm, const CmSide& side, Resource* resource,
                                       bool* opened);
// Closes the pipe held by node of list: the resource's best speed, its pipe counts and the
// manager's go down; the node is erased.
void cm_close_pipe(ConnectManager* cm, List* list, ListNode* node, bool connecting);
// Destroys a resource (not CDN): its key moves to the discarded map, the counts go down.
void cm_destroy_resource(ConnectManager* cm, const CmSide& side, Resource* resource);

// The maintenance of a dispatch cycle: failed-list pruning, failed pipes, scores, key-map rule,
// need flags, refuse flag, idle test. 0, or the first list failure (OUT_OF_MEMORY).
[[nodiscard]] int32_t cm_maintenance(ConnectManager* cm);

// ---- Global strategy's accounting (connect_manager_global.cpp) ----------------------------------------
// A pipe was opened / is being closed / became working; a resource entered a slow list; a
// resource is being destroyed.
void cm_global_pipe_opened(ConnectManager* cm);
void cm_global_pipe_closed(ConnectManager* cm, DataPipe* pipe);
void cm_global_pipe_working(ConnectManager* cm, DataPipe* pipe);
void cm_global_resource_slow(ConnectManager* cm, Resource* resource);
void cm_global_resource_destroyed(Resource* resource);

// ---- Peers (connect_manager_peers.cpp) ---------------------------------------------------------------
// Counts a peer in the statistics: added, or connected (its first working pipe).
void cm_count_peer(ConnectManager* cm, const Resource* resource, bool connected);

// ---- Policies (connect_manager_policy.cpp) --------------------------------------------------------
// Speeds and scores of the side's working pipes; the side's speed sum and best speeds.
void cm_update_scores(ConnectManager* cm, const CmSide& side);
// The key-map clearing rule of the side. 0, or the list failure of a failed source it reopens.
[[nodiscard]] int32_t cm_clear_key_maps(ConnectManager* cm, const CmSide& side);
// The slow-pipe filter (before the passes).
void cm_slow_filter(ConnectManager* cm);
// Sorts a pipe list by score, descending (equal scores keep their order).
void cm_sort_by_score(List* pipes);
// The first step of a cycle: CDN pipes and their reopening (a pipe that cannot be opened is
// counted in the statistics and tried again next cycle).
void cm_cdn_maintenance(ConnectManager* cm);
// Opens a CDN pipe on the resource.
void cm_open_cdn_pipe(ConnectManager* cm, Resource* resource);
// Closes the CDN pipes and destroys the CDN resources.
void cm_release_cdn(ConnectManager* cm);
// Sum of the CDN pipes' speeds, refreshed; the best CDN speed follows.
uint32_t cm_cdn_speed(ConnectManager* cm);
