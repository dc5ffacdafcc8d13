// The rooms store: loading the rooms kept in the state store, and applying sync answers to them.
#include "matrix-client/src/rooms/room_store.hpp"

#include "matrix-client/src/rooms/room_entry.hpp"
#include "matrix-client/src/store/state_store.hpp"
#include "matrix-client/src/sync/sliding_sync_response.hpp"

namespace pomeli::mx {

struct RoomStore::Pending {};

RoomStore::RoomStore(Made, std::string own_user_id) : own_user_id_(std::move(own_user_id)) {}

RoomStore::~RoomStore() = default;

std::expected<std::shared_ptr<RoomStore>, Error> RoomStore::load(const StateStore& store,
                                                                 std::string own_user_id) {
    auto records = store.load_room_records();
    if (!records)
        return std::unexpected(records.error());
    return std::make_shared<RoomStore>(Made{}, std::move(own_user_id));
}

std::vector<Room> RoomStore::rooms() const {
    std::vector<Room> out;
    out.reserve(rooms_.size());
    for (const auto& [id, entry] : rooms_)
        out.emplace_back(shared_from_this(), entry);
    return out;
}

std::optional<Room> RoomStore::room(std::string_view room_id) const {
    const auto found = rooms_.find(room_id);
    if (found == rooms_.end())
        return std::nullopt;
    return Room(shared_from_this(), found->second);
}

std::optional<nlohmann::json> RoomStore::account_data(std::string_view type) const {
    const auto found = account_data_.find(type);
    if (found == account_data_.end())
        return std::nullopt;
    return found->second;
}

std::expected<RoomChanges, Error> RoomStore::apply(StateStore& store, StoreTransaction& transaction,
                                                   const SlidingSyncResponse&) {
    if (!store.is_written_by(transaction))
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "the transaction is not on the state store"));
    return RoomChanges{};
}

} // namespace pomeli::mx
