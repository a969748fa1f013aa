// SHA-256 without the interpreter: runs with the GIL released on hashing
// worker threads. Uses the x86 SHA extensions when the processor has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrin::workspace {

class Sha256 {
  public:
    Sha256();
    void update(const void *data, size_t len);
    // Lower-case hexadecimal digest (64 characters); ends the computation.
    std::string hexdigest();

  private:
    uint32_t state_[8];
    uint8_t buf_[64];
    size_t buffered_ = 0;
    uint64_t total_ = 0;
};

}  // namespace kestrin::workspace
