// The sliding sync connection: one request at a time, each answer committed with its position.
#include "matrix-client/src/sync/sliding_sync_connection.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/crypto/key_backup.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/http/matrix_request.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/store/event_cache_store.hpp"
#include "matrix-client/src/store/state_store.hpp"
#include "matrix-client/src/sync/sliding_sync_response.hpp"
#include "matrix-client/src/timeline/event_cache.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <set>
#include <span>
#include <string_view>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {
namespace {

namespace asio = boost::asio;

// Keys of the state store's sealed key/value table.
constexpr std::string_view pos_key = "sliding_sync.pos";
constexpr std::string_view to_device_since_key = "sliding_sync.to_device_since";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::expected<std::optional<std::string>, Error> load_text(const StateStore& store,
                                                           std::string_view key) {
    auto value = store.get(key);
    if (!value)
        return std::unexpected(std::move(value.error()));
    if (!*value)
        return std::nullopt;
    return std::string((*value)->view());
}

Error no_client_error() {
    return Error::make(ErrorKind::invalid_input, "the client has no session or was shut down");
}

// The members sync has shown in the account's encrypted rooms. Their devices are what a sender
// of those rooms' events is checked against, so they are tracked before anyone sends there.
std::vector<std::string> encrypted_room_members(const RoomStore& rooms) {
    std::set<std::string> users;
    for (const auto& room : rooms.rooms()) {
        const RoomInfo& info = room.info();
        if (info.membership != Membership::joined || info.encryption != EncryptionState::encrypted)
            continue;
        for (const auto& member : room.members())
            if (member.membership == Membership::joined || member.membership == Membership::invited)
                users.insert(member.user_id);
    }
    return {users.begin(), users.end()};
}

} // namespace

// Users who were invited to or joined one of the account's encrypted rooms in this answer,
// other than the account itself. A server need not tell of the devices such a member made
// while it shared no room with us, so their list is asked for again before the next key share.
std::vector<std::string> members_arrived(const RoomStore& rooms,
                                         const SlidingSyncResponse& answer) {
    const auto member_arrival = [](const nlohmann::json& event) -> const std::string* {
        const auto* type = json_member(event, "type");
        const auto* key = json_member(event, "state_key");
        const auto* content = json_member(event, "content");
        if (type == nullptr || *type != "m.room.member" || key == nullptr || !key->is_string() ||
            content == nullptr)
            return nullptr;
        const auto* membership = json_member(*content, "membership");
        if (membership == nullptr || (*membership != "join" && *membership != "invite"))
            return nullptr;
        return &key->get_ref<const std::string&>();
    };
    const auto is_encryption = [](const nlohmann::json& event) {
        const auto* type = json_member(event, "type");
        return type != nullptr && *type == "m.room.encryption";
    };
    std::set<std::string> users;
    for (const auto& [room_id, room] : answer.rooms) {
        const auto known = rooms.room(room_id);
        const bool encrypted = (known && known->info().encryption == EncryptionState::encrypted) ||
                               std::ranges::any_of(room.required_state, is_encryption) ||
                               std::ranges::any_of(room.timeline, is_encryption);
        if (!encrypted)
            continue;
        for (const auto& event : room.timeline)
            if (const auto* user = member_arrival(event))
                users.insert(*user);
        // An initial answer's state is the room as it is, not a change of it.
        if (!room.initial)
            for (const auto& event : room.required_state)
                if (const auto* user = member_arrival(event))
                    users.insert(*user);
    }
    users.erase(rooms.own_user_id());
    return {users.begin(), users.end()};
}

std::expected<std::unique_ptr<SlidingSyncConnection>, Error>
SlidingSyncConnection::open(std::shared_ptr<Client> client, std::chrono::milliseconds poll_timeout,
                            std::chrono::milliseconds margin) {
    if (!client || !client->stores().state)
        return std::unexpected(no_client_error());
    const StateStore& store = *client->stores().state;
    auto pos = load_text(store, pos_key);
    if (!pos)
        return std::unexpected(std::move(pos.error()));
    auto since = load_text(store, to_device_since_key);
    if (!since)
        return std::unexpected(std::move(since.error()));
    return std::make_unique<SlidingSyncConnection>(std::move(client), poll_timeout, margin,
                                                   std::move(*pos), std::move(*since));
}

SlidingSyncConnection::SlidingSyncConnection(std::shared_ptr<Client> client,
                                             std::chrono::milliseconds poll_timeout,
                                             std::chrono::milliseconds margin,
                                             std::optional<std::string> pos,
                                             std::optional<std::string> to_device_since)
    : client_(std::move(client)), poll_timeout_(poll_timeout), margin_(margin),
      pos_(std::move(pos)), to_device_since_(std::move(to_device_since)) {}

