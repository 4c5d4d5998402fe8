#pragma once

#include <string>

namespace lumi::AuthKey {

// The account key of a password: PBKDF2-HMAC-SHA256 over the password's NFKC form,
// salted with `prefix` followed by the login lower-cased without regard to locale;
// 32 bytes written as 64 lower-case hexadecimal digits. An empty password is
// derived like any other.
std::string derive(const std::string& password, const std::string& login, const std::string& prefix,
                   int iterations = 200000);

// PBKDF2-HMAC-SHA256 of raw bytes, 32 bytes as lower-case hex.
std::string pbkdf2(const std::string& password, const std::string& salt, int iterations);

}  // namespace lumi::AuthKey
