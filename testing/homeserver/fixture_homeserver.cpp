// The fixture homeserver's network side: TLS on a loopback port, one coroutine per connection
// on the server's own io_context, HTTP/1.1 keep-alive, and the scripted faults.
#include "testing/homeserver/fixture_homeserver.hpp"

#include "matrix-client/src/core/characters.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "testing/homeserver/client_api.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/responder_slot.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace pomeli::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using SslStream = asio::ssl::stream<tcp::socket>;
// Runs an HTTPS server on a thread of its own and lets tests steer it from theirs. accept_loop
// starts one serve coroutine per socket; serve cuts requests out of the connection's buffer, logs
// each and takes a matching fault, and answer plays that fault or calls route, which runs the
// handler under the state mutex and waits if the response is deferred. Public methods reach shared
// data by locking that mutex or, for sockets, by posting to the io_context. Connection counts have
// a separate mutex, so waiting for them does not hold up handlers.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A client that connects and never completes the handshake must not hold a connection forever.
constexpr auto handshake_timeout = std::chrono::seconds(10);
// Waiting for the client's close_notify is a courtesy; a client that never sends one costs
// at most this long.
constexpr auto close_timeout = std::chrono::seconds(1);
// Serves both as the size of a connection's read buffer and as the largest slice send_padding
// writes at once.
constexpr std::size_t chunk_size = 16 * 1024;

// Byte `index` of a padding body of `total` bytes: {"padding":"xxx…"} when it fits, so that an
// oversized body is still valid JSON and only its size can be what a client refuses.
char padding_byte(std::size_t index, std::size_t total) {
    // The prefix has 12 characters and the suffix 2, so 14 is the smallest total that forms an
    // object. For a total of 16, indices 0 to 11 are the prefix, 12 and 13 are x, and 14 and 15
    // close the object.
    constexpr std::string_view prefix = "{\"padding\":\"";
    constexpr std::string_view suffix = "\"}";
    if (total < prefix.size() + suffix.size())
        return 'x';
    if (index < prefix.size())
        return prefix[index];
    if (index >= total - suffix.size())
        return suffix[index - (total - suffix.size())];
    return 'x';
}

// Completion handler for the coroutines spawned here. What it throws leaves io.run() on the
// server's thread, where nothing catches it, so the process terminates.
void rethrow_failure(std::exception_ptr failure) {
    // A fault in the server itself ends the test run loudly rather than leaving clients hanging.
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

// Destruction runs in reverse order of declaration, so the order of the members matters: a
// Connection destroyed together with the io_context still uses live, the counters and the TLS
// context.
struct FixtureHomeserver::Impl {
    explicit Impl(FixtureHomeserverOptions given);
    ~Impl();

    class Connection;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket);
    asio::awaitable<bool> answer(Connection& connection, const HttpRequest& request,
                                 std::optional<Fault> fault, bool keep_alive);
    asio::awaitable<std::optional<HttpResponse>> route(Connection& connection,
                                                       const HttpRequest& request);
    std::optional<Fault> log_and_take_fault(const HttpRequest& request);
    void count_connection(int change);

    FixtureHomeserverOptions options;
    std::shared_ptr<const ThrowawayCa> ca;

    // Guards the state, the routes, the faults and the request log.
    mutable std::mutex mutex;
    HomeserverState state;
    Router router;
    std::vector<FaultRule> faults;
    std::vector<HttpRequest> log;
    // Pending delayed work (long polls waiting for their timeout); cancelled when stopping so
    // that the server's thread can end without waiting for them.
    std::set<asio::steady_timer*> timers;
    // Set under the mutex because run_after reads it from test threads too; stopping below needs
    // no lock, as only the server's thread uses it.
    bool timers_cancelled = false;

    // Kept apart from the state mutex, so a test blocked in wait_for_open_connections cannot stop
    // a handler from running.
    mutable std::mutex count_mutex;
    mutable std::condition_variable count_changed;
    std::size_t open = 0;
    std::size_t accepted = 0;

    // Touched only on the server's thread.
    std::set<tcp::socket*> live;
    bool stopping = false;

    // Declared after everything a connection touches: destroying the io_context destroys any
    // connection still suspended in it, and those must find the state above intact.
    asio::ssl::context tls{asio::ssl::context::tls_server};
    // One thread runs this context, so coroutines never run at the same time and a connection's
    // own data needs no lock. It also means that a handler which blocks stalls all connections.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;
};