bool SlidingSyncConnection::covers_all_rooms() const {
    return answered_ && count_ && answered_range_end_ + 1 >= *count_;
}

bool SlidingSyncConnection::covers_all_previews() const {
    return answered_ && count_ && answered_preview_end_ + 1 >= *count_;
}

SlidingSyncRequestShape SlidingSyncConnection::next_shape() const {
    SlidingSyncRequestShape shape;
    shape.pos = pos_;
    // Held only when nothing is waiting to be fetched: a start must show its rooms at once,
    // even one that resumes a stored position with nothing new.
    shape.poll_timeout = covers_all_rooms() && covers_all_previews() && !retrying_
                             ? poll_timeout_
                             : std::chrono::milliseconds::zero();
    shape.range_end = range_end_;
    shape.preview_range_end = preview_range_end_;
    shape.subscriptions = subscriptions_;
    shape.to_device_since = to_device_since_;
    // Only a client with a crypto machine reads to-device events inside the answer's transaction.
    shape.to_device = client_->crypto() != nullptr;
    return shape;
}

asio::awaitable<void> SlidingSyncConnection::process_crypto() {
    auto crypto = client_->crypto();
    if (!crypto)
        co_return;
    // Not "in flight": a subscription change has no reason to cut key uploads short.
    auto executor = co_await asio::this_coro::executor;
    if (const auto rooms = client_->rooms()) {
        // A list that cannot be queried now stays outdated and is asked for again next round.
        auto tracking =
            asio::co_spawn(executor, crypto->update_device_lists(encrypted_room_members(*rooms)),
                           asio::bind_cancellation_slot(cancel_.slot(), asio::use_awaitable));
        static_cast<void>(co_await std::move(tracking));
        cancel_.slot().clear();
    }
    auto call = asio::co_spawn(executor, crypto->process_outgoing(),
                               asio::bind_cancellation_slot(cancel_.slot(), asio::use_awaitable));
    static_cast<void>(co_await std::move(call));
    cancel_.slot().clear();
    // Room keys that arrived go into the key backup, when one is enabled; what fails is still
    // waiting next round.
    auto backup = asio::co_spawn(executor, upload_room_keys(*client_),
                                 asio::bind_cancellation_slot(cancel_.slot(), asio::use_awaitable));
    static_cast<void>(co_await std::move(backup));
    cancel_.slot().clear();
}

void SlidingSyncConnection::interrupt() {
    cancel_.emit(asio::cancellation_type::terminal);
}

void SlidingSyncConnection::restart() {
    pos_.reset();
    count_.reset();
    range_end_ = first_range_rooms - 1;
    preview_range_end_ = first_range_rooms - 1;
    answered_ = false;
}

void SlidingSyncConnection::subscribe(const std::string& room_id) {
    if (!subscriptions_.insert(room_id).second)
        return;
    if (in_flight_) {
        resend_ = true;
        interrupt();
    }
}

void SlidingSyncConnection::unsubscribe(const std::string& room_id) {
    if (subscriptions_.erase(room_id) == 0)
        return;
    if (in_flight_) {
        resend_ = true;
        interrupt();
    }
}

