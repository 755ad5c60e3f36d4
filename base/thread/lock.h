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

// A lock in the caller's storage.
void vz_init_lock(VzLock* lock);
void vz_uninit_lock(VzLock* lock);
void vz_lock(VzLock* lock);
void vz_unlock(VzLock* lock);

// User-interface side: a lock taken from the UI-side pool; null when the pool is exhausted.
// destroy/enter/leave ignore a null lock.
VzLock* vz_create_lock();
void vz_destroy_lock(VzLock* lock);
void vz_enter_lock(VzLock* lock);
void vz_leave_lock(VzLock* lock);