// One client's TLS stream and its unread bytes. The object lives in serve's coroutine frame, so
// leaving serve by any path deregisters and closes the socket.
class FixtureHomeserver::Impl::Connection {
  public:
    Connection(Impl& server, tcp::socket socket)
        : server_(server), stream_(std::move(socket), server.tls) {
        // live stores the address of the socket inside this object, so the object must stay where
        // it is; the deleted copy operations also rule out moving.
        server_.live.insert(&stream_.next_layer());
        server_.count_connection(+1);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        // Leaves live before the socket dies, so a later reset or shutdown sweep cannot reach a
        // dangling pointer. The count drops last: a test that sees it fall knows the socket is
        // already closed.
        server_.live.erase(&stream_.next_layer());
        close_abruptly();
        server_.count_connection(-1);
    }

    // Bytes received but not yet consumed. serve removes whole requests from the front, while
    // reads append at the end, even during a wait.
    std::string& buffer() { return buffer_; }

    asio::awaitable<bool> handshake() {
        asio::steady_timer timer(stream_.get_executor(), handshake_timeout);
        // The || runs both operations and cancels the one that loses. Index 0 means the handshake
        // ended first, and its error code then tells success from failure; index 1 is the timeout.
        auto result =
            co_await (stream_.async_handshake(asio::ssl::stream_base::server, use_tuple) ||
                      timer.async_wait(use_tuple));
        co_return result.index() == 0 && !std::get<0>(std::get<0>(result));
    }

    // Appends what arrives next; false when the peer closed or the connection broke.
    asio::awaitable<bool> read_more() {
        // use_tuple hands errors back as values. A client that disconnects thus gives an ordinary
        // false instead of an exception, which rethrow_failure would turn into the end of the
        // process.
        auto [error, size] = co_await stream_.async_read_some(asio::buffer(chunk_), use_tuple);
        if (error)
            co_return false;
        buffer_.append(chunk_.data(), size);
        co_return true;
    }

    // The view must stay valid until the write ends, which holds because callers await it while
    // they own the text. async_write goes on until all of the data is out or an error occurs.
    asio::awaitable<bool> write(std::string_view data) {
        auto [error, size] = co_await asio::async_write(stream_, asio::buffer(data), use_tuple);
        co_return !error;
    }

    // Waits until `timer` expires or is cancelled (true), reading meanwhile so that a client
    // who gives up and closes is noticed at once (false): a cancelled request must free its
    // connection on this side too, or tests could not see that the client let it go.
    asio::awaitable<bool> wait_watching_peer(asio::steady_timer& timer) {
        // Bounds what a client can pile up while its current request waits: one full head plus one
        // full body. Beyond that the wait returns false, as if the peer had left.
        const std::size_t buffer_limit =
            server_.options.max_head_bytes + server_.options.max_body_bytes;
        for (;;) {
            // Each pass waits on the same timer again. Cancelling the losing wait leaves the
            // expiry time unchanged, so incoming bytes do not prolong the delay.
            auto result = co_await (timer.async_wait(use_tuple) ||
                                    stream_.async_read_some(asio::buffer(chunk_), use_tuple));
            if (result.index() == 0)
                co_return true;
            auto [error, size] = std::get<1>(result);
            if (error)
                co_return false;
            // A pipelining client's next request waits in the buffer for its turn.
            buffer_.append(chunk_.data(), size);
            if (buffer_.size() > buffer_limit)
                co_return false;
        }
    }

