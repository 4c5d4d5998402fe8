#pragma once

// Keys and tokens: the account key is kept only as an Argon2id hash, access tokens
// are 256 random bits kept only as their SHA-256 (they are random, so a fast hash
// is enough and a token check stays cheap).

#include <string>

namespace lumi::service::secrets {

// Once, before any other call; false when libsodium cannot start.
bool init();

// Argon2id: 2 passes over 19 MiB, about 30 ms on one core.
std::string hashKey(const std::string& key);
bool keyMatches(const std::string& hash, const std::string& key);

std::string newToken();                          // 64 lower-case hex digits
std::string tokenHash(const std::string& token);  // 64 lower-case hex digits
std::string newShareId();                        // 22 URL-safe characters, 128 bits

}  // namespace lumi::service::secrets
