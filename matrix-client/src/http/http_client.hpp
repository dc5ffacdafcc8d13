// The HTTPS transport of the library: libcurl's multi interface driven by the io_context of
// the coroutine that sends, so one request is one awaitable that a cancellation ends at once.
// Its policy is fixed: https only, redirects handed back to the caller, a time limit on every
// request, response bodies capped while they arrive, the system's trusted roots plus any
// extra PEM roots the client was built with, and connections kept for reuse.
#pragma once

#include "matrix-client/src/core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace pomeli::mx {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers; // values are wiped once handed to the transport
    std::string body;
    std::optional<std::chrono::milliseconds> timeout; // the client's own when absent
    std::size_t max_body_bytes = 16 * 1024 * 1024;
    // Fails the request (ErrorKind::timeout) once no byte has moved for this long, whatever
    // its time-out, so that a stalled server costs little even on a long transfer.
    std::optional<std::chrono::seconds> idle_timeout;
    // A POST that the server may see twice without harm (a read, a receipt, a sync). Any other
    // POST goes out on a connection of its own: on a kept-alive connection that dies without an
    // answer, curl silently sends the request again, and the server would create a second room
    // or use a second key.
    bool repeat_safe = false;
};

struct HttpResponse {
    int status = 0;
    std::vector<HttpHeader> headers; // names in lower case, in the order received
    std::string body;
    // Set when the head arrived but the body did not: over its cap, broken off or too slow.
    // `body` then holds what arrived.
    std::optional<Error> body_failure;

    // The value of the first header of that name (compared ignoring case).
    std::optional<std::string_view> header(std::string_view name) const;
};

// Connections one client has opened and closed on one io_context (for tests and logs).
struct ConnectionStats {
    std::uint64_t opened = 0;
    std::uint64_t closed = 0;
};

class HttpClientBuilder;

class HttpClient : public std::enable_shared_from_this<HttpClient> {
  public:
    struct Roots; // the extra trusted certificates, parsed, and the store they make with the
                  // system's

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request on the io_context the calling coroutine runs on (its executor must be
    // the io_context's own, not a strand). Failures before a
    // response head are errors; a head followed by a failed body is a response with
    // `body_failure` set. A cancellation through the coroutine's cancellation slot ends the
    // request at once with ErrorKind::cancelled and closes its connection.
    boost::asio::awaitable<std::expected<HttpResponse, Error>> send(HttpRequest request);

    std::chrono::milliseconds default_timeout() const { return timeout_; }
    std::size_t extra_root_count() const;
    // Read it on the io_context's own thread, or while that io_context is not running.
    ConnectionStats connection_stats(boost::asio::io_context& io) const;

    std::uint64_t id() const { return id_; }
    const Roots& roots() const { return *roots_; }

  private:
    friend class HttpClientBuilder;
    HttpClient(std::chrono::milliseconds timeout, std::shared_ptr<const Roots> roots);

    std::chrono::milliseconds timeout_;
    std::shared_ptr<const Roots> roots_;
    std::uint64_t id_;
};

// Reads the system's trusted roots ahead of the first connection that needs them, once for the
// whole process. Blocking, for tens of milliseconds: call it on a blocking pool. A reading that
// failed is tried again at the next connection.
void preload_system_roots();

// The configuration of a client before it is built.
class HttpClientBuilder {
  public:
    // Trust-root texts larger than this are refused unread.
    static constexpr std::size_t max_trust_root_bytes = 1024 * 1024;

    HttpClientBuilder& timeout(std::chrono::milliseconds timeout);
    // Adds the certificates of a PEM text to the system's trusted roots; parsed by build().
    HttpClientBuilder& trust_root_pem(std::span<const std::uint8_t> pem);
    HttpClientBuilder& trust_root_pem(std::string_view pem);

    // invalid_input when the trust-root text is too long, is not PEM or holds no
    // certificate; transport when the HTTP machinery cannot be set up.
    std::expected<std::shared_ptr<HttpClient>, Error> build() const;

  private:
    std::chrono::milliseconds timeout_{10000};
    std::optional<std::vector<std::uint8_t>> pem_;
};

} // namespace pomeli::mx
