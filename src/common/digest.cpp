/*
 * Computes SHA-256 and MD5 digests through OpenSSL's EVP interface and turns raw digests into
 * hexadecimal or Base64 text. Evp<N> holds one digest context from construction to destruction:
 * bytes go in through update, and digest finishes it, so one context yields one result. The
 * one-shot helpers build a context, feed a single buffer and finish it.
 */
#include "common/digest.hpp"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace kestrin::digest {

namespace {

template <size_t N>
const EVP_MD *algorithm() {
    // Only 32 and 16 are instantiated below, and any N other than 32 gets MD5.
    if constexpr (N == 32) return EVP_sha256();
    else return EVP_md5();
}

}  // namespace

std::string to_hex(const unsigned char *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out(len * 2, '\0');
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    return out;
}

std::string to_base64(const unsigned char *data, size_t len) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes; a 16-byte MD5 gives 24 characters, and the resize drops the NUL.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, static_cast<int>(len));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

template <size_t N>
Evp<N>::Evp() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    // A constructor that throws runs no destructor, so the context is freed here.
    if (EVP_DigestInit_ex(ctx_, algorithm<N>(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_);
        throw std::runtime_error("digest initialisation failed");
    }
}

template <size_t N>
Evp<N>::~Evp() {
    EVP_MD_CTX_free(ctx_);
}

template <size_t N>
void Evp<N>::update(const void *data, size_t len) {
    if (len) EVP_DigestUpdate(ctx_, data, len);
}

template <size_t N>
std::array<unsigned char, N> Evp<N>::digest() {
    std::array<unsigned char, N> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
}

template class Evp<32>;
template class Evp<16>;

std::array<unsigned char, 32> sha256(const void *data, size_t len) {
    Sha256 h;
    h.update(data, len);
    return h.digest();
}

std::array<unsigned char, 16> md5(const void *data, size_t len) {
    Md5 h;
    h.update(data, len);
    return h.digest();
}

}  // namespace kestrin::digest
