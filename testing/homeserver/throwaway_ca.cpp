// Building the throwaway root and server certificates with OpenSSL's API.
#include "testing/homeserver/throwaway_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace pomeli::testing {
namespace {

// These deleters let `std::unique_ptr` own OpenSSL objects, so a `check` that throws halfway
// through building a certificate releases what was made before it.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("throwaway CA: ") + what);
}

// OpenSSL reports failure through return values; this turns each into an exception. The calls
// differ in what success looks like (1, above 0, or a non-null pointer), so the comparison is left
// to the caller.
void check(bool ok, const char* what) {
    if (!ok)
        fail(what);
}

KeyPtr make_p256_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key generation");
    return key;
}

void set_random_serial(X509* cert) {
    // Random serials keep two roots of one run (or of parallel runs) from ever looking
    // like the same issuer/serial pair to a verifier.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    // 120 bits make 15 bytes, which stays below the 20 bytes allowed for an X.509 serial number.
    check(serial && BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
          "serial number");
    // Writes into the certificate's own serial field, so the returned pointer is not a new object
    // and must not be freed.
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr,
          "serial number");
}

// Does the part common to the root and the server certificates. The result is not usable yet: the
// caller still has to set the issuer, add extensions and, last of all, sign.
CertPtr start_certificate(EVP_PKEY* subject_key, std::string_view common_name) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "certificate allocation");
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "certificate version");
    set_random_serial(cert.get());
    // An hour of slack before now absorbs clock differences between the test and the client.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "validity");
    // Both ends count from the current time, so the certificate is valid for 49 hours in total and
    // ends two days from now.
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600) != nullptr, "validity");
    // The certificate takes its own reference to the key, so the caller's `KeyPtr` still owns and
    // frees its own.
    check(X509_set_pubkey(cert.get(), subject_key) == 1, "public key");
    // This points inside the certificate, so the entry is added in place and `name` must not be
    // freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The copy guarantees the terminating zero that the length of -1 below relies on. OpenSSL
    // refuses a common name of more than 64 characters, which makes longer hosts throw.
    const std::string cn(common_name);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                     0) == 1,
          "subject name");
    return cert;
}

// Builds an extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context
// names both certificates because some values are computed from them: "hash" reads the subject's
// public key, and "keyid" reads the issuer's key identifier.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "certificate extension");
    // The certificate stores a copy, so `ext` still frees the one made here.
    check(X509_add_ext(cert, ext.get(), -1) == 1, "certificate extension");
}

// `data` points into the BIO's own buffer, so the text is copied out before the caller frees the
// BIO.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    check(size > 0 && data != nullptr, "PEM output");
    return std::string(data, static_cast<std::size_t>(size));
}

std::string certificate_to_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    return bio_text(bio.get());
}

std::string key_to_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // With no cipher given, the private key is written unencrypted and can be loaded without a
    // passphrase.
    check(bio &&
              PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
    return bio_text(bio.get());
}

bool is_ip_address(std::string_view host) {
    const std::string text(host);
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

} // namespace

struct ThrowawayCa::Keys {
    KeyPtr key;
    CertPtr certificate;
};

ThrowawayCa::ThrowawayCa() : keys_(std::make_unique<Keys>()) {
    keys_->key = make_p256_key();
    keys_->certificate = start_certificate(keys_->key.get(), "Pomeli Test CA");
    X509* cert = keys_->certificate.get();
    // Issuer and subject are the same name, and the certificate is signed with its own key, which
    // makes it a self-signed root.
    check(X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1, "issuer name");
    add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // `issue` depends on this identifier: "keyid:always" there copies it and fails if the root has
    // none.
    add_extension(cert, cert, NID_subject_key_identifier, "hash");
    // The signature covers everything set above, so any later change to the certificate would
    // invalidate it.
    check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "signing the root");
    certificate_pem_ = certificate_to_pem(cert);

    certificate_file_ = directory_ / "ca.pem";
    std::ofstream out(certificate_file_, std::ios::binary | std::ios::trunc);
    out << certificate_pem_;
    // Closing first flushes the buffer, so the check below also catches a write that fails only at
    // that point.
    out.close();
    check(static_cast<bool>(out), "writing ca.pem");
}

// Defined here, where `Keys` is complete, because destroying the pointer to it needs the full
// type.
ThrowawayCa::~ThrowawayCa() = default;

// Makes a fresh key and certificate on each call, even for the same host, and leaves the root
// unchanged. Only PEM text is returned; the OpenSSL objects are freed on the way out.
IssuedCertificate ThrowawayCa::issue(std::string_view host) const {
    KeyPtr key = make_p256_key();
    CertPtr cert = start_certificate(key.get(), host);
    X509* ca_cert = keys_->certificate.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert)) == 1, "issuer name");
    const std::string san = (is_ip_address(host) ? "IP:" : "DNS:") + std::string(host);
    add_extension(cert.get(), ca_cert, NID_subject_alt_name, san);
    add_extension(cert.get(), ca_cert, NID_basic_constraints, "CA:FALSE");
    add_extension(cert.get(), ca_cert, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), ca_cert, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), ca_cert, NID_authority_key_identifier, "keyid:always");
    // Signed with the root's key, not the new one, so that a client trusting ca.pem accepts the
    // chain.
    check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "signing the server cert");
    return IssuedCertificate{certificate_to_pem(cert.get()), key_to_pem(key.get())};
}

} // namespace pomeli::testing
