// The sync service's loop: one answer after another, what each one changed passed on, and
// failures sorted into those that end the run and those it rides out.
#include "matrix-client/src/sync/sync_service.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

SyncService::SyncService(Made, std::shared_ptr<Client> client, SyncServiceOptions options,
                         asio::any_io_executor executor,
                         std::unique_ptr<SlidingSyncConnection> connection)
    : client_(std::move(client)), options_(std::move(options)), executor_(executor),
      connection_(std::move(connection)), retry_(executor),
      ended_(executor, asio::steady_timer::time_point::max()) {}

SyncService::~SyncService() = default;

void SyncService::start() {
    if (running_)
        return;
    running_ = true;
    stopping_ = false;
    asio::co_spawn(executor_, run(), asio::detached);
}

asio::awaitable<void> SyncService::stop() {
    const auto self = shared_from_this();
    if (!running_) {
        state_.set(SyncServiceState::idle);
        co_return;
    }
    stopping_ = true;
    connection_->interrupt();
    retry_.cancel();
    while (running_) {
        boost::system::error_code ignored;
        co_await ended_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

void SyncService::subscribe_to_rooms(const std::vector<std::string>& room_ids) {
    for (const auto& room_id : room_ids)
        connection_->subscribe(room_id);
}

void SyncService::unsubscribe_from_rooms(const std::vector<std::string>& room_ids) {
    for (const auto& room_id : room_ids)
        connection_->unsubscribe(room_id);
}

void SyncService::end_run(SyncServiceState state, RoomListServiceState list_state) {
    running_ = false;
    stopping_ = false;
    room_list_.state().set(list_state);
    state_.set(state);
    ended_.cancel();
}

asio::awaitable<void> SyncService::run() {
    const auto self = shared_from_this();
    auto all_rooms = room_list_.all_rooms();
    room_list_.state().set(ran_before_ ? RoomListServiceState::recovering
                                       : RoomListServiceState::setting_up);
    ran_before_ = true;
    state_.set(SyncServiceState::running);
    auto offline_wait = options_.offline_retry_first;

    // Waits on the retry timer; a stop cuts it short.
    auto pause = [this](std::chrono::milliseconds wait) -> asio::awaitable<void> {
        retry_.expires_after(wait);
        boost::system::error_code ignored;
        co_await retry_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    };

    while (!stopping_) {
        auto round = co_await connection_->sync_once();
        if (stopping_)
            break;
        if (round) {
            offline_wait = options_.offline_retry_first;
            if (state_.get() == SyncServiceState::offline)
                state_.set(SyncServiceState::running);
            if (auto rooms = client_->rooms()) {
                std::set<std::string> changed;
                for (const auto& [room_id, change] : round->changes.rooms)
                    changed.insert(room_id);
                all_rooms->refresh(*rooms, changed);
            }
            if (auto count = connection_->all_rooms_count())
                all_rooms->loading_state().set({true, *count});
            if (connection_->covers_all_rooms())
                room_list_.state().set(RoomListServiceState::running);
            const auto& updates = round->updates;
            if (!updates.joined.empty() || !updates.invited.empty() || !updates.knocked.empty() ||
                !updates.left.empty())
                client_->notifications().room_updates.publish(updates);
            continue;
        }

        const Error& e = round.error();
        if (e.errcode == "M_UNKNOWN_POS" && connection_->has_position()) {
            // The server dropped the connection's state; a new one starts from the first rooms.
            // (Refused without a position, it is a fault of the server, and retrying at once
            // would spin.)
            connection_->restart();
            room_list_.state().set(RoomListServiceState::recovering);
            continue;
        }
        if (e.errcode == "M_UNKNOWN_TOKEN") {
            client_->notifications().session_changes.publish(
                {SessionChange::Kind::unknown_token, e.soft_logout});
            end_run(SyncServiceState::error, RoomListServiceState::error);
            co_return;
        }
        if (e.kind == ErrorKind::http && e.http_status == 429) {
            co_await pause(rate_limit_wait(e));
            continue;
        }
        if (unreachable(e) && options_.offline_mode) {
            state_.set(SyncServiceState::offline);
            co_await pause(offline_wait);
            offline_wait = std::min(offline_wait * 2, options_.offline_retry_max);
            continue;
        }
        if (e.kind == ErrorKind::invalid_input) {
            // The client has no session any more or was shut down: nothing failed, there is
            // nothing left to sync for.
            end_run(SyncServiceState::terminated, RoomListServiceState::terminated);
            co_return;
        }
        end_run(SyncServiceState::error, RoomListServiceState::error);
        co_return;
    }
    end_run(SyncServiceState::idle, RoomListServiceState::terminated);
}

asio::awaitable<std::expected<std::shared_ptr<SyncService>, Error>> SyncServiceBuilder::build() {
    if (!client_ || client_->session() == nullptr || !client_->rooms())
        co_return std::unexpected(
            Error::make(ErrorKind::invalid_input, "sync service: the client has no session"));
    const auto margin = options_.network_margin.value_or(client_->request_timeout());
    auto connection = SlidingSyncConnection::open(client_, options_.poll_timeout, margin);
    if (!connection)
        co_return std::unexpected(std::move(connection.error()));
    auto executor = co_await asio::this_coro::executor;
    auto service = std::make_shared<SyncService>(SyncService::Made{}, client_, options_, executor,
                                                 std::move(*connection));
    // The rooms kept from earlier runs are listed before any answer comes.
    service->room_list_.all_rooms()->refresh(*client_->rooms(), {});
    co_return service;
}

} // namespace pomeli::mx