    // Answers and, unless the connection stays open, closes it. False when it is closed.
    asio::awaitable<bool> send(const HttpResponse& response, bool keep_alive) {
        // Head and body go out in one write. The result tells serve whether it may read another
        // request from this connection.
        std::string out = serialize_head(response, response.body.size(), keep_alive);
        out += response.body;
        if (!co_await write(out))
            co_return false;
        if (keep_alive)
            co_return true;
        co_await close_gracefully();
        co_return false;
    }

    // The head at once, then the body `step_bytes` at a time with a pause before every later
    // step; a peer that closes meanwhile ends it.
    asio::awaitable<bool> send_slowly(const HttpResponse& response, std::size_t step_bytes,
                                      std::chrono::milliseconds interval, bool keep_alive) {
        if (!co_await write(serialize_head(response, response.body.size(), keep_alive)))
            co_return false;
        // A step of 0 would never advance the offset, so it counts as 1. A body of 10 bytes with a
        // step of 4 goes out as 4, 4 and 2 bytes with two pauses; an empty body sends the head
        // alone.
        const std::size_t step = std::max<std::size_t>(step_bytes, 1);
        for (std::size_t offset = 0; offset < response.body.size(); offset += step) {
            if (offset > 0) {
                asio::steady_timer timer(stream_.get_executor(), interval);
                if (!co_await wait_watching_peer(timer))
                    co_return false;
            }
            if (!co_await write(std::string_view(response.body).substr(offset, step)))
                co_return false;
        }
        if (keep_alive)
            co_return true;
        co_await close_gracefully();
        co_return false;
    }

    // A response the request head could not get past; the connection cannot be trusted to
    // frame another request, so it closes.
    asio::awaitable<void> refuse(const HttpResponse& response) { co_await send(response, false); }

    // Sends the head and then `total` padding bytes, the first `sent` of them.
    asio::awaitable<bool> send_padding(std::optional<std::size_t> content_length, std::size_t total,
                                       std::size_t sent, bool keep_alive) {
        HttpResponse head;
        head.with_header("Content-Type", "application/json");
        if (!co_await write(serialize_head(head, content_length, keep_alive)))
            co_return false;
        std::string slice;
        // The increment uses the size of the slice just written, so 40000 bytes go out as 16384,
        // 16384 and 7232. Padding is computed from total, not sent, so a truncated body stops
        // before its closing characters.
        for (std::size_t offset = 0; offset < sent; offset += slice.size()) {
            slice.resize(std::min(chunk_size, sent - offset));
            for (std::size_t i = 0; i < slice.size(); ++i)
                slice[i] = padding_byte(offset + i, total);
            if (!co_await write(slice))
                co_return false;
        }
        co_return true;
    }

    asio::awaitable<void> close_gracefully() {
        asio::steady_timer timer(stream_.get_executor(), close_timeout);
        // The shutdown sends close_notify and waits for the client's; whichever of it and the
        // timer ends first, the socket is closed right after.
        co_await (stream_.async_shutdown(use_tuple) || timer.async_wait(use_tuple));
        close_abruptly();
    }

    void close_abruptly() {
        // The overload with an error code does not throw, which matters because the destructor
        // calls this too, often on a socket that is already closed.
        boost::system::error_code ignored;
        stream_.next_layer().close(ignored);
    }

  private:
    Impl& server_;
    SslStream stream_;
    std::string buffer_;
    std::array<char, chunk_size> chunk_{};
};

