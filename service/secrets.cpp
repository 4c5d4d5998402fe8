/*
 * Hashes account keys and access tokens, and draws new tokens and share ids from libsodium's
 * random source. A key's hash is slow and salted, so it can be verified but not looked up, while a
 * token's digest comes out the same each time and can be found by equality. init() has to succeed
 * before the others are used.
 */
#include "secrets.h"

#include <sodium.h>

#include <stdexcept>

namespace lumi::service::secrets {

namespace {

// Both costs are written into each hash string, so changing them leaves existing hashes
// verifiable.
constexpr unsigned long long kOps = 2;
constexpr size_t kMemory = size_t(19) << 20;

std::string hex(const unsigned char* data, size_t size) {
    // Room for the terminating zero sodium writes: 32 bytes need 65 characters, and 64 remain
    // after pop_back().
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), data, size);
    out.pop_back();
    return out;
}

}  // namespace

bool init() { return sodium_init() >= 0; }

std::string hashKey(const std::string& key) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, key.data(), key.size(), kOps, kMemory, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("out of memory for the key hash");
    return out;
}

bool keyMatches(const std::string& hash, const std::string& key) {
    return crypto_pwhash_str_verify(hash.c_str(), key.data(), key.size()) == 0;
}

std::string newToken() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    return hex(bytes, sizeof bytes);
}

std::string tokenHash(const std::string& token) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    return hex(digest, sizeof digest);
}

std::string newShareId() {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char out[sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(out, sizeof out, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return out;
}

}  // namespace lumi::service::secrets
