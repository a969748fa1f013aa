// A multipart part's MD5 (the ETag S3-compatible stores return for it),
// computed on a thread of its own while the part goes out.
#pragma once

#include "common/digest.hpp"
#include "common/shutdown.hpp"

#include <Python.h>

#include <cctype>
#include <string>
#include <thread>

namespace kestrin {

// The digest is pure C++ (no interpreter), so it costs the upload no time;
// joined, with the GIL released, when the ETag is checked (or on scope exit).
class PartMd5 {
  public:
    PartMd5(const char *data, size_t len) : thread_([this, data, len] { hex_ = digest::md5_hex(data, len); }) {}
    PartMd5(const PartMd5 &) = delete;
    PartMd5 &operator=(const PartMd5 &) = delete;
    ~PartMd5() { join(); }

    const std::string &hex() {
        join();
        return hex_;
    }

    void join() {
        if (!thread_.joinable()) return;
        if (PyGILState_Check()) {
            parked_on_exit([&] {
                Py_BEGIN_ALLOW_THREADS thread_.join();
                Py_END_ALLOW_THREADS
            });
        } else {
            thread_.join();
        }
    }

  private:
    std::string hex_;
    std::thread thread_;
};

// 32 hexadecimal digits in either case: an ETag that can be compared with
// a part's MD5 (composite or other ETags cannot).
inline bool is_hex_md5(const std::string &s) {
    if (s.size() != 32) return false;
    for (char ch : s) {
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    }
    return true;
}

inline std::string ascii_lower(std::string s) {
    for (char &ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

}  // namespace kestrin