FixtureHomeserver::Impl::Impl(FixtureHomeserverOptions given) : options(std::move(given)) {
    // Passing in another server's CA lets a client trust both through one root certificate;
    // otherwise this server makes its own.
    ca = options.ca ? options.ca : std::make_shared<const ThrowawayCa>();
    state.server_name = options.server_name;
    state.versions = options.versions;
    state.unstable_features = options.unstable_features;
    state.login_flows = options.login_flows;
    // Always called with `mutex` held, from the server's thread or a test's.
    state.run_after = [this](std::chrono::milliseconds delay, std::function<void()> work) {
        if (timers_cancelled)
            return;
        // The completion handler owns the timer through its shared_ptr, while timers holds a bare
        // pointer just for cancelling. The handler erases that pointer before it lets go of the
        // timer.
        auto timer = std::make_shared<asio::steady_timer>(io, delay);
        timers.insert(timer.get());
        // Work runs on the server's thread with the mutex held, so it may change the state and
        // call run_after again, but must not lock the mutex itself. A cancelled timer is only
        // removed and its work dropped.
        timer->async_wait([this, timer, work = std::move(work)](boost::system::error_code error) {
            std::lock_guard lock(mutex);
            timers.erase(timer.get());
            if (!error)
                work();
        });
    };
    add_client_api(router);

    auto issued = ca->issue(options.certificate_host);
    // With the older protocols switched off, TLS 1.2 and newer remain.
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1);
    tls.use_certificate_chain(asio::buffer(issued.certificate_pem));
    tls.use_private_key(asio::buffer(issued.private_key_pem), asio::ssl::context::pem);
    // The context has parsed the key by now, so the PEM text is no longer needed and is wiped.
    mx::secure_zero(issued.private_key_pem);

    // Port 0: the kernel picks a free one, so any number of servers run side by side.
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    // Listening starts before the constructor returns, so a client may connect at once: the kernel
    // queues it until accept_loop runs.
    acceptor.listen();
    port = acceptor.local_endpoint().port();

    // Spawned before the thread starts, because io.run() returns as soon as it has no work. State,
    // routes and port are filled in by now too, which is why the constructor takes no lock.
    asio::co_spawn(io, accept_loop(), rethrow_failure);
    thread = std::thread([this] { io.run(); });
}

FixtureHomeserver::Impl::~Impl() {
    // Closing the acceptor and every socket ends each connection's coroutine (all their waits
    // watch the socket), after which the io_context runs out of work and the thread returns.
    asio::post(io, [this] {
        stopping = true;
        {
            // cancel() only queues the timers' handlers, so none of them tries to take this mutex
            // inside the loop; each runs later and removes its own entry.
            std::lock_guard lock(mutex);
            timers_cancelled = true;
            for (auto* timer : timers)
                timer->cancel();
        }
        boost::system::error_code ignored;
        acceptor.close(ignored);
        // Closing a socket does not change live during the loop. Entries go later, when the
        // coroutine resumes with an error and its Connection is destroyed.
        for (auto* socket : live)
            socket->close(ignored);
    });
    // Must finish before any member is destroyed. The posted task needs the mutex, so destroying
    // the server while holding it, as from inside a with_state callback, would wait forever.
    thread.join();
}

void FixtureHomeserver::Impl::count_connection(int change) {
    {
        std::lock_guard lock(count_mutex);
        // Only the sign of change counts. open goes up and down, while accepted only grows.
        if (change > 0) {
            ++open;
            ++accepted;
        } else {
            --open;
        }
    }
    count_changed.notify_all();
}

asio::awaitable<void> FixtureHomeserver::Impl::accept_loop() {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(use_tuple);
        // Testing stopping as well catches an accept that had already succeeded when the acceptor
        // was closed.
        if (stopping || error == asio::error::operation_aborted)
            co_return;
        if (error)
            continue;
        // TLS 1.3 sends session tickets right after the handshake; with Nagle on, the first
        // answer would then wait for the client's delayed ACK.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(!options.nagle), ignored);
        asio::co_spawn(io, serve(std::move(socket)), rethrow_failure);
    }
}

