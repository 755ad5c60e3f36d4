// Locks: re-entrant critical sections. The owning thread may enter a lock it already holds; each
// enter needs its own leave.
#pragma once

#include <pthread.h>

#include <cstdint>

struct VzLock {
    pthread_mutex_t mutex;
};

// A lock usable without vz_init_lock (static storage of the platform's own records).
#define VZ_LOCK_INITIALIZER {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP}

// A lock in the caller's storage. All return 0.
int32_t vz_init_lock(VzLock* lock);
int32_t vz_uninit_lock(VzLock* lock);
int32_t vz_lock(VzLock* lock);
int32_t vz_unlock(VzLock* lock);

// User-interface side: a lock taken from the UI-side pool; null when the pool is exhausted.
// destroy/enter/leave ignore a null lock and return 0.
VzLock* vz_create_lock();
int32_t vz_destroy_lock(VzLock* lock);
int32_t vz_enter_lock(VzLock* lock);
int32_t vz_leave_lock(VzLock* lock);
