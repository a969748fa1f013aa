/*
 * Reads the calling thread's stack bounds through pthread and sizes the reserve from them; the
 * result is marked known even when the bounds are unreadable, so the lookup runs once per thread.
 */
#include "config/wrappers/recursion.hpp"

#include <pthread.h>

#include <algorithm>

namespace kestrin::overflow::wrappers {

StackReserve learn_stack_reserve() {
    StackReserve r;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *low = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &low, &size) == 0 && low && size) {
            r.low = reinterpret_cast<uintptr_t>(low);
            // One eighth of the stack, clamped to 64 KiB through 1 MiB and never over half: 8 MiB
            // gives 1 MiB, 96 KiB gives 48 KiB.
            r.size = std::min(std::clamp<size_t>(size / 8, 64 * 1024, 1024 * 1024), size / 2);
        }
        pthread_attr_destroy(&attr);
    }
    // On failure size stays 0, so stack_exhausted never refuses.
    r.known = true;
    return r;
}

}  // namespace kestrin::overflow::wrappers
