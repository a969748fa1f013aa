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

// Keeps the cyclic collector off for one whole manifest build, from the
// first walk to the last record: the build makes several objects per file
// that all survive it, and collections started by those allocations would
// only traverse them again and again. The build runs little Python code
// of its own in between (pathlib, logging); a rebound module function and
// the hashing thread pool run with the collector on again (GcAllow).
//
// Builds on several threads overlap (each lets the GIL go while it stats
// and hashes), so the pause is shared: the first build to start remembers
// whether the collector was on, the last one to end restores that, and a
// GcAllow turns it off again on leaving only while some build still runs.
// Everything here is guarded by the GIL.
class BuildGcPause {
  public:
    explicit BuildGcPause(bool pause) : paused_(pause) {
        if (!paused_) return;
        if (builds_++ == 0) restore_ = PyGC_Disable() == 1;
    }
    ~BuildGcPause() {
        if (!paused_) return;
        if (--builds_ == 0 && restore_) PyGC_Enable();
    }
    BuildGcPause(const BuildGcPause &) = delete;
    BuildGcPause &operator=(const BuildGcPause &) = delete;
    // Whether the collector is off only because of a build.
    static bool holding() { return builds_ > 0 && restore_; }

  private:
    friend class GcAllow;
    static inline int builds_ = 0;
    static inline int allows_ = 0;
    static inline bool restore_ = false;
    bool paused_;
};

class GcAllow {
  public:
    explicit GcAllow(bool allow = true) : on_(allow && BuildGcPause::holding()) {
        if (on_ && BuildGcPause::allows_++ == 0) PyGC_Enable();
    }
    ~GcAllow() {
        if (on_ && --BuildGcPause::allows_ == 0 && BuildGcPause::holding()) PyGC_Disable();
    }
    GcAllow(const GcAllow &) = delete;
    GcAllow &operator=(const GcAllow &) = delete;

  private:
    bool on_;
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
