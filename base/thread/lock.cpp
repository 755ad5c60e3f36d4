#include "base/thread/lock.h"

#include "base/memory/pool.h"

#include <new>

int32_t vz_init_lock(VzLock* lock)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lock->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return 0;
}

int32_t vz_uninit_lock(VzLock* lock)
{
    pthread_mutex_destroy(&lock->mutex);
    return 0;
}

int32_t vz_lock(VzLock* lock)
{
    pthread_mutex_lock(&lock->mutex);
    return 0;
}

int32_t vz_unlock(VzLock* lock)
{
    pthread_mutex_unlock(&lock->mutex);
    return 0;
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

int32_t vz_destroy_lock(VzLock* lock)
{
    if (lock == nullptr)
        return 0;
    vz_uninit_lock(lock);
    ui_pool_free(lock);
    return 0;
}

int32_t vz_enter_lock(VzLock* lock)
{
    return lock == nullptr ? 0 : vz_lock(lock);
}

int32_t vz_leave_lock(VzLock* lock)
{
    return lock == nullptr ? 0 : vz_unlock(lock);
}