asio::awaitable<void> FixtureHomeserver::Impl::serve(tcp::socket socket) {
    // A socket accepted just before shutdown is not in live yet, so the closing sweep misses it.
    // Leaving here destroys it and lets the thread end.
    if (stopping)
        co_return;
    Connection connection(*this, std::move(socket));
    if (!co_await connection.handshake())
        co_return;
    auto& buffer = connection.buffer();
    for (;;) {
        std::size_t head_end = 0;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > options.max_head_bytes) {
                co_await connection.refuse(
                    matrix_error(431, "M_UNKNOWN", "Request head too large"));
                co_return;
            }
            if (!co_await connection.read_more())
                co_return;
        }
        // Needed besides the test in the loop: one read can bring an overlong head together with
        // its end. With a limit of 100 and a blank line found at 200, the loop never reaches its
        // own test.
        if (head_end > options.max_head_bytes) {
            co_await connection.refuse(matrix_error(431, "M_UNKNOWN", "Request head too large"));
            co_return;
        }
        HeadError head_error;
        auto head = parse_request_head(std::string_view(buffer).substr(0, head_end), head_error);
        if (!head) {
            co_await connection.refuse(
                matrix_error(head_error.status, "M_UNKNOWN", head_error.message));
            co_return;
        }
        // Refused on the announced length, before any further body bytes are read. The bound also
        // keeps the sum for wanted small.
        if (head->content_length > options.max_body_bytes) {
            co_await connection.refuse(matrix_error(413, "M_TOO_LARGE", "Request body too large"));
            co_return;
        }
        // The 4 skips the blank line's \r\n\r\n. With head_end 120 and a length of 30, the body
        // spans 124 to 153 and wanted is 154; later bytes belong to the next request.
        const std::size_t body_start = head_end + 4;
        const std::size_t wanted = body_start + head->content_length;
        // The interim answer is skipped when the body has already arrived in full, since the
        // client is then not waiting for it.
        if (head->expects_continue && buffer.size() < wanted &&
            !co_await connection.write("HTTP/1.1 100 Continue\r\n\r\n"))
            co_return;
        while (buffer.size() < wanted)
            if (!co_await connection.read_more())
                co_return;

        HttpRequest request = std::move(head->request);
        request.body = buffer.substr(body_start, head->content_length);
        // Removes exactly this request, so a pipelined one stays at the front for the next round.
        buffer.erase(0, wanted);
        // Logged before anything is answered, so a test that has its response finds the request in
        // requests(), even if a fault replaced the route.
        auto fault = log_and_take_fault(request);
        if (!co_await answer(connection, request, std::move(fault), head->keep_alive))
            co_return;
    }
}

std::optional<Fault> FixtureHomeserver::Impl::log_and_take_fault(const HttpRequest& request) {
    std::lock_guard lock(mutex);
    log.push_back(request);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (!it->path.empty() && it->path != request.path)
            continue;
        if (!it->method.empty() && it->method != request.method)
            continue;
        // Copied first, because erasing the rule destroys its fault. With times at 2, the first
        // hit leaves 1 and the second reaches 0 and removes the rule; a rule without times stays.
        Fault fault = it->fault;
        if (it->times && --*it->times == 0)
            faults.erase(it);
        return fault;
    }
    return std::nullopt;
}

