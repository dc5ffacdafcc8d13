// libcurl's multi interface on an Asio io_context. curl owns its sockets; we only watch them:
// each socket curl asks about gets a stream_descriptor that is released (never closed) when
// curl is done with it, and curl's one timer is an Asio steady_timer. Every client gets its
// own multi handle per io_context, so a connection verified with one client's trusted roots
// is never reused by a client that would not have trusted it.
#include "matrix-client/src/http/http_client.hpp"

#include "matrix-client/src/core/characters.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/http/curl_handles.hpp"
#include "matrix-client/src/http/trust_roots.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <type_traits>

namespace asio = boost::asio;

namespace pomeli::mx {

namespace {

std::atomic<std::uint64_t> next_client_id{1};

// What the request's completion reports besides curl's code.
enum class Ending { finished, cancelled, not_started };

struct Completion {
    CURLcode code = CURLE_OK;
    Ending ending = Ending::finished;
};

// The waiting coroutine's completion handler, type-erased and move-only.
struct WaitingHandler {
    virtual ~WaitingHandler() = default;
    virtual void complete(Completion completion) = 0;
};

template <typename Handler> struct WaitingHandlerOf final : WaitingHandler {
    explicit WaitingHandlerOf(Handler&& h) : handler(std::move(h)) {}
    void complete(Completion completion) override { std::move(handler)(completion); }
    Handler handler;
};

class Multi;

// One request in flight: the easy handle and everything its callbacks write into.
struct Transfer {
    // The body may hold a password; curl reads it in place and keeps no copy of its own.
    ~Transfer() { secure_zero(request_body); }

    CurlEasy easy;
    CurlSlist headers;
    std::string request_body;
    std::shared_ptr<const HttpClient::Roots> roots;
    HttpResponse response;
    std::size_t max_body_bytes = 0;
    bool body_overflow = false;
    // The idle time-out: when a byte last moved either way, and whether the limit ended it.
    std::optional<std::chrono::steady_clock::duration> idle_limit;
    std::chrono::steady_clock::time_point last_activity;
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    bool idle_expired = false;
    bool head_done = false;
    char error_text[CURL_ERROR_SIZE] = {};
    std::unique_ptr<WaitingHandler> handler;
    asio::cancellation_slot slot;
    bool done = false;
};

struct SocketWatch {
    explicit SocketWatch(asio::io_context& io, curl_socket_t fd) : descriptor(io), fd(fd) {
        descriptor.assign(fd);
    }
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int interest = 0;
    bool reading = false;
    bool writing = false;
};

// Whatever has arrived is acknowledged as curl reads it, not up to 40 ms later: a server with
// Nagle's algorithm on holds a short answer until the data it sent before is acknowledged, and
// on a new TLS 1.3 connection that is the session tickets, which come in after the request has
// gone out. A socket that is no TCP socket refuses the option, which changes nothing.
void acknowledge_at_once(curl_socket_t fd) {
#ifdef TCP_QUICKACK
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)fd;
#endif
}

// One multi handle: the connection cache and running transfers of one client on one
// io_context.
class Multi : public std::enable_shared_from_this<Multi> {
  public:
    Multi(asio::io_context& io, std::weak_ptr<const HttpClient> client)
        : io_(io), timer_(io), client_(std::move(client)) {}

    ~Multi() { close(); }

