// What an offloaded call carries must load where it runs: the program's
// lru_cache functions go by value with it, and a call whose function or
// reach cannot travel intact is known before it goes.
#pragma once

#include "monitor/monitor.hpp"

namespace kestrin::overflow::carry {

// Held on the thread that pickles an offloaded call (its trial here, and the
// client's run): while it is, an lru_cache function of the program that the
// call reaches is pickled by value, as its plain function is, instead of by a
// name that the executing process does not have. Anything else pickled
// meanwhile, and every pickling on other threads, is as without it.
struct Sending {
    Sending();
    ~Sending();
    Sending(const Sending &) = delete;
    Sending &operator=(const Sending &) = delete;
};

}  // namespace kestrin::overflow::carry