asio::awaitable<bool> FixtureHomeserver::Impl::answer(Connection& connection,
                                                      const HttpRequest& request,
                                                      std::optional<Fault> fault, bool keep_alive) {
    // Faults that replace the answer fill this in or return early. A delay leaves it empty, so the
    // route still runs below, and so do the wrong content type and the slow body, which alter the
    // route's answer afterwards.
    std::optional<HttpResponse> response;
    if (fault) {
        if (const auto* delay = std::get_if<fault::Delay>(&*fault)) {
            asio::steady_timer timer(io, delay->duration);
            // The wait comes before the route, so a client that gives up meanwhile leaves the
            // state untouched. A late answer waits after the route, when the change is already
            // made.
            if (!co_await connection.wait_watching_peer(timer))
                co_return false;
        } else if (const auto* limit = std::get_if<fault::RateLimit>(&*fault)) {
            response = rate_limited(limit->retry_after);
        } else if (const auto* failure = std::get_if<fault::ServerError>(&*fault)) {
            response = matrix_error(failure->status, "M_UNKNOWN", "Internal server error");
        } else if (const auto* redirect = std::get_if<fault::Redirect>(&*fault)) {
            response = HttpResponse{redirect->status, {}, {}};
            if (!redirect->location.empty())
                response->with_header("Location", redirect->location);
        } else if (const auto* oversized = std::get_if<fault::OversizedBody>(&*fault)) {
            // Without an announced length only the closing of the connection marks the end of the
            // body, so keep-alive cannot apply.
            const bool stays_open = keep_alive && oversized->announce_length;
            const auto length = oversized->announce_length
                                    ? std::optional<std::size_t>(oversized->bytes)
                                    : std::nullopt;
            if (!co_await connection.send_padding(length, oversized->bytes, oversized->bytes,
                                                  stays_open))
                co_return false;
            if (stays_open)
                co_return true;
            co_await connection.close_gracefully();
            co_return false;
        } else if (const auto* truncated = std::get_if<fault::TruncatedBody>(&*fault)) {
            // The head announces the declared length, while the smaller of the two sizes is sent;
            // a sent_bytes above the declared length therefore gives a complete body.
            co_await connection.send_padding(
                truncated->declared_length, truncated->declared_length,
                std::min(truncated->sent_bytes, truncated->declared_length), false);
            // Closes the socket without a TLS close_notify, so the client sees the stream cut off
            // rather than ended.
            connection.close_abruptly();
            co_return false;
        } else if (std::holds_alternative<fault::DropConnection>(*fault)) {
            connection.close_abruptly();
            co_return false;
        } else if (std::holds_alternative<fault::DropAfterHandling>(*fault)) {
            // The response is thrown away, but the handler has run. For a deferred route this also
            // waits until it answers or the client leaves.
            co_await route(connection, request);
            connection.close_abruptly();
            co_return false;
        } else if (std::holds_alternative<fault::HangAfterHandling>(*fault)) {
            co_await route(connection, request);
            asio::steady_timer forever(io, asio::steady_timer::time_point::max());
            // With an expiry at the largest time point, the loop ends when the wait reports false:
            // the client closed, the server is stopping, or too many bytes piled up.
            while (co_await connection.wait_watching_peer(forever)) {
            }
            co_return false;
        } else if (const auto* late = std::get_if<fault::AnswerLate>(&*fault)) {
            response = co_await route(connection, request);
            asio::steady_timer timer(io, late->duration);
            if (!co_await connection.wait_watching_peer(timer))
                co_return false;
        } else if (std::holds_alternative<fault::HangRequest>(*fault)) {
            asio::steady_timer forever(io, asio::steady_timer::time_point::max());
            while (co_await connection.wait_watching_peer(forever)) {
            }
            co_return false;
        } else if (const auto* canned = std::get_if<fault::CannedResponse>(&*fault)) {
            response = canned->response;
        }
    }
    if (!response)
        response = co_await route(connection, request);
    // An empty response from route means the client left during a deferred wait, so there is
    // nobody to answer.
    if (!response)
        co_return false;
    if (fault) {
        if (const auto* wrong = std::get_if<fault::WrongContentType>(&*fault)) {
            // Removes the route's own header in whatever case it was written, so the client
            // receives a single Content-Type.
            std::erase_if(response->headers, [](const HttpHeader& header) {
                return mx::equals_ascii_ignoring_case(header.name, "content-type");
            });
            response->with_header("Content-Type", wrong->content_type);
        } else if (const auto* slow = std::get_if<fault::SlowBody>(&*fault)) {
            co_return co_await connection.send_slowly(*response, slow->step_bytes, slow->interval,
                                                      keep_alive);
        }
    }
    co_return co_await connection.send(*response, keep_alive);
}