asio::awaitable<std::expected<SyncRound, Error>> SlidingSyncConnection::sync_once() {
    for (;;) {
        const MatrixSession* session = client_->session();
        auto http = client_->http_client();
        if (session == nullptr || !http)
            co_return std::unexpected(no_client_error());
        // Our own copy: a logout while the request is out must not pull it away.
        const auto token = SecretBuffer::copy_of(session->access_token.bytes());
        const auto shape = next_shape();
        // Until this request's answer is stored, whatever ends it leaves the next one prompt.
        retrying_ = true;
        resend_ = false;
        in_flight_ = true;
        auto executor = co_await asio::this_coro::executor;
        const auto sent_at = std::chrono::steady_clock::now();
        // Built outside the co_await: GCC 12 may destroy such temporaries twice.
        auto call = asio::co_spawn(
            executor,
            matrix_call(*http, client_->homeserver(), &token, sliding_sync_request(shape, margin_)),
            asio::bind_cancellation_slot(cancel_.slot(), asio::use_awaitable));
        auto answer = co_await std::move(call);
        const auto answered_in = std::chrono::steady_clock::now() - sent_at;
        in_flight_ = false;
        cancel_.slot().clear();
        if (!answer) {
            if (answer.error().kind == ErrorKind::cancelled && resend_)
                continue;
            co_return std::unexpected(std::move(answer.error()));
        }
        auto response = read_sliding_sync_response(std::move(*answer));
        // What the reading left of the document goes now, not at the end of the round: it is
        // as large as the answer, and nothing reads it again.
        *answer = nullptr;
        if (!response)
            co_return std::unexpected(std::move(response.error()));

        auto& stores = client_->stores();
        auto rooms = client_->rooms();
        if (!stores.state || !rooms)
            co_return std::unexpected(no_client_error());
        StateStore& state = *stores.state;
        // The rooms, the account data and the position that acknowledges them land together or
        // not at all: a crash between them would either lose this answer (position stored
        // first) or fetch it again on top of itself (rooms stored first).
        auto transaction = state.begin_transaction();
        if (!transaction)
            co_return std::unexpected(std::move(transaction.error()));
        // To-device events are taken first, so a room key that came with this answer is there
        // for the events it encrypted.
        std::optional<StoreTransaction> crypto_transaction;
        if (auto crypto = client_->crypto(); crypto && stores.crypto) {
            auto begun = stores.crypto->begin_transaction();
            if (!begun)
                co_return std::unexpected(std::move(begun.error()));
            crypto_transaction.emplace(std::move(*begun));
            if (auto taken = crypto->receive_sync(
                    response->extensions, members_arrived(*rooms, *response), *crypto_transaction);
                !taken)
                co_return std::unexpected(std::move(taken.error()));
        }
        // The events go to their own store, committed just before the position: a crash between
        // the two fetches the answer again, and its events, cached already, only move onto
        // themselves. The other order would lose them.
        std::optional<StoreTransaction> cache_transaction;
        if (auto cache = client_->event_cache();
            cache && stores.event_cache && EventCache::stores_from(*response)) {
            auto begun = stores.event_cache->begin_transaction();
            if (!begun)
                co_return std::unexpected(std::move(begun.error()));
            cache_transaction.emplace(std::move(*begun));
            if (auto cached = cache->apply_sync(*cache_transaction, *response); !cached)
                co_return std::unexpected(std::move(cached.error()));
        }
        // The rooms' state events are not read again: they move into the store's rooms.
        auto changes = rooms->apply(state, *transaction, std::move(*response));
        if (!changes)
            co_return std::unexpected(std::move(changes.error()));
        if (auto put = state.put(pos_key, bytes_of(response->pos)); !put)
            co_return std::unexpected(std::move(put.error()));
        if (response->extensions.to_device) {
            const auto& next_batch = response->extensions.to_device->next_batch;
            if (auto put = state.put(to_device_since_key, bytes_of(next_batch)); !put)
                co_return std::unexpected(std::move(put.error()));
        }
        // The crypto store commits first: a crash before the position is stored fetches the
        // to-device events again, and Olm only refuses what it already took; the other order
        // would lose their ratchet steps and keys for good.
        if (crypto_transaction)
            if (auto committed = crypto_transaction->commit(); !committed)
                co_return std::unexpected(std::move(committed.error()));
        if (cache_transaction)
            if (auto committed = cache_transaction->commit(); !committed)
                co_return std::unexpected(std::move(committed.error()));
        if (auto committed = transaction->commit(); !committed)
            co_return std::unexpected(std::move(committed.error()));

        // The server's pace on the rooms a grown range brought, for the size of the next step.
        const auto pace = [&](std::uint64_t end,
                              std::uint64_t before) -> std::optional<std::chrono::microseconds> {
            if (!answered_ || end <= before)
                return std::nullopt;
            return std::chrono::duration_cast<std::chrono::microseconds>(answered_in) /
                   static_cast<std::int64_t>(end - before);
        };
        const auto list_pace = pace(shape.range_end, answered_range_end_);
        const auto preview_pace = pace(shape.preview_range_end, answered_preview_end_);
        pos_ = response->pos;
        answered_range_end_ = shape.range_end;
        answered_preview_end_ = shape.preview_range_end;
        if (response->extensions.to_device)
            to_device_since_ = response->extensions.to_device->next_batch;
        if (auto count = response->list_counts.find(std::string(all_rooms_list_name));
            count != response->list_counts.end()) {
            count_ = count->second;
            range_end_ = next_range_end(shape.range_end, count->second, list_pace);
            // Every room's row first, then the last messages of the rooms below the first ones;
            // until then those rows show none rather than one that may be old.
            if (shape.range_end + 1 >= count->second)
                preview_range_end_ =
                    next_range_end(shape.preview_range_end, count->second, preview_pace);
        }
        answered_ = true;
        retrying_ = false;
        co_return SyncRound{std::move(*changes), room_updates_of(std::move(*response), *rooms)};
    }
}

} // namespace pomeli::mx
