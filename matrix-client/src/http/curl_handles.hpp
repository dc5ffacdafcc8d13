// Owners of the libcurl and OpenSSL handles the transport uses, so that every handle is freed
// on every path, and the one place where libcurl's process-wide set-up happens.
#pragma once

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

#include <memory>

namespace pomeli::mx {

struct CurlEasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlMultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

// Header lists may carry the access token: each line is wiped before it is freed.
struct CurlSlistDeleter {
    void operator()(curl_slist* list) const noexcept;
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct X509Deleter {
    void operator()(X509* cert) const noexcept { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct X509StoreDeleter {
    void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

struct BioDeleter {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// curl_global_init, once per process and thread-safe; false when it failed.
bool ensure_curl_global_init();

} // namespace pomeli::mx
