// Helpers for the work done once per file of a large tree.
#pragma once

#include "manifest/state.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrin::workspace {

// Keeps the cyclic collector from running while a tight loop allocates many
// objects that all survive (one per file). Only for stretches that hold the
// GIL throughout and run no Python code: nothing else can then see the
// collector switched off, and its previous state is restored on every exit.
class GcPause {
  public:
    explicit GcPause(bool pause = true) : was_enabled_(pause && PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;

  private:
    bool was_enabled_;
};

// Runs fn(i) for i in [0, n) on up to `threads` threads (the caller's among
// them); plain system calls only, never the interpreter. The caller releases
// the GIL around it.
template <class Fn>
void parallel_for(size_t n, long long threads, Fn &&fn) {
    constexpr size_t kSlice = 64;
    const size_t useful = (n + kSlice - 1) / kSlice;
    const size_t count = static_cast<size_t>(std::max<long long>(1, std::min<long long>(threads, useful)));
    if (count <= 1) {
        for (size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    std::atomic<size_t> next{0};
    auto run = [&] {
        while (true) {
            const size_t start = next.fetch_add(kSlice, std::memory_order_relaxed);
            if (start >= n) return;
            const size_t end = std::min(n, start + kSlice);
            for (size_t i = start; i < end; ++i) fn(i);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(count - 1);
    for (size_t t = 1; t < count; ++t) {
        try {
            pool.emplace_back(run);
        } catch (const std::system_error &) {
            break;  // no more threads to be had: the ones running share the rest
        }
    }
    run();
    for (auto &t : pool) t.join();
}

}  // namespace kestrin::workspace