    bool open() {
        handle_.reset(curl_multi_init());
        if (!handle_)
            return false;
        curl_multi_setopt(handle_.get(), CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
        curl_multi_setopt(handle_.get(), CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(handle_.get(), CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
        curl_multi_setopt(handle_.get(), CURLMOPT_TIMERDATA, this);
        return true;
    }

    // Ends every transfer without completing it (the io_context is going away) and closes
    // every connection.
    void close() {
        if (!handle_)
            return;
        for (auto& [easy, transfer] : transfers_) {
            curl_multi_remove_handle(handle_.get(), easy);
            transfer->done = true;
            transfer->slot.clear();
            transfer->handler.reset();
        }
        transfers_.clear();
        timer_.cancel();
        for (auto& [fd, watch] : sockets_)
            watch->descriptor.release();
        sockets_.clear();
        handle_.reset(); // closes the cached connections through on_close_socket
    }

    bool idle() const { return transfers_.empty(); }
    bool client_gone() const { return client_.expired(); }
    ConnectionStats stats() const { return stats_; }
    CURLM* handle() const { return handle_.get(); }

    void start(const std::shared_ptr<Transfer>& transfer) {
        CURL* easy = transfer->easy.get();
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Multi::on_open_socket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Multi::on_close_socket);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
        if (curl_multi_add_handle(handle_.get(), easy) != CURLM_OK) {
            complete(transfer, {CURLE_FAILED_INIT, Ending::not_started});
            return;
        }
        transfers_[easy] = transfer;
    }

    // Takes the transfer out of the multi handle; an unfinished one loses its connection.
    void cancel(const std::shared_ptr<Transfer>& transfer) {
        if (transfer->done)
            return;
        CURL* easy = transfer->easy.get();
        if (transfers_.erase(easy) != 0)
            curl_multi_remove_handle(handle_.get(), easy);
        complete(transfer, {CURLE_ABORTED_BY_CALLBACK, Ending::cancelled});
    }

  private:
    void complete(const std::shared_ptr<Transfer>& transfer, Completion completion) {
        if (transfer->done)
            return;
        transfer->done = true;
        // A cancellation handler must not be destroyed while it runs; the next operation of
        // the coroutine replaces it, and it finds the transfer done if it fires again.
        if (completion.ending != Ending::cancelled)
            transfer->slot.clear();
        // Resume the waiting coroutine from the io_context, never from inside our own loop
        // over curl's messages: it may start or cancel other requests straight away.
        auto handler = std::move(transfer->handler);
        asio::post(io_, [handler = std::move(handler), completion]() mutable {
            if (handler)
                handler->complete(completion);
        });
    }

    void drive(curl_socket_t fd, int events) {
        int running = 0;
        curl_multi_socket_action(handle_.get(), fd, events, &running);
        collect_finished();
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(handle_.get(), &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL* easy = message->easy_handle;
            const CURLcode code = message->data.result;
            auto it = transfers_.find(easy);
            if (it == transfers_.end())
                continue;
            auto transfer = it->second;
            transfers_.erase(it);
            curl_multi_remove_handle(handle_.get(), easy);
            complete(transfer, {code, Ending::finished});
        }
    }

    void watch(const std::shared_ptr<SocketWatch>& socket) {
        std::weak_ptr<Multi> weak_self = weak_from_this();
        std::weak_ptr<SocketWatch> weak_socket = socket;
        auto on_ready = [weak_self, weak_socket](int events) {
            return [weak_self, weak_socket, events](const boost::system::error_code& ec) {
                auto self = weak_self.lock();
                auto socket = weak_socket.lock();
                if (!self || !socket)
                    return;
                (events == CURL_CSELECT_IN ? socket->reading : socket->writing) = false;
                // An aborted wait comes from a change of interest: re-arm for the new one.
                if (ec && ec != asio::error::operation_aborted)
                    return;
                const curl_socket_t fd = socket->fd;
                if (!ec && events == CURL_CSELECT_IN)
                    acknowledge_at_once(fd);
                if (!ec)
                    self->drive(fd, events);
                // curl may have dropped this socket (or reused its number) meanwhile.
                auto still = self->sockets_.find(fd);
                if (still != self->sockets_.end() && still->second == socket)
                    self->watch(socket);
            };
        };
        if ((socket->interest & CURL_POLL_IN) && !socket->reading) {
            socket->reading = true;
            socket->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                          on_ready(CURL_CSELECT_IN));
        }
        if ((socket->interest & CURL_POLL_OUT) && !socket->writing) {
            socket->writing = true;
            socket->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                          on_ready(CURL_CSELECT_OUT));
        }
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        auto* self = static_cast<Multi*>(user);
        auto it = self->sockets_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it != self->sockets_.end()) {
                // Pending waits end as aborted; the descriptor stays open for curl to close.
                it->second->descriptor.release();
                self->sockets_.erase(it);
            }
            return 0;
        }
        if (it == self->sockets_.end()) {
            try {
                it = self->sockets_.emplace(fd, std::make_shared<SocketWatch>(self->io_, fd)).first;
            } catch (const boost::system::system_error&) {
                return -1;
            }
        }
        auto socket = it->second;
        const int wanted = (what == CURL_POLL_INOUT) ? (CURL_POLL_IN | CURL_POLL_OUT)
                           : (what == CURL_POLL_IN)  ? CURL_POLL_IN
                           : (what == CURL_POLL_OUT) ? CURL_POLL_OUT
                                                     : 0;
        const int dropped = socket->interest & ~wanted;
        socket->interest = wanted;
        if (dropped != 0) {
            // Waits for what curl no longer wants would wake us for nothing, or not at all
            // for the new interest; start again from a clean descriptor.
            socket->descriptor.cancel();
        }
        // New waits are armed from the io_context, not from inside curl's call.
        std::weak_ptr<Multi> weak_self = self->weak_from_this();
        std::weak_ptr<SocketWatch> weak_socket = socket;
        asio::post(self->io_, [weak_self, weak_socket] {
            auto s = weak_self.lock();
            auto w = weak_socket.lock();
            if (s && w)
                s->watch(w);
        });
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto* self = static_cast<Multi*>(user);
        // Each call replaces the timeout before it, whatever became of that one.
        const std::uint64_t generation = ++self->timeout_generation_;
        if (timeout_ms < 0) {
            self->timer_.cancel();
            return 0;
        }
        std::weak_ptr<Multi> weak_self = self->weak_from_this();
        const auto expire = [weak_self, generation] {
            if (auto s = weak_self.lock(); s && s->timeout_generation_ == generation)
                s->drive(CURL_SOCKET_TIMEOUT, 0);
        };
        if (timeout_ms == 0) {
            // curl asks for "at once" with every transfer it starts. A timer already due costs
            // the kernel an immediate expiry on each arming, where a posted call costs nothing.
            self->timer_.cancel();
            asio::post(self->io_, expire);
            return 0;
        }
        self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        self->timer_.async_wait([expire](const boost::system::error_code& ec) {
            if (!ec)
                expire();
        });
        return 0;
    }

    static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
        auto* self = static_cast<Multi*>(user);
        const int fd =
            ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0)
            return CURL_SOCKET_BAD;
        ++self->stats_.opened;
        return fd;
    }

    static int on_close_socket(void* user, curl_socket_t fd) {
        auto* self = static_cast<Multi*>(user);
        ++self->stats_.closed;
        return ::close(fd);
    }

    asio::io_context& io_;
    asio::steady_timer timer_;
    std::uint64_t timeout_generation_ = 0;
    std::weak_ptr<const HttpClient> client_;
    std::map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    std::map<CURL*, std::shared_ptr<Transfer>> transfers_;
    ConnectionStats stats_;
    // Last member: destroyed first, while the members its callbacks touch still exist.
    CurlMulti handle_;
};

