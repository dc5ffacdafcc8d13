// The sync service's loop: one answer after another, what each one changed passed on, and
// failures sorted into those that end the run and those it rides out.
#include "matrix-client/src/sync/sync_service.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <set>
#include <utility>

namespace pomeli::mx {
namespace {

namespace asio = boost::asio;

// No answer, or an answer that says the server or the way to it is down for now: the same
// request may well succeed later.
bool unreachable(const Error& e) {
    switch (e.kind) {
    case ErrorKind::transport:
    case ErrorKind::timeout:
        return true;
    case ErrorKind::http:
        return e.http_status >= 500 || e.http_status == 429;
    case ErrorKind::invalid_input:
    case ErrorKind::cancelled:
    case ErrorKind::body_too_large:
    case ErrorKind::bad_response:
    case ErrorKind::wrong_secret:
    case ErrorKind::store_damaged:
    case ErrorKind::store_foreign:
    case ErrorKind::store_newer_schema:
    case ErrorKind::store_io:
    case ErrorKind::crypto_unavailable:
    case ErrorKind::crypto_store:
    case ErrorKind::olm:
    case ErrorKind::megolm:
    case ErrorKind::decryption:
    case ErrorKind::signature:
    case ErrorKind::no_secret_storage:
    case ErrorKind::secret_storage:
    case ErrorKind::recovery_key:
    case ErrorKind::key_backup:
        return false;
    }
    return false;
}

// What the server asked for with a rate limit, kept within reason: a hostile value must not
// park the sync for days.
std::chrono::milliseconds rate_limit_wait(const Error& e) {
    constexpr std::chrono::milliseconds fallback{1000};
    constexpr std::chrono::milliseconds longest{60000};
    if (!e.retry_after_ms)
        return fallback;
    return std::min(std::chrono::milliseconds(*e.retry_after_ms), longest);
}

} // namespace

struct SyncService::Core {
    Core(std::shared_ptr<Client> client, SyncServiceOptions options, asio::any_io_executor executor,
         std::unique_ptr<SlidingSyncConnection> connection)
        : client(std::move(client)), options(std::move(options)), executor(executor),
          connection(std::move(connection)), retry(executor),
          ended(executor, asio::steady_timer::time_point::max()) {}

    void end_run(SyncServiceState end_state, RoomListServiceState list_state) {
        running = false;
        stopping = false;
        room_list.state().set(list_state);
        state.set(end_state);
        ended.cancel();
    }

    void request_stop() {
        if (!running)
            return;
        stopping = true;
        connection->interrupt();
        retry.cancel();
    }

