// Chunked memory for large buffers that are taken and given back in whole units: memory mapped in
// chunks of 2 MiB, each aligned to 2 MiB and marked for huge pages, cut into blocks of whole units
// (first fit, lowest chunk first). A chunk whose last block comes back is unmapped.
//
// What it saves, against one heap block per buffer: a 256 KiB heap block is a mapping of its own
// (above the runtime heap's mapping threshold), so every new buffer costs a map, 64 page faults on
// its first fill and an unmap at its release; a huge-page chunk costs one fault for 2 MiB and one
// unmap. The chunk's memory is taken whole once its first block is written (about 2 MiB resident
// for the first buffer).
//
// Single-threaded: the arena's owner makes every call on one thread. A new chunk asks the
// simulated device's heap failure injection like any heap block (OUT_OF_MEMORY when refused).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t CHUNK_BYTES = size_t{2} << 20;
constexpr uint32_t CHUNK_MAX_UNITS = 256;  // units per chunk the bitmap holds

struct ChunkRecord {
    uint8_t* base;                          // the chunk's first byte (2 MiB aligned)
    uint32_t used;                          // units given out
    uint64_t taken[CHUNK_MAX_UNITS / 64];   // bit u set: unit u is given out
};

struct ChunkArena {
    uint32_t unit;           // bytes per unit; 0 while the arena is not usable
    uint32_t units;          // units per chunk (CHUNK_BYTES / unit)
    ChunkRecord* records;    // the mapped chunks, in the order they were mapped (heap array)
    uint32_t count;          // chunks mapped
    uint32_t capacity;       // records the array holds
};

// Makes an arena of unit-byte units. False (the arena unusable; every chunk_take refuses) when
// unit does not divide CHUNK_BYTES or a chunk would hold more than CHUNK_MAX_UNITS units.
bool chunk_arena_init(ChunkArena* arena, uint32_t unit);
// Unmaps the chunks and frees the record array. A chunk with blocks still given out stays mapped
// and is left to the process, so that a late holder of a block never touches unmapped memory.
void chunk_arena_uninit(ChunkArena* arena);

// Takes a block of n units (1 <= n <= arena->units): 0 and *out set; OUT_OF_MEMORY when a new chunk
// or the record array cannot be had; INVALID_ARGUMENT for n outside that range or an unusable
// arena.
[[nodiscard]] int32_t chunk_take(ChunkArena* arena, uint32_t n, void** out);
// Gives back a block of n units taken from this arena. False when p is not one of its blocks or
// any of the n units is not given out (a block given twice): nothing changes.
bool chunk_give(ChunkArena* arena, void* p, uint32_t n);
// True when p lies in one of the arena's chunks.
bool chunk_owns(const ChunkArena* arena, const void* p);
