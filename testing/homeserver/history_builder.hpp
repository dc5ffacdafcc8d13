// Builds long, varied histories into a room of the fixture homeserver's state, without HTTP:
// every message kind with the content shapes real clients send, replies, threads, edits,
// reactions, redactions, and every membership and room state change. One event at a time
// through the named calls, or thousands at once through fill(), which draws from all of them
// with a seeded generator, so the same seed builds the same history. Use it inside with_state:
//
//     server.with_state([&](HomeserverState& state) {
//         AccountBuilder alice(state, alice_id);
//         HistoryBuilder history(state, alice.named_room("Orto", {bob_id}), /*seed=*/7);
//         const auto root = history.text(bob_id, "Chi porta il pane?");
//         history.thread_reply(alice_id, root, "Io");
//         history.fill(10000);
//     });
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace pomeli::testing {

struct HomeserverState;
struct Room;

class HistoryBuilder {
  public:
    // The room must exist. Its members when the builder starts (joined then) are the senders
    // fill() draws from; its creator acts for the room in moderation and state changes.
    HistoryBuilder(HomeserverState& state, std::string room_id, std::uint64_t seed = 1);

    const std::string& room_id() const { return room_id_; }

    // Messages; each returns its event ID.
    std::string text(const std::string& sender, const std::string& body);
    std::string notice(const std::string& sender, const std::string& body);
    std::string emote(const std::string& sender, const std::string& body);
    std::string image(const std::string& sender, const std::string& file_name);
    std::string file(const std::string& sender, const std::string& file_name);
    std::string audio(const std::string& sender, const std::string& title);
    std::string voice(const std::string& sender);
    std::string video(const std::string& sender, const std::string& title);
    std::string location(const std::string& sender, const std::string& description,
                         const std::string& geo_uri);
    std::string sticker(const std::string& sender, const std::string& body);
    std::string poll(const std::string& sender, const std::string& question,
                     const std::vector<std::string>& answers);
    // A megolm event nobody holds the key of.
    std::string encrypted(const std::string& sender);

    // Relations.
    std::string reply(const std::string& sender, const std::string& to, const std::string& body);
    std::string thread_reply(const std::string& sender, const std::string& root,
                             const std::string& body);
    // An edit (the sender should be the original's, or it is an invalid one on purpose).
    std::string edit(const std::string& sender, const std::string& target,
                     const std::string& new_body);
    std::string react(const std::string& sender, const std::string& target, const std::string& key);
    std::string redact(const std::string& sender, const std::string& target,
                       std::optional<std::string> reason = std::nullopt);

    // Membership changes of `user`, done by `by` where someone else acts.
    std::string join(const std::string& user);
    std::string leave(const std::string& user);
    std::string invite(const std::string& by, const std::string& user);
    std::string reject_invite(const std::string& user);
    std::string revoke_invite(const std::string& by, const std::string& user);
    std::string kick(const std::string& by, const std::string& user,
                     std::optional<std::string> reason = std::nullopt);
    std::string ban(const std::string& by, const std::string& user,
                    std::optional<std::string> reason = std::nullopt);
    std::string unban(const std::string& by, const std::string& user);
    // A joined member's new display name (empty removes it) or avatar.
    std::string rename(const std::string& user, const std::string& display_name);
    std::string change_avatar(const std::string& user, const std::string& avatar_url);

    // Room state changes.
    std::string set_name(const std::string& by, const std::string& name);
    std::string set_topic(const std::string& by, const std::string& topic);
    std::string set_avatar(const std::string& by, const std::string& url);
    std::string enable_encryption(const std::string& by);
    std::string set_power_level(const std::string& by, const std::string& user, int level);
    std::string set_join_rule(const std::string& by, const std::string& rule);
    std::string set_history_visibility(const std::string& by, const std::string& visibility);
    std::string pin(const std::string& by, const std::vector<std::string>& event_ids);

    // `count` more events drawn from every kind above, ending now, with time stamps spread back
    // over the past (the room's earlier events are moved to the start of that past). Members
    // come and go among a few visitors the builder registers; the room's own members stay.
    void fill(std::size_t count);

  private:
    Room& room();
    std::string add(const std::string& sender, const std::string& type, nlohmann::json content,
                    std::optional<std::string> state_key = std::nullopt);
    std::string member(const std::string& by, const std::string& user,
                       const std::string& membership, nlohmann::json extra);
    std::string membership_of(const std::string& user);
    std::size_t pick(std::size_t count);
    std::string sentence();
    void fill_one();

    // A message that later events may relate to.
    struct Recent {
        std::string event_id;
        std::string sender;
        bool in_thread;
        bool editable; // a text-like message, which a text edit may replace
    };

    HomeserverState& state_;
    std::string room_id_;
    std::mt19937_64 random_;
    std::string owner_;
    std::vector<std::string> members_;
    std::vector<std::string> visitors_;
    std::vector<Recent> recent_;
    std::vector<std::string> thread_roots_;
    std::set<std::tuple<std::string, std::string, std::string>> reactions_;
    std::optional<std::int64_t> clock_ms_;
    std::int64_t step_ms_ = 0;
    std::uint64_t serial_ = 0;
};

} // namespace pomeli::testing