asio::awaitable<std::optional<HttpResponse>>
FixtureHomeserver::Impl::route(Connection& connection, const HttpRequest& request) {
    // Shared between this coroutine and the Responder handed to a deferred handler, so it outlives
    // whichever of them finishes first.
    auto slot = std::make_shared<Responder::Slot>();
    {
        // The lock covers the lookup and the handler and ends with this block, before the first
        // co_await. Held across a suspension, it would block test threads and the other
        // connections.
        std::lock_guard lock(mutex);
        auto found = router.find(request);
        if (auto* refusal = std::get_if<HttpResponse>(&found))
            co_return std::move(*refusal);
        auto& match = std::get<Router::Match>(found);
        // Lives only as long as this block. A deferred handler has to copy what it needs later
        // instead of keeping a reference to the context.
        RequestContext context{request, match.params, state};
        // A handler that throws, for instance on an unexpected JSON type, costs its client a 500;
        // uncaught, the exception would reach rethrow_failure and end the process.
        try {
            if (const auto* handler = std::get_if<Handler>(match.handler))
                co_return (*handler)(context);
            const auto& deferred = std::get<DeferredHandler>(*match.handler);
            deferred(context, Responder(slot));
        } catch (const std::exception& failure) {
            co_return matrix_error(500, "M_UNKNOWN", failure.what());
        }
    }

    // Serves as a signal rather than a clock: it never expires by itself, and cancelling it wakes
    // the wait below.
    auto timer = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    // The wake may be called from another thread, and a timer must not be used from two at once,
    // so the cancel is posted to the server's thread. The captured shared_ptr keeps the timer
    // alive until then.
    slot->set_wake([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
    // Clears the callback however the coroutine ends, also when the client leaves first, so a
    // later answer does not try to wake it.
    struct ForgetWake {
        Responder::Slot& slot;
        ~ForgetWake() { slot.set_wake(nullptr); }
    } forget{*slot};
    for (;;) {
        // Looked at before the first wait, because the handler may have answered already, when no
        // wake was set.
        if (auto response = slot->take())
            co_return response;
        if (!co_await connection.wait_watching_peer(*timer))
            co_return std::nullopt;
    }
}

FixtureHomeserver::FixtureHomeserver(FixtureHomeserverOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

FixtureHomeserver::~FixtureHomeserver() = default;

std::uint16_t FixtureHomeserver::port() const {
    return impl_->port;
}

std::string FixtureHomeserver::base_url() const {
    return "https://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FixtureHomeserver::url(std::string_view path_and_query) const {
    return base_url() + std::string(path_and_query);
}

const std::string& FixtureHomeserver::server_name() const {
    // Read without a lock, since the name does not change after construction. The reference is
    // valid as long as the server exists.
    return impl_->options.server_name;
}
const std::string& FixtureHomeserver::ca_pem() const {
    return impl_->ca->certificate_pem();
}
const std::filesystem::path& FixtureHomeserver::ca_file() const {
    return impl_->ca->certificate_file();
}
std::shared_ptr<const ThrowawayCa> FixtureHomeserver::ca() const {
    return impl_->ca;
}

std::string FixtureHomeserver::register_user(std::string_view localpart,
                                             std::string_view password) {
    std::lock_guard lock(impl_->mutex);
    return impl_->state.register_user(localpart, password);
}

std::optional<Device> FixtureHomeserver::device(std::string_view user_id,
                                                std::string_view device_id) const {
    std::lock_guard lock(impl_->mutex);
    const auto account = impl_->state.accounts.find(user_id);
    if (account == impl_->state.accounts.end())
        return std::nullopt;
    const auto device = account->second.devices.find(device_id);
    if (device == account->second.devices.end())
        return std::nullopt;
    // Returns a copy, so the caller can go on using it after the lock is released and the state
    // changes.
    return device->second;
}

void FixtureHomeserver::deactivate_user(std::string_view user_id) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->state.deactivate_user(user_id))
        throw std::invalid_argument("no such account: " + std::string(user_id));
}

// An unknown user gives an empty list, the same as an account without devices.
std::vector<Device> FixtureHomeserver::devices(std::string_view user_id) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Device> out;
    if (const auto account = impl_->state.accounts.find(user_id);
        account != impl_->state.accounts.end())
        for (const auto& [id, device] : account->second.devices)
            out.push_back(device);
    return out;
}

