// The roots a client trusts: the extra certificates its builder was given, and the store they
// make with the system's own, read once for the whole process.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/http/curl_handles.hpp"
#include "matrix-client/src/http/http_client.hpp"

#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <vector>

namespace pomeli::mx {

struct HttpClient::Roots {
    std::vector<X509Ptr> certs;

    // The system's roots plus `certs`, made at the client's first handshake and then shared by
    // every connection it opens, where curl would read the system's bundle again for each one.
    // Null until then, and after a failure to make it.
    X509_STORE* trust_store() const;

  private:
    mutable std::mutex mutex_;
    mutable X509StorePtr store_;
};

// The certificates of a PEM text, refused whole when any block is broken or none is there.
std::expected<std::vector<X509Ptr>, Error>
parse_pem_certificates(std::span<const std::uint8_t> pem);

} // namespace pomeli::mx
