// The room list as sync keeps it: the all-rooms list (every room the client knows, most recent
// activity first, as the server orders them) with its loading state, and the room list
// service's own state. The sync service feeds them; readers follow them as observables.
#pragma once

#include "matrix-client/src/core/observable.hpp"
#include "matrix-client/src/rooms/room_store.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pomeli::mx {

enum class RoomListServiceState : std::uint8_t {
    initial,    // not started yet
    setting_up, // started; the list is not known in full yet
    recovering, // started again after an interruption, on a new connection or from the store
    running,    // the list is known in full and kept current
    error,      // the sync ended with a failure
    terminated, // the sync was stopped
};

struct RoomListLoadingState {
    bool loaded = false;
    // With `loaded`: how many rooms the server counts in the list.
    std::optional<std::uint64_t> maximum_rooms;

    bool operator==(const RoomListLoadingState&) const = default;
};

// The rooms of the list in order, kept as an observable list of room handles whose readers
// receive the changes as diffs.
class RoomList {
  public:
    using Filter = std::function<bool(const Room&)>;

    ObservableList<Room>& entries() { return entries_; }
    ObservableValue<RoomListLoadingState>& loading_state() { return loading_; }

    // Keeps only the rooms the filter accepts (all when empty); readers see one reset.
    void set_filter(Filter filter, const RoomStore& rooms);

    // Brings the entries up to date with `rooms`: moved rooms are removed and inserted at their
    // new place, rooms that stay where they were but `changed` are set again.
    void refresh(const RoomStore& rooms, const std::set<std::string>& changed);

  private:
    std::vector<Room> ordered(const RoomStore& rooms) const;
    // The refresh of an answer that only brought rooms not listed yet, all of them after the
    // listed ones; false, having changed nothing, for any other.
    bool append_new_rooms(const RoomStore& rooms, const std::vector<Room>& current,
                          const std::set<std::string>& changed);

    Filter filter_;
    ObservableList<Room> entries_;
    ObservableValue<RoomListLoadingState> loading_;
};

class RoomListService {
  public:
    RoomListService() : all_rooms_(std::make_shared<RoomList>()) {}

    ObservableValue<RoomListServiceState>& state() { return state_; }
    std::shared_ptr<RoomList> all_rooms() const { return all_rooms_; }

  private:
    ObservableValue<RoomListServiceState> state_{RoomListServiceState::initial};
    std::shared_ptr<RoomList> all_rooms_;
};

// The order of the list: most recent activity first (`bump_stamp`, greater is newer), rooms
// without one after all that have one, ties by room ID so the order never flickers.
bool room_list_before(const RoomInfo& a, const RoomInfo& b);

} // namespace pomeli::mx