// The multi handles of one io_context, one per client; they go when the io_context goes.
class CurlService : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;

    explicit CurlService(asio::io_context& io) : service(io), io_(io) {}

    void shutdown() override {
        for (auto& [client_id, multi] : multis_)
            multi->close();
        multis_.clear();
    }

    std::shared_ptr<Multi> multi_for(const HttpClient& client) {
        // Forget the handles of clients that are gone, once nothing runs on them.
        for (auto it = multis_.begin(); it != multis_.end();) {
            if (it->second->client_gone() && it->second->idle())
                it = multis_.erase(it);
            else
                ++it;
        }
        auto it = multis_.find(client.id());
        if (it != multis_.end())
            return it->second;
        auto multi = std::make_shared<Multi>(io_, client.weak_from_this());
        if (!multi->open())
            return nullptr;
        multis_.emplace(client.id(), multi);
        return multi;
    }

    std::shared_ptr<Multi> find(std::uint64_t client_id) const {
        auto it = multis_.find(client_id);
        return it == multis_.end() ? nullptr : it->second;
    }

  private:
    asio::io_context& io_;
    std::map<std::uint64_t, std::shared_ptr<Multi>> multis_;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // The cap holds however the body arrives: chunked, compressed or with a false length.
    if (transfer->response.body.size() + bytes > transfer->max_body_bytes) {
        transfer->body_overflow = true;
        return 0;
    }
    transfer->response.body.append(data, bytes);
    transfer->last_activity = std::chrono::steady_clock::now();
    return bytes;
}

// curl's own low-speed check averages over several seconds; this ends an idle transfer within
// about a second of its limit, since curl wakes the transfer every second while it is set.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* transfer = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (down != transfer->last_down || up != transfer->last_up) {
        transfer->last_down = down;
        transfer->last_up = up;
        transfer->last_activity = now;
        return 0;
    }
    if (now - transfer->last_activity >= *transfer->idle_limit) {
        transfer->idle_expired = true;
        return 1;
    }
    return 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    transfer->last_activity = std::chrono::steady_clock::now();
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim 1xx answer's headers are not this response's.
        transfer->response.headers.clear();
        transfer->head_done = false;
        return bytes;
    }
    if (line.empty()) {
        long status = 0;
        curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 || status < 100)
            transfer->head_done = true;
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return bytes;
    std::string name(line.substr(0, colon));
    for (char& c : name)
        c = ascii_lower(c);
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    transfer->response.headers.push_back({std::move(name), std::string(value)});
    return bytes;
}

CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
    const auto* roots = static_cast<const HttpClient::Roots*>(user);
    X509_STORE* store = roots->trust_store();
    if (store == nullptr)
        return CURLE_SSL_CACERT_BADFILE;
    // The context holds a reference of its own, so the store outlives any connection.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), store);
    return CURLE_OK;
}

Error transfer_error(CURLcode code, const Transfer& transfer) {
    std::string text =
        transfer.error_text[0] != '\0' ? transfer.error_text : curl_easy_strerror(code);
    if (transfer.idle_expired)
        return Error::make(ErrorKind::timeout, "no data moved within the idle time-out");
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return Error::make(ErrorKind::timeout, std::move(text));
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return Error::make(ErrorKind::invalid_input, std::move(text));
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: {
        // A request is written only once its connection and handshake are up.
        auto error = Error::make(ErrorKind::transport, std::move(text));
        error.never_sent = true;
        return error;
    }
    default:
        if (transfer.body_overflow)
            return Error::make(ErrorKind::body_too_large, "response body over its cap");
        return Error::make(ErrorKind::transport, std::move(text));
    }
}

std::expected<std::shared_ptr<Transfer>, Error>
make_transfer(HttpRequest& request, std::chrono::milliseconds timeout,
              std::shared_ptr<const HttpClient::Roots> roots) {
    // curl reads a time-out of 0 as "none": every request must have a limit.
    if (timeout <= std::chrono::milliseconds::zero())
        return std::unexpected(Error::make(ErrorKind::invalid_input, "time-out must be positive"));
    auto transfer = std::make_shared<Transfer>();
    transfer->easy.reset(curl_easy_init());
    if (!transfer->easy)
        return std::unexpected(Error::make(ErrorKind::transport, "curl_easy_init failed"));
    CURL* easy = transfer->easy.get();
    transfer->roots = std::move(roots);
    transfer->max_body_bytes = request.max_body_bytes;
    transfer->request_body = std::move(request.body);

    // Header lines go straight into curl's list; our copies are wiped, since one of them
    // may be the access token.
    curl_slist* list = nullptr;
    bool headers_ok = true;
    auto add_line = [&](std::string line) {
        if (!headers_ok)
            return;
        curl_slist* grown = curl_slist_append(list, line.c_str());
        secure_zero(line);
        if (grown == nullptr)
            headers_ok = false;
        else
            list = grown;
    };
    for (auto& header : request.headers) {
        const bool clean = header.name.find_first_of(":\r\n") == std::string::npos &&
                           header.value.find_first_of("\r\n") == std::string::npos &&
                           !header.name.empty();
        if (clean)
            add_line(header.name + ": " + header.value);
        secure_zero(header.value);
        if (!clean) {
            transfer->headers.reset(list);
            return std::unexpected(
                Error::make(ErrorKind::invalid_input, "header with a line break or no name"));
        }
    }
    // No "Expect: 100-continue" round trip before a body.
    add_line("Expect:");
    transfer->headers.reset(list);
    if (!headers_ok)
        return std::unexpected(Error::make(ErrorKind::transport, "out of memory for headers"));

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // The path goes out exactly as built: curl must not fold dot segments into it.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (request.idle_timeout && request.idle_timeout->count() > 0) {
        transfer->idle_limit = *request.idle_timeout;
        transfer->last_activity = std::chrono::steady_clock::now();
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(request.idle_timeout->count()));
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The roots come from the client's store alone: curl reads no file of its own and keeps no
    // store of its own, which would hold the roots of the first connection only.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, transfer->roots.get());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_text);

    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "DELETE") {
        if (request.method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        else if (!request.repeat_safe) {
            // A connection of its own, closed afterwards so the pool stays as it was.
            curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        }
        if (request.method != "DELETE" || !transfer->request_body.empty()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(transfer->request_body.size()));
        }
    } else {
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "unsupported method " + request.method));
    }
    return transfer;
}