std::vector<Session> FixtureHomeserver::logged_out_devices() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state.logged_out;
}

bool FixtureHomeserver::revoke_access_token(std::string_view token) {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->state.sessions.find(token);
    if (it == impl_->state.sessions.end())
        return false;
    // Only the session entry goes; the device stays listed on its account.
    impl_->state.sessions.erase(it);
    return true;
}

void FixtureHomeserver::script_whoami(std::optional<WhoamiScript> script) {
    std::lock_guard lock(impl_->mutex);
    impl_->state.whoami_script = std::move(script);
}

void FixtureHomeserver::script_login_answer(std::optional<std::string> user_id) {
    std::lock_guard lock(impl_->mutex);
    impl_->state.login_answer_user_id = std::move(user_id);
}

void FixtureHomeserver::set_login_flows(std::vector<std::string> types) {
    std::lock_guard lock(impl_->mutex);
    impl_->state.login_flows = std::move(types);
}

void FixtureHomeserver::set_unstable_feature(const std::string& name, std::optional<bool> value) {
    std::lock_guard lock(impl_->mutex);
    // A value of false keeps the feature in the map as false, while no value removes its entry.
    if (value)
        impl_->state.unstable_features[name] = *value;
    else
        impl_->state.unstable_features.erase(name);
}

// The callback runs with the mutex held, so it must not call other members that lock it, such as
// requests() or add_fault(): the mutex is not recursive and the thread would block on itself.
// References to the state must not be kept after it returns.
void FixtureHomeserver::with_state(const std::function<void(HomeserverState&)>& change) {
    std::lock_guard lock(impl_->mutex);
    change(impl_->state);
}

void FixtureHomeserver::add_route(std::string method, std::string_view pattern, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->router.add(std::move(method), pattern, std::move(handler));
}

void FixtureHomeserver::add_deferred_route(std::string method, std::string_view pattern,
                                           DeferredHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->router.add_deferred(std::move(method), pattern, std::move(handler));
}

void FixtureHomeserver::add_fault(FaultRule rule) {
    // A rule with 0 uses is dropped here because log_and_take_fault decrements before it compares,
    // and 0 would wrap to a huge count.
    if (rule.times && *rule.times == 0)
        return;
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back(std::move(rule));
}

// Requests that already took a fault play it to the end, since they hold their own copy.
void FixtureHomeserver::clear_faults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

void FixtureHomeserver::reset_connections() {
    // Returns before the sockets are closed; wait_for_open_connections(0) shows when they are
    // gone. The raw pointer stays valid because the destructor joins the thread, which runs this
    // task first.
    asio::post(impl_->io, [impl = impl_.get()] {
        boost::system::error_code ignored;
        for (auto* socket : impl->live) {
            // No lingering: the client reads a reset, not an orderly end of the stream.
            socket->set_option(asio::socket_base::linger(true, 0), ignored);
            socket->close(ignored);
        }
    });
}

std::vector<HttpRequest> FixtureHomeserver::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

void FixtureHomeserver::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

std::size_t FixtureHomeserver::open_connections() const {
    std::lock_guard lock(impl_->count_mutex);
    return impl_->open;
}

std::size_t FixtureHomeserver::accepted_connections() const {
    std::lock_guard lock(impl_->count_mutex);
    return impl_->accepted;
}

bool FixtureHomeserver::wait_for_open_connections(std::size_t count,
                                                  std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->count_mutex);
    // The count is tested before the first wait, so a match returns true at once, and a timeout
    // returns false. It must be equal at the moment of the test: a value the count only passes
    // through can be missed.
    return impl_->count_changed.wait_for(lock, timeout, [&] { return impl_->open == count; });
}

} // namespace pomeli::testing
