/*
 * Wraps a recursive pthread mutex, set up either in the caller's storage by vz_init_lock or in a
 * UI-pool block by vz_create_lock, which vz_destroy_lock releases.
 */
#include "base/thread/lock.h"

#include "base/memory/pool.h"

#include <new>

void vz_init_lock(VzLock* lock)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // The owning thread may lock again without deadlock, but must unlock as many times before
    // others get in.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lock->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void vz_uninit_lock(VzLock* lock)
{
    pthread_mutex_destroy(&lock->mutex);
}

void vz_lock(VzLock* lock)
{
    pthread_mutex_lock(&lock->mutex);
}

void vz_unlock(VzLock* lock)
{
    pthread_mutex_unlock(&lock->mutex);
}

VzLock* vz_create_lock()
{
    void* block = nullptr;
    if (ui_pool_alloc(sizeof(VzLock), &block) != 0 || block == nullptr)
        return nullptr;
    VzLock* lock = new (block) VzLock;
    vz_init_lock(lock);
    return lock;
}

void vz_destroy_lock(VzLock* lock)
{
    if (lock == nullptr)
        return;
    // The mutex must be destroyed while its block still exists.
    vz_uninit_lock(lock);
    ui_pool_free(lock);
}

void vz_enter_lock(VzLock* lock)
{
    if (lock != nullptr)
        vz_lock(lock);
}

void vz_leave_lock(VzLock* lock)
{
    if (lock != nullptr)
        vz_unlock(lock);
}
