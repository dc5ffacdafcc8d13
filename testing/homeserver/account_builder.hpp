// Builds a test account's rooms straight into the fixture homeserver's state, without HTTP, so
// that an account of a thousand rooms is ready in a blink: named and unnamed rooms, direct
// chats, spaces, invites, tags, muted and marked-unread rooms. Use it inside with_state:
//
//     server.with_state([&](HomeserverState& state) {
//         AccountBuilder alice(state, server.register_user("alice", "pw"));
//         alice.named_rooms(1000);
//         const auto bob = alice.other_user("bob", "Roberto");
//         alice.mute(alice.direct_room(bob));
//     });
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::testing {

struct HomeserverState;
struct RoomSpec;

class AccountBuilder {
  public:
    // The account's user must be registered already.
    AccountBuilder(HomeserverState& state, std::string user_id);

    const std::string& user_id() const { return user_id_; }

    // Registers another user (password "password of <localpart>", as the tests' clients use)
    // with that display name; returns the user ID.
    std::string other_user(std::string_view localpart,
                           std::optional<std::string> displayname = std::nullopt);

    // A room with a name, the given users joined besides the account's, and `messages` text
    // messages sent in turn by the members.
    std::string named_room(const std::string& name, const std::vector<std::string>& members = {},
                           std::size_t messages = 1);
    // `count` named rooms "<prefix> 1" … "<prefix> count", one message each, the last the most
    // recent.
    std::vector<std::string> named_rooms(std::size_t count, std::string_view prefix = "Stanza");
    // A room without a name, so that clients name it after its heroes.
    std::string unnamed_room(const std::vector<std::string>& members, std::size_t messages = 1);
    // A direct chat with `peer` (both joined), listed in the account's `m.direct`.
    std::string direct_room(const std::string& peer, std::size_t messages = 1);
    // An encrypted room (m.megolm.v1.aes-sha2) with a name.
    std::string encrypted_room(const std::string& name,
                               const std::vector<std::string>& members = {});
    // A space with `children` linked both ways (m.space.child in the space, m.space.parent in
    // each child).
    std::string space(const std::string& name, const std::vector<std::string>& children);
    // A room `inviter` made and invited the account to; the account has not joined.
    std::string invite_from(const std::string& inviter,
                            std::optional<std::string> name = std::nullopt, bool is_direct = false);

    // A text message into a room; its event ID.
    std::string message(const std::string& room_id, const std::string& sender,
                        const std::string& body);
    void tag(const std::string& room_id, const std::string& tag,
             std::optional<double> order = std::nullopt);
    enum class MuteRule { override_rule, room_rule };
    // Mutes a room the way clients do: an override rule on the room ID with no actions. The
    // room rule with "dont_notify" that older clients wrote silences only plain messages:
    // mentions and keywords still notify, so it reads as "mentions and keywords", not mute.
    void mute(const std::string& room_id, MuteRule rule = MuteRule::override_rule);
    void mark_unread(const std::string& room_id);
    // A read receipt of the account on the room's latest event.
    void read_to_end(const std::string& room_id);

  private:
    std::string make_room(RoomSpec spec, const std::vector<std::string>& members,
                          std::size_t messages);

    HomeserverState& state_;
    std::string user_id_;
};

} // namespace pomeli::testing