    std::shared_ptr<Client> client;
    SyncServiceOptions options;
    asio::any_io_executor executor;
    std::unique_ptr<SlidingSyncConnection> connection;
    ObservableValue<SyncServiceState> state{SyncServiceState::idle};
    RoomListService room_list;
    bool running = false;
    bool stopping = false;
    bool ran_before = false;
    asio::steady_timer retry; // the wait between tries while offline or rate limited
    asio::steady_timer ended; // never expires; cancelled when a run ends, for `stop`
};

namespace {

// Waits on the retry timer; a stop cuts it short.
asio::awaitable<void> pause(SyncService::Core& core, std::chrono::milliseconds wait) {
    core.retry.expires_after(wait);
    boost::system::error_code ignored;
    co_await core.retry.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> run(std::shared_ptr<SyncService::Core> core) {
    auto& connection = *core->connection;
    auto all_rooms = core->room_list.all_rooms();
    // A run after an interruption is recovering only once an answer came: a server that answers
    // garbage must not look recovered each time it is asked again.
    auto filling =
        core->ran_before ? RoomListServiceState::recovering : RoomListServiceState::setting_up;
    if (!core->ran_before)
        core->room_list.state().set(RoomListServiceState::setting_up);
    core->ran_before = true;
    core->state.set(SyncServiceState::running);
    auto offline_wait = core->options.offline_retry_first;

    while (!core->stopping) {
        auto round = co_await connection.sync_once();
        if (core->stopping)
            break;
        if (round) {
            offline_wait = core->options.offline_retry_first;
            if (core->state.get() == SyncServiceState::offline)
                core->state.set(SyncServiceState::running);
            if (auto rooms = core->client->rooms()) {
                std::set<std::string> changed;
                for (const auto& [room_id, change] : round->changes.rooms)
                    changed.insert(room_id);
                all_rooms->refresh(*rooms, changed);
            }
            if (auto count = connection.all_rooms_count())
                all_rooms->loading_state().set({true, *count});
            core->room_list.state().set(
                connection.covers_all_rooms() ? RoomListServiceState::running : filling);
            auto& updates = round->updates;
            if (!updates.joined.empty() || !updates.invited.empty() || !updates.knocked.empty() ||
                !updates.left.empty())
                core->client->notifications().room_updates.publish(std::move(updates));
            // Key queries and uploads wait until the list is whole, so they do not stand
            // between its growing answers; to-device messages are still taken with each one.
            if (connection.covers_all_rooms())
                co_await connection.process_crypto();
            continue;
        }

        const Error& e = round.error();
        if (e.errcode == "M_UNKNOWN_POS" && connection.has_position()) {
            // The server dropped the connection's state; a new one starts from the first rooms.
            // (Refused without a position, it is a fault of the server, and retrying at once
            // would spin.)
            connection.restart();
            filling = RoomListServiceState::recovering;
            continue;
        }
        if (e.errcode == "M_UNKNOWN_TOKEN") {
            core->client->notifications().session_changes.publish(
                {SessionChange::Kind::unknown_token, e.soft_logout});
            core->end_run(SyncServiceState::error, RoomListServiceState::error);
            co_return;
        }
        if (e.kind == ErrorKind::http && e.http_status == 429) {
            co_await pause(*core, rate_limit_wait(e));
            continue;
        }
        if (unreachable(e) && core->options.offline_mode) {
            core->state.set(SyncServiceState::offline);
            co_await pause(*core, offline_wait);
            offline_wait = std::min(offline_wait * 2, core->options.offline_retry_max);
            continue;
        }
        if (e.kind == ErrorKind::invalid_input) {
            // The client has no session any more or was shut down: nothing failed, there is
            // nothing left to sync for.
            core->end_run(SyncServiceState::terminated, RoomListServiceState::terminated);
            co_return;
        }
        core->end_run(SyncServiceState::error, RoomListServiceState::error);
        co_return;
    }
    core->end_run(SyncServiceState::idle, RoomListServiceState::terminated);
}

} // namespace

SyncService::SyncService(std::shared_ptr<Core> core) : core_(std::move(core)) {}

SyncService::~SyncService() {
    // Stopping cancels the connection's current step. Off the worker's thread Asio hands that
    // cancellation on later, when the step may have ended and freed what receives it; on the
    // executor it happens at once. The run keeps going until then, holding the core.
    if (core_->executor.target<asio::io_context::executor_type>() &&
        core_->executor.target<asio::io_context::executor_type>()->running_in_this_thread()) {
        core_->request_stop();
        return;
    }
    asio::post(core_->executor, [core = core_] { core->request_stop(); });
}

ObservableValue<SyncServiceState>& SyncService::state() {
    return core_->state;
}

RoomListService& SyncService::room_list_service() {
    return core_->room_list;
}

void SyncService::start() {
    if (core_->running)
        return;
    core_->running = true;
    core_->stopping = false;
    asio::co_spawn(core_->executor, run(core_), asio::detached);
}

asio::awaitable<void> SyncService::stop() {
    const auto core = core_;
    if (!core->running) {
        core->state.set(SyncServiceState::idle);
        co_return;
    }
    core->request_stop();
    while (core->running) {
        boost::system::error_code ignored;
        co_await core->ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

void SyncService::subscribe_to_rooms(const std::vector<std::string>& room_ids) {
    for (const auto& room_id : room_ids)
        core_->connection->subscribe(room_id);
}

void SyncService::unsubscribe_from_rooms(const std::vector<std::string>& room_ids) {
    for (const auto& room_id : room_ids)
        core_->connection->unsubscribe(room_id);
}

asio::awaitable<std::expected<std::shared_ptr<SyncService>, Error>> SyncServiceBuilder::build() {
    if (!client_ || client_->session() == nullptr || !client_->rooms())
        co_return std::unexpected(
            Error::make(ErrorKind::invalid_input, "sync service: the client has no session"));
    const auto margin = options_.network_margin.value_or(
        std::max(client_->request_timeout(), std::chrono::milliseconds(30000)));
    auto connection = SlidingSyncConnection::open(client_, options_.poll_timeout, margin);
    if (!connection)
        co_return std::unexpected(std::move(connection.error()));
    auto executor = co_await asio::this_coro::executor;
    auto core =
        std::make_shared<SyncService::Core>(client_, options_, executor, std::move(*connection));
    // The rooms kept from earlier runs are listed before any answer comes.
    core->room_list.all_rooms()->refresh(*client_->rooms(), {});
    co_return std::make_shared<SyncService>(std::move(core));
}

} // namespace pomeli::mx
