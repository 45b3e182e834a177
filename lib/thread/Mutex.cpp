/*
 * Forwards to the std::mutex in MutexInternal, which the Mutex owns from construction to
 * destruction.
 */
#include "thread/Mutex.h"

#include "thread/MutexInternal.h"

Mutex::Mutex() : internal_mtx(new MutexInternal) {}

Mutex::~Mutex() {
    delete internal_mtx;
    internal_mtx = nullptr;
}

void Mutex::lock() {
    if (internal_mtx) internal_mtx->m.lock();
}

void Mutex::unlock() {
    if (internal_mtx) internal_mtx->m.unlock();
}
