/*
 * Turns a password and login into a fixed-length hexadecimal key: derive normalises the password
 * and builds the salt with ICU, then hands both to pbkdf2, which runs OpenSSL's derivation on
 * their bytes and writes the result as text.
 */
#include "remote/auth_key.h"

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace lumi::AuthKey {

std::string pbkdf2(const std::string& password, const std::string& salt, int iterations) {
    unsigned char key[32] = {};
    // An empty password is passed as a zero-length buffer that still points somewhere.
    static const char empty = 0;
    const char* pass = password.empty() ? &empty : password.data();
    PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof key, key);
    static const char* hex = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    // Each byte gives two digits, high half first: 0x3F has the halves 3 and 15 and becomes "3f",
    // so 32 bytes fill the 64 reserved characters.
    for (unsigned char b : key) {
        text += hex[b >> 4];
        text += hex[b & 0xF];
    }
    return text;
}

std::string derive(const std::string& password, const std::string& login, const std::string& prefix, int iterations) {
    UErrorCode status = U_ZERO_ERROR;
    std::string normalized;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(password);
    if (U_SUCCESS(status)) {
        icu::UnicodeString result = nfkc->normalize(source, status);
        if (U_SUCCESS(status)) result.toUTF8String(normalized);
    }
    if (U_FAILURE(status)) source.toUTF8String(normalized);  // no normaliser data: derive from the text as typed

    std::string salt = prefix;
    icu::UnicodeString name = icu::UnicodeString::fromUTF8(login);
    name.toLower(icu::Locale::getRoot());
    // toUTF8String appends, so the lower-cased login lands after the prefix: prefix "ab" and login
    // "Eve" give the salt "abeve".
    name.toUTF8String(salt);
    return pbkdf2(normalized, salt, iterations);
}

}  // namespace lumi::AuthKey
