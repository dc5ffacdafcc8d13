#include "matrix-client/src/http/trust_roots.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>

namespace pomeli::mx {

namespace {

// The file and folder of roots curl was built to trust, which it would read itself.
struct SystemRootPaths {
    const char* file = nullptr;
    const char* folder = nullptr;
};

SystemRootPaths system_root_paths() {
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    if (curl->age < CURLVERSION_SEVENTH)
        return {};
    return {curl->cainfo, curl->capath};
}

// The system's bundle, parsed once for the whole process: parsing it takes tens of milliseconds
// and every client's store is made from it. Kept until the process ends (OpenSSL's own clean-up
// at exit may come before any destructor of ours could free it); a failed reading is tried again
// by the next caller.
std::mutex system_bundle_mutex;
X509_STORE* system_bundle = nullptr;

// The bundle, or null when it cannot be read; with no file configured, an empty one.
X509_STORE* read_system_bundle() {
    const std::lock_guard lock(system_bundle_mutex);
    if (system_bundle != nullptr)
        return system_bundle;
    X509StorePtr bundle(X509_STORE_new());
    if (!bundle)
        return nullptr;
    const char* file = system_root_paths().file;
    if (file != nullptr && X509_STORE_load_file(bundle.get(), file) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    system_bundle = bundle.release();
    return system_bundle;
}

// Adds what a store already holds, without an error for what is there twice.
bool add_to_store(X509_STORE* store, X509* cert) {
    if (X509_STORE_add_cert(store, cert) == 1)
        return true;
    const auto reason = ERR_GET_REASON(ERR_peek_last_error());
    ERR_clear_error();
    return reason == X509_R_CERT_ALREADY_IN_HASH_TABLE;
}

// The roots curl would have trusted itself, and the client's extra ones.
X509StorePtr load_trust_store(const std::vector<X509Ptr>& extra) {
    X509_STORE* bundle = read_system_bundle();
    if (bundle == nullptr)
        return nullptr;
    X509StorePtr store(X509_STORE_new());
    if (!store)
        return nullptr;
    // The bundle's certificates and revocation lists are shared, not copied; nobody writes to the
    // bundle once it is read, so its list can be walked while other threads do the same.
    bool copied = X509_STORE_lock(bundle) == 1;
    if (copied) {
        const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(bundle);
        for (int i = 0; copied && i < sk_X509_OBJECT_num(objects); ++i) {
            X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
            if (X509_OBJECT_get_type(object) == X509_LU_X509)
                copied = add_to_store(store.get(), X509_OBJECT_get0_X509(object));
            else if (X509_OBJECT_get_type(object) == X509_LU_CRL)
                copied = X509_STORE_add_crl(store.get(), X509_OBJECT_get0_X509_CRL(object)) == 1;
        }
        X509_STORE_unlock(bundle);
    }
    if (!copied)
        return nullptr;
    // The folder is looked up certificate by certificate at each verification: nothing to read
    // ahead.
    const char* folder = system_root_paths().folder;
    if (folder != nullptr && X509_STORE_load_path(store.get(), folder) != 1)
        return nullptr;
    for (const auto& cert : extra)
        if (!add_to_store(store.get(), cert.get()))
            return nullptr;
    // The chain rules curl sets on a store it fills: issuers from the store before those the
    // server sent, and any certificate in the store an anchor. curl sets them again on this store
    // at each handshake; set here first, its writes never change a value another thread reads.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

} // namespace

void preload_system_roots() {
    (void)read_system_bundle();
}

X509_STORE* HttpClient::Roots::trust_store() const {
    const std::lock_guard lock(mutex_);
    if (!store_)
        store_ = load_trust_store(certs);
    ERR_clear_error();
    return store_.get();
}

std::expected<std::vector<X509Ptr>, Error>
parse_pem_certificates(std::span<const std::uint8_t> pem) {
    auto refuse = [](std::string why) {
        ERR_clear_error();
        return std::unexpected(Error::make(ErrorKind::invalid_input, "trust root: " + why));
    };
    if (pem.size() > HttpClientBuilder::max_trust_root_bytes)
        return refuse("longer than 1 MiB");
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return refuse("out of memory");
    std::vector<X509Ptr> certs;
    ERR_clear_error();
    while (true) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
            const auto error = ERR_peek_last_error();
            // Running out of blocks is the normal end; anything else is a broken block.
            if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE)
                break;
            return refuse("not PEM");
        }
        const std::string_view kind = name;
        const bool is_cert =
            kind == "CERTIFICATE" || kind == "TRUSTED CERTIFICATE" || kind == "X509 CERTIFICATE";
        X509Ptr cert;
        if (is_cert) {
            const unsigned char* cursor = data;
            cert.reset(kind == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &cursor, length)
                                                     : d2i_X509(nullptr, &cursor, length));
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (is_cert && !cert)
            return refuse("a certificate block that is not a certificate");
        if (cert)
            certs.push_back(std::move(cert));
    }
    ERR_clear_error();
    if (certs.empty())
        return refuse("no certificate");
    return certs;
}

} // namespace pomeli::mx
