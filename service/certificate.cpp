/*
 * Makes a P-256 key and a certificate signed with that same key, then stores both as PEM files.
 * The certificate is filled in, extended and signed in memory, and both texts are ready before the
 * first file is touched. OpenSSL objects sit in unique_ptrs, so each early return with an error
 * text frees them.
 */
#include "certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <functional>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace lumi::service {

namespace {

// The free function is a template argument, so the pointers carry no extra state.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

std::string pem(const std::function<int(BIO*)>& write) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return {};
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO, so they are copied before it is freed.
    return std::string(data, size_t(size));
}

// Temp file beside the target, then rename: a reader never sees half a file.
bool writeWhole(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    auto temp = path;
    temp += ".part";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // open applies the mode only to a new file and through the umask; fchmod also corrects a
    // leftover temp file. A short write counts as failure.
    bool ok = ::fchmod(fd, mode) == 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
    // close comes first in the expression so that it runs even after a failure.
    ok = ::close(fd) == 0 && ok;
    if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
    std::remove(temp.c_str());
    return false;
}

}  // namespace

std::string makeCertificate(const std::filesystem::path& folder, const std::string& host) {
    // A comma would start another entry in the extension text below: "a,DNS:b" would name two
    // hosts.
    if (host.empty() || host.find_first_of(",\r\n") != std::string::npos) return "a host name or address is needed";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return "cannot create " + folder.string() + ": " + error.message();

    Key key(EVP_EC_gen("P-256"));
    Cert cert(X509_new());
    if (!key || !cert) return "OpenSSL could not make a key";
    // The field counts from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return "no random bytes";
    // With the top bit clear (0xff becomes 0x7f) the serial fits 16 bytes in DER, with no leading
    // zero byte.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // Valid from an hour ago, so a client whose clock runs slightly behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    // Issuer equals subject, as self-signing requires; the name must be complete before this copy.
    X509_set_issuer_name(cert.get(), name);

    boost::system::error_code parse;
    boost::asio::ip::make_address(host, parse);
    std::string san = (parse ? "DNS:" : "IP:") + host;
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [id, value] : {std::pair{NID_subject_alt_name, san}, std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")}}) {
        Ext ext(X509V3_EXT_conf_nid(nullptr, &context, id, value.c_str()));
        if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return "OpenSSL refused the name " + host;
    }
    // The signature covers all fields and extensions, so it comes after the last change.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return "OpenSSL could not sign the certificate";

    std::string certText = pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    std::string keyText = pem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    if (certText.empty() || keyText.empty()) return "OpenSSL could not write the certificate";
    if (!writeWhole(folder / "server.key", keyText, 0600)) return "cannot write " + (folder / "server.key").string();
    if (!writeWhole(folder / "server.pem", certText, 0644)) return "cannot write " + (folder / "server.pem").string();
    return {};
}

}  // namespace lumi::service