template <typename Token>
auto async_run(std::shared_ptr<Multi> multi, std::shared_ptr<Transfer> transfer, Token&& token) {
    return asio::async_initiate<Token, void(Completion)>(
        [multi, transfer](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            using Handler = std::decay_t<decltype(handler)>;
            transfer->handler = std::make_unique<WaitingHandlerOf<Handler>>(std::move(handler));
            if (slot.is_connected()) {
                transfer->slot = slot;
                std::weak_ptr<Multi> weak_multi = multi;
                std::weak_ptr<Transfer> weak_transfer = transfer;
                slot.assign([weak_multi, weak_transfer](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none)
                        return;
                    auto m = weak_multi.lock();
                    auto t = weak_transfer.lock();
                    if (m && t)
                        m->cancel(t);
                });
            }
            multi->start(transfer);
        },
        token);
}

} // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equals_ascii_ignoring_case(h.name, name))
            return std::string_view(h.value);
    return std::nullopt;
}

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::shared_ptr<const Roots> roots)
    : timeout_(timeout), roots_(std::move(roots)), id_(next_client_id.fetch_add(1)) {}

HttpClient::~HttpClient() = default;

std::size_t HttpClient::extra_root_count() const {
    return roots_->certs.size();
}

ConnectionStats HttpClient::connection_stats(asio::io_context& io) const {
    if (!asio::has_service<CurlService>(io))
        return {};
    auto multi = asio::use_service<CurlService>(io).find(id_);
    return multi ? multi->stats() : ConnectionStats{};
}

asio::awaitable<std::expected<HttpResponse, Error>> HttpClient::send(HttpRequest request) {
    // The client's roots are read by the TLS handshake of this request; keep them alive.
    const auto self = shared_from_this();
    auto executor = co_await asio::this_coro::executor;
    const auto* io_executor = executor.target<asio::io_context::executor_type>();
    asio::io_context* io = io_executor ? &io_executor->context() : nullptr;
    auto transfer = make_transfer(request, request.timeout.value_or(timeout_), roots_);
    for (auto& header : request.headers)
        secure_zero(header.value);
    // What the transfer took over left nothing here, but a short body's bytes stay behind in a
    // moved-from string, and a transfer that could not be made never took the body at all.
    secure_zero(request.body);
    if (!transfer)
        co_return std::unexpected(std::move(transfer.error()));
    if (io == nullptr)
        co_return std::unexpected(
            Error::make(ErrorKind::transport, "requests must run on an io_context"));
    auto multi = asio::use_service<CurlService>(*io).multi_for(*this);
    if (!multi)
        co_return std::unexpected(Error::make(ErrorKind::transport, "curl_multi_init failed"));

    const Completion completion = co_await async_run(multi, *transfer, asio::use_awaitable);
    Transfer& t = **transfer;
    if (completion.ending == Ending::cancelled)
        co_return std::unexpected(Error::make(ErrorKind::cancelled, "request cancelled"));
    if (completion.ending == Ending::not_started) {
        auto error = Error::make(ErrorKind::transport, "request not started");
        error.never_sent = true;
        co_return std::unexpected(std::move(error));
    }
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    if (completion.code != CURLE_OK) {
        if (!t.head_done || status == 0)
            co_return std::unexpected(transfer_error(completion.code, t));
        t.response.body_failure = transfer_error(completion.code, t);
        t.response.body_failure->http_status = t.response.status;
    }
    co_return std::move(t.response);
}

HttpClientBuilder& HttpClientBuilder::timeout(std::chrono::milliseconds timeout) {
    timeout_ = timeout;
    return *this;
}

HttpClientBuilder& HttpClientBuilder::trust_root_pem(std::span<const std::uint8_t> pem) {
    pem_.emplace(pem.begin(), pem.end());
    return *this;
}

HttpClientBuilder& HttpClientBuilder::trust_root_pem(std::string_view pem) {
    return trust_root_pem(std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()));
}

std::expected<std::shared_ptr<HttpClient>, Error> HttpClientBuilder::build() const {
    auto roots = std::make_shared<HttpClient::Roots>();
    if (pem_) {
        auto certs = parse_pem_certificates(*pem_);
        if (!certs)
            return std::unexpected(std::move(certs.error()));
        roots->certs = std::move(*certs);
    }
    if (!ensure_curl_global_init())
        return std::unexpected(Error::make(ErrorKind::transport, "curl_global_init failed"));
    if (timeout_ <= std::chrono::milliseconds::zero())
        return std::unexpected(Error::make(ErrorKind::invalid_input, "time-out must be positive"));
    return std::shared_ptr<HttpClient>(new HttpClient(timeout_, std::move(roots)));
}

} // namespace pomeli::mx
