// SHA-256 and MD5 through OpenSSL's libcrypto (EVP). None of these touch the
// interpreter, so callers run them with the GIL released; EVP picks the
// processor's SHA instructions where it has them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace kestrin::digest {

// Lower-case hexadecimal text of a digest.
std::string to_hex(const unsigned char *data, size_t len);
// Standard Base64 with "=" padding (the form of checksum headers).
std::string to_base64(const unsigned char *data, size_t len);

template <size_t N>
class Evp {
  public:
    static constexpr size_t size = N;
    Evp();
    ~Evp();
    Evp(const Evp &) = delete;
    Evp &operator=(const Evp &) = delete;
    void update(const void *data, size_t len);
    // Raw digest; ends the computation.
    std::array<unsigned char, N> digest();
    std::string hexdigest() {
        auto d = digest();
        return to_hex(d.data(), d.size());
    }

  private:
    evp_md_ctx_st *ctx_;
};

using Sha256 = Evp<32>;
using Md5 = Evp<16>;

// One-shot helpers.
std::array<unsigned char, 32> sha256(const void *data, size_t len);
std::array<unsigned char, 16> md5(const void *data, size_t len);
inline std::string sha256_hex(std::string_view s) {
    auto d = sha256(s.data(), s.size());
    return to_hex(d.data(), d.size());
}
inline std::string md5_hex(const void *data, size_t len) {
    auto d = md5(data, len);
    return to_hex(d.data(), d.size());
}

}  // namespace kestrin::digest
