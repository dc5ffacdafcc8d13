// Long, varied room histories for the fixture homeserver's tests and benchmarks.
#include "testing/homeserver/history_builder.hpp"

#include "testing/homeserver/homeserver_state.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// sentence() turns the first byte of its opening word into a capital by ASCII arithmetic, so every
// entry must begin with a plain letter from a to z; an accent further on, as in "caffè", does no
// harm. The number and order of entries feed pick(), so changing the list changes what a given
// seed builds.
constexpr std::array<std::string_view, 24> words = {
    "pane",   "vino",       "orto",   "sole",    "pioggia",  "mercato", "treno",    "libro",
    "musica", "cena",       "domani", "stasera", "piazza",   "mare",    "montagna", "caffè",
    "gatto",  "bicicletta", "festa",  "lavoro",  "giardino", "fiume",   "strada",   "finestra"};

constexpr std::array<std::string_view, 6> reaction_keys = {"👍", "❤️", "😂", "🎉", "👀", "🙏"};

// A month of history at most: long enough for many days, short enough to stay recent.
constexpr std::int64_t history_span_ms = 30LL * 24 * 60 * 60 * 1000;

} // namespace

// Takes a snapshot of who may act: owner_ sends the moderation and most of the room's setting
// changes in fill_one(), and members_ supplies the senders of messages. Neither follows later
// changes in the room, so someone who joins after construction is never picked as a sender. The
// seed decides the choices fill() makes, while the timestamps also depend on the state's current
// time.
HistoryBuilder::HistoryBuilder(HomeserverState& state, std::string room_id, std::uint64_t seed)
    : state_(state), room_id_(std::move(room_id)), random_(seed) {
    const auto& built = room();
    if (const auto* create = built.state_event("m.room.create", ""))
        owner_ = (*create)["sender"];
    // State is ordered by type and then state key, so lower_bound with an empty key lands on the
    // first member event and the walk ends when the type changes. With keys for join_rules, member
    // @a, member @b and name, it visits only @a and @b. The sorted order also keeps members_ the
    // same from run to run, which a repeatable history needs.
    for (auto it = built.state.lower_bound({"m.room.member", ""});
         it != built.state.end() && it->first.first == "m.room.member"; ++it)
        if (built.membership_of(it->first.second) == "join")
            members_.push_back(it->first.second);
    // An empty members_ would make fill_one() call pick(0), a division by zero, so the constructor
    // refuses such a room up front.
    if (owner_.empty() || members_.empty())
        throw std::invalid_argument("the room needs its creator and a member: " + room_id_);
}

// Looks the room up by ID on each call instead of keeping a reference. Using find() means an
// unknown ID throws, where operator[] would quietly create an empty room.
Room& HistoryBuilder::room() {
    const auto it = state_.data.rooms.find(room_id_);
    if (it == state_.data.rooms.end())
        throw std::invalid_argument("no such room: " + room_id_);
    return it->second;
}

// The common way in for messages and for state changes other than plain membership ones. Leaving
// out state_key sends an ordinary event; passing an empty string sends a state event whose key is
// empty, as the room name or topic needs, so the two are not interchangeable.
std::string HistoryBuilder::add(const std::string& sender, const std::string& type, json content,
                                std::optional<std::string> state_key) {
    auto& target = room();
    auto event_id =
        append_event(state_, target, sender, type, std::move(content), std::move(state_key));
    // The clock is set only while fill() runs; at other times the event keeps the time
    // append_event gave it. The code relies on the new event being the last in target.events. With
    // the clock at 1000 and a step of 10, successive events get 1000, 1010 and 1020.
    if (clock_ms_) {
        target.events.back().event["origin_server_ts"] = *clock_ms_;
        *clock_ms_ += step_ms_;
    }
    return event_id;
}

// Counterpart of add() for membership changes, which go through set_membership. It repeats the
// clock handling because those events do not pass through add(); without it they would carry the
// present time in the middle of a past history.
std::string HistoryBuilder::member(const std::string& by, const std::string& user,
                                   const std::string& membership, json extra) {
    auto event_id = set_membership(state_, room(), by, user, membership, std::move(extra));
    if (clock_ms_) {
        room().events.back().event["origin_server_ts"] = *clock_ms_;
        *clock_ms_ += step_ms_;
    }
    return event_id;
}

// An empty result stands for a user with no membership in the room yet; fill_one() treats it like
// "leave".
std::string HistoryBuilder::membership_of(const std::string& user) {
    return room().membership_of(user);
}

std::string HistoryBuilder::text(const std::string& sender, const std::string& body) {
    return add(sender, "m.room.message", {{"msgtype", "m.text"}, {"body", body}});
}

std::string HistoryBuilder::notice(const std::string& sender, const std::string& body) {
    return add(sender, "m.room.message", {{"msgtype", "m.notice"}, {"body", body}});
}

// The same words go out twice: body is the plain form for clients that ignore formatting,
// formatted_body the HTML one.
std::string HistoryBuilder::emote(const std::string& sender, const std::string& body) {
    return add(sender, "m.room.message",
               {{"msgtype", "m.emote"},
                {"body", body},
                {"format", "org.matrix.custom.html"},
                {"formatted_body", "<i>" + body + "</i>"}});
}

// serial_ is shared by the media methods, encrypted() and redact(), so each URL is new but the
// numbers have gaps within a kind: an image followed by a file gives image1 and file2.
std::string HistoryBuilder::image(const std::string& sender, const std::string& file_name) {
    return add(sender, "m.room.message",
               {{"msgtype", "m.image"},
                {"body", file_name},
                {"url", "mxc://localhost/image" + std::to_string(++serial_)},
                {"info",
                 {{"h", 398},
                  {"w", 394},
                  {"mimetype", "image/jpeg"},
                  {"size", 31037},
                  {"is_animated", false}}}});
}

std::string HistoryBuilder::file(const std::string& sender, const std::string& file_name) {
    return add(sender, "m.room.message",
               {{"msgtype", "m.file"},
                {"body", file_name},
                {"filename", file_name},
                {"url", "mxc://localhost/file" + std::to_string(++serial_)},
                {"info", {{"mimetype", "application/pdf"}, {"size", 46144}}}});
}

std::string HistoryBuilder::audio(const std::string& sender, const std::string& title) {
    return add(sender, "m.room.message",
               {{"msgtype", "m.audio"},
                {"body", title},
                {"url", "mxc://localhost/audio" + std::to_string(++serial_)},
                {"info", {{"duration", 214078}, {"size", 1563685}, {"mimetype", "audio/mpeg"}}}});
}

// A voice message is an m.audio event with extra keys: the empty org.matrix.msc3245.voice object
// marks it as voice by its mere presence. The duration appears in two places and both must be
// changed together.
std::string HistoryBuilder::voice(const std::string& sender) {
    return add(sender, "m.room.message",
               {{"msgtype", "m.audio"},
                {"body", "Messaggio vocale.ogg"},
                {"url", "mxc://localhost/voice" + std::to_string(++serial_)},
                {"info", {{"duration", 7300}, {"size", 18240}, {"mimetype", "audio/ogg"}}},
                {"org.matrix.msc1767.audio",
                 {{"duration", 7300}, {"waveform", {0, 120, 380, 512, 240, 60, 0}}}},
                {"org.matrix.msc3245.voice", json::object()}});
}

// The thumbnail reuses the number that url has just taken. This works because elements of a braced
// list are evaluated left to right: with serial_ at 7, url becomes video8 and then the thumbnail
// reads thumbnail8. Moving info above url would pair the video with the previous number.
std::string HistoryBuilder::video(const std::string& sender, const std::string& title) {
    return add(sender, "m.room.message",
               {{"msgtype", "m.video"},
                {"body", title},
                {"url", "mxc://localhost/video" + std::to_string(++serial_)},
                {"info",
                 {{"thumbnail_url", "mxc://localhost/thumbnail" + std::to_string(serial_)},
                  {"thumbnail_info",
                   {{"mimetype", "image/jpeg"}, {"size", 46144}, {"w", 300}, {"h", 300}}},
                  {"w", 480},
                  {"h", 320},
                  {"duration", 2140786},
                  {"size", 1563685},
                  {"mimetype", "video/mp4"}}}});
}

std::string HistoryBuilder::location(const std::string& sender, const std::string& description,
                                     const std::string& geo_uri) {
    return add(sender, "m.room.message",
               {{"msgtype", "m.location"}, {"body", description}, {"geo_uri", geo_uri}});
}

// A sticker is an event type of its own, not an m.room.message, and therefore has no msgtype.
std::string HistoryBuilder::sticker(const std::string& sender, const std::string& body) {
    return add(sender, "m.sticker",
               {{"body", body},
                {"url", "mxc://localhost/sticker" + std::to_string(++serial_)},
                {"info", {{"mimetype", "image/png"}, {"h", 200}, {"w", 140}, {"size", 73602}}}});
}

// Builds the poll twice over: as structured answers, and as plain text for clients without polls.
// "Dove ci vediamo?" with "In piazza" and "Al bar" gives the text "Dove ci vediamo?", then "1. In
// piazza" and "2. Al bar" on lines of their own, with answer IDs risposta1 and risposta2.
std::string HistoryBuilder::poll(const std::string& sender, const std::string& question,
                                 const std::vector<std::string>& answers) {
    // Starting from json::array() keeps answers an empty list, not null, when no answers are
    // given.
    json options = json::array();
    std::string fallback = question;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // The number of braces matters: the triple braces after m.text make an array holding one
        // object, while one pair fewer would make a bare object.
        options.push_back(
            {{"m.id", "risposta" + std::to_string(i + 1)}, {"m.text", {{{"body", answers[i]}}}}});
        fallback += "\n" + std::to_string(i + 1) + ". " + answers[i];
    }
    return add(sender, "m.poll.start",
               {{"m.poll",
                 {{"kind", "m.poll.disclosed"},
                  {"max_selections", 1},
                  {"question", {{"m.text", {{{"body", question}}}}}},
                  {"answers", std::move(options)}}},
                {"m.text", {{{"body", fallback}}}}});
}

// The serial at the end of the ciphertext keeps the events distinct, while device, sender key and
// session are the same for each, as if all came from one session.
std::string HistoryBuilder::encrypted(const std::string& sender) {
    const auto serial = std::to_string(++serial_);
    return add(sender, "m.room.encrypted",
               {{"algorithm", "m.megolm.v1.aes-sha2"},
                {"ciphertext", "AwgAEnACgAkLmt6qF84IK++J7UDH2Za1YVchHyprqTqsg" + serial},
                {"device_id", "BUILTDEVICE"},
                {"sender_key", "IlRMeOPX2e0MurIyfWEucYBRVOEEUMrOHqn/8mLqMjA"},
                {"session_id", "X3lUlvLELLYxeTx4yOVu6UDpasGEVO0Jbu+QFnm0cKQ"}});
}

// A plain reply has m.in_reply_to but no rel_type; that absence is what tells it apart from a
// threaded one.
std::string HistoryBuilder::reply(const std::string& sender, const std::string& to,
                                  const std::string& body) {
    return add(sender, "m.room.message",
               {{"msgtype", "m.text"},
                {"body", body},
                {"m.relates_to", {{"m.in_reply_to", {{"event_id", to}}}}}});
}

// Finds the newest threaded child of root to answer, or falls back to root itself when the thread
// has no replies yet.
std::string HistoryBuilder::thread_reply(const std::string& sender, const std::string& root,
                                         const std::string& body) {
    // The latest event of the thread, which unthreaded clients show the reply as answering.
    std::string latest = root;
    const auto& built = room();
    // The children of an event are kept as indices into events, and they can include reactions and
    // edits as well as threaded replies. Walking from the end, with children 4 (threaded), 6
    // (reaction) and 9 (edit), the loop skips 9 and 6 and takes 4.
    if (const auto children = built.children.find(root); children != built.children.end())
        for (auto it = children->second.rbegin(); it != children->second.rend(); ++it) {
            const auto& content = built.events[*it].event["content"];
            // content is const here, and operator[] on a const json must not be given a missing
            // key, so contains() has to come first.
            if (content.contains("m.relates_to") &&
                content["m.relates_to"].value("rel_type", "") == "m.thread") {
                latest = built.events[*it].event["event_id"];
                break;
            }
        }
    return add(sender, "m.room.message",
               {{"msgtype", "m.text"},
                {"body", body},
                {"m.relates_to",
                 {{"rel_type", "m.thread"},
                  {"event_id", root},
                  {"is_falling_back", true},
                  {"m.in_reply_to", {{"event_id", latest}}}}}});
}

// The starred body is what clients without edit support display; those with it replace the
// original by m.new_content. Matrix honours an edit only from the author of the original, so
// callers pass that author as sender.
std::string HistoryBuilder::edit(const std::string& sender, const std::string& target,
                                 const std::string& new_body) {
    return add(sender, "m.room.message",
               {{"msgtype", "m.text"},
                {"body", "* " + new_body},
                {"m.new_content", {{"msgtype", "m.text"}, {"body", new_body}}},
                {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}});
}

// Does not look for an earlier identical reaction itself; fill_one() keeps reactions_ for that
// purpose.
std::string HistoryBuilder::react(const std::string& sender, const std::string& target,
                                  const std::string& key) {
    return add(
        sender, "m.reaction",
        {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target}, {"key", key}}}});
}

std::string HistoryBuilder::redact(const std::string& sender, const std::string& target,
                                   std::optional<std::string> reason) {
    json content = json::object();
    if (reason)
        content["reason"] = *reason;
    // The fresh serial gives each call its own string, so two redactions are not taken for a
    // repeat of one another.
    auto done = redact_event(state_, room_id_, sender, "BUILDER", target,
                             "built" + std::to_string(++serial_), std::move(content));
    if (!done)
        throw std::invalid_argument("cannot redact " + target + ": " + done.error().message);
    // Redactions bypass add(), so the clock is applied here. The new time must be written before
    // the event is copied into the target, or the copy would keep the old one. at() throws if the
    // target is not indexed in this room.
    if (clock_ms_) {
        auto& built = room();
        built.events.back().event["origin_server_ts"] = *clock_ms_;
        // The copy the target carries must agree with the redaction itself.
        built.events[built.event_index.at(target)].event["unsigned"]["redacted_because"] =
            built.events.back().event;
        *clock_ms_ += step_ms_;
    }
    return *done;
}

std::string HistoryBuilder::join(const std::string& user) {
    return member(user, user, "join", json::object());
}

// Leaving, rejecting or revoking an invite, kicking and unbanning all write the membership
// "leave". What sets them apart is whether the sender is the user concerned, and which membership
// came before, so the order in which callers send them gives them their meaning.
std::string HistoryBuilder::leave(const std::string& user) {
    return member(user, user, "leave", json::object());
}

std::string HistoryBuilder::invite(const std::string& by, const std::string& user) {
    return member(by, user, "invite", json::object());
}

std::string HistoryBuilder::reject_invite(const std::string& user) {
    return member(user, user, "leave", json::object());
}

std::string HistoryBuilder::revoke_invite(const std::string& by, const std::string& user) {
    return member(by, user, "leave", json::object());
}

// Without a reason the key is left out altogether, not written as null; ban() does the same.
std::string HistoryBuilder::kick(const std::string& by, const std::string& user,
                                 std::optional<std::string> reason) {
    json extra = json::object();
    if (reason)
        extra["reason"] = *reason;
    return member(by, user, "leave", std::move(extra));
}

std::string HistoryBuilder::ban(const std::string& by, const std::string& user,
                                std::optional<std::string> reason) {
    json extra = json::object();
    if (reason)
        extra["reason"] = *reason;
    return member(by, user, "ban", std::move(extra));
}

// The user ends up outside the room, not back in it, and needs a join or an invite to return.
std::string HistoryBuilder::unban(const std::string& by, const std::string& user) {
    return member(by, user, "leave", json::object());
}

// A state event replaces the previous one whole, so the current content is copied and only the
// name changed; building it afresh would lose the avatar. An empty name removes the key. Without a
// member event the user is written as joined. It uses add() because the complete content,
// membership included, is already at hand.
std::string HistoryBuilder::rename(const std::string& user, const std::string& display_name) {
    const auto* current = room().state_event("m.room.member", user);
    json content = current ? (*current)["content"] : json{{"membership", "join"}};
    if (display_name.empty())
        content.erase("displayname");
    else
        content["displayname"] = display_name;
    return add(user, "m.room.member", std::move(content), user);
}

// Copies the current member content for the same reason as rename(), here to keep the display
// name.
std::string HistoryBuilder::change_avatar(const std::string& user, const std::string& avatar_url) {
    const auto* current = room().state_event("m.room.member", user);
    json content = current ? (*current)["content"] : json{{"membership", "join"}};
    content["avatar_url"] = avatar_url;
    return add(user, "m.room.member", std::move(content), user);
}

std::string HistoryBuilder::set_name(const std::string& by, const std::string& name) {
    return add(by, "m.room.name", {{"name", name}}, "");
}

std::string HistoryBuilder::set_topic(const std::string& by, const std::string& topic) {
    return add(by, "m.room.topic", {{"topic", topic}}, "");
}

std::string HistoryBuilder::set_avatar(const std::string& by, const std::string& url) {
    return add(by, "m.room.avatar",
               {{"url", url}, {"info", {{"h", 398}, {"w", 394}, {"mimetype", "image/jpeg"}}}}, "");
}

// The rotation period is seven days: 7 * 24 * 60 * 60 * 1000 = 604800000 ms. Sending this event
// does not alter the other methods: text() and the rest go on adding unencrypted events, and only
// encrypted() makes an m.room.encrypted one.
std::string HistoryBuilder::enable_encryption(const std::string& by) {
    return add(by, "m.room.encryption",
               {{"algorithm", "m.megolm.v1.aes-sha2"},
                {"rotation_period_ms", 604800000},
                {"rotation_period_msgs", 100}},
               "");
}

// Changes one entry in a copy of the current levels. If the room has @a at 100, giving @b 50 sends
// both; sending @b alone would drop the level of @a and the room's other thresholds.
std::string HistoryBuilder::set_power_level(const std::string& by, const std::string& user,
                                            int level) {
    const auto* current = room().state_event("m.room.power_levels", "");
    json content = current ? (*current)["content"] : json::object();
    content["users"][user] = level;
    return add(by, "m.room.power_levels", std::move(content), "");
}

std::string HistoryBuilder::set_join_rule(const std::string& by, const std::string& rule) {
    return add(by, "m.room.join_rules", {{"join_rule", rule}}, "");
}

std::string HistoryBuilder::set_history_visibility(const std::string& by,
                                                   const std::string& visibility) {
    return add(by, "m.room.history_visibility", {{"history_visibility", visibility}}, "");
}

// The list replaces the earlier pins, so an empty one unpins everything.
std::string HistoryBuilder::pin(const std::string& by, const std::vector<std::string>& event_ids) {
    return add(by, "m.room.pinned_events", {{"pinned", event_ids}}, "");
}

// Returns a value from 0 to count - 1; count must not be zero. Each call advances the generator,
// so adding, removing or reordering calls changes everything a seed builds from that point on.
std::size_t HistoryBuilder::pick(std::size_t count) {
    // Plain modulo rather than a distribution: distributions may differ between standard
    // libraries, and the same seed must build the same history everywhere.
    return static_cast<std::size_t>(random_() % count);
}

// Makes 3 to 10 words, since pick(8) yields 0 to 7. The text is therefore never empty, which
// out.front() below depends on.
std::string HistoryBuilder::sentence() {
    const auto length = 3 + pick(8);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        if (i > 0)
            out += ' ';
        out += words[pick(words.size())];
    }
    // Shifts an ASCII small letter to its capital: 'v' is 118, and 118 - 97 + 65 = 86 is 'V'.
    out.front() = static_cast<char>(out.front() - 'a' + 'A');
    return out;
}

// Makes count calls to fill_one() under an artificial clock. The visitors, recent messages,
// threads and reactions stay in the builder, so a second call carries on the same conversation.
void HistoryBuilder::fill(std::size_t count) {
    // Visitors are registered on the first call only. They are kept apart from members_ because
    // fill_one() moves them in and out of the room, while the senders of messages must stay
    // joined.
    if (visitors_.empty())
        for (const char* name : {"ospite1", "ospite2", "ospite3"}) {
            const auto id = state_.register_user(name, std::string("password of ") + name);
            // name[6] is the digit after the six letters of "ospite", so "ospite1" is shown as
            // "Ospite 1"; a name with a prefix of another length would need another index.
            user_data(state_, id).displayname = std::string("Ospite ") + name[6];
            visitors_.push_back(id);
        }
    // Steps of a few seconds to a few minutes average out to the span: older history is
    // spread over the past, and the last event lands about now.
    const auto now = now_ms(state_);
    // Adding one keeps the divisor above zero when count is 0, and max() keeps time moving for
    // huge counts. For 25919 events the step is 2592000000 / 25920 = 100000 ms, so the first is
    // stamped 25919 steps before now and the last one step before it.
    step_ms_ = std::max<std::int64_t>(1, history_span_ms / static_cast<std::int64_t>(count + 1));
    clock_ms_ = now - step_ms_ * static_cast<std::int64_t>(count);
    // Events already in the room, such as its creation, usually carry the present time and would
    // seem newer than the history that follows them. Those later than the starting time are pulled
    // back to it, and older ones keep their time.
    for (auto& stored : room().events)
        stored.event["origin_server_ts"] =
            std::min(stored.event["origin_server_ts"].get<std::int64_t>(), *clock_ms_);
    for (std::size_t i = 0; i < count; ++i)
        fill_one();
    // With the clock cleared, events that a test adds by hand afterwards keep the time they are
    // given on being added.
    clock_ms_.reset();
}

// Sends one random event or change. The thresholds on roll are cumulative shares of a thousand:
// below 380 is a text, so 38%, and 380 to 409 a notice, so 3%. While recent_ is empty, the
// branches that need a target are skipped and their rolls, 610 to 879, fall through to the visitor
// branch.
void HistoryBuilder::fill_one() {
    const auto& sender = members_[pick(members_.size())];
    const auto roll = pick(1000);
    // Records a message as a possible target for later replies, threads, edits, reactions,
    // redactions and pins. Only the latest 64 are kept.
    const auto remember = [&](std::string event_id, const std::string& by, bool in_thread,
                              bool editable = true) {
        recent_.push_back({std::move(event_id), by, in_thread, editable});
        // Relations point at recent messages, as in a conversation.
        if (recent_.size() > 64)
            recent_.erase(recent_.begin());
    };

    if (roll < 380) {
        remember(text(sender, sentence()), sender, false);
    } else if (roll < 410) {
        remember(notice(sender, sentence()), sender, false);
    } else if (roll < 430) {
        remember(emote(sender, sentence()), sender, false);
    } else if (roll < 470) {
        // The name is built before image() advances serial_, so adding one makes it match the URL:
        // foto5.jpg goes with image5.
        remember(image(sender, "foto" + std::to_string(serial_ + 1) + ".jpg"), sender, false);
    } else if (roll < 490) {
        remember(file(sender, "documento" + std::to_string(serial_ + 1) + ".pdf"), sender, false);
    } else if (roll < 505) {
        remember(audio(sender, "Canzone " + std::to_string(serial_ + 1)), sender, false);
    } else if (roll < 520) {
        remember(voice(sender), sender, false);
    } else if (roll < 540) {
        remember(video(sender, "Video " + std::to_string(serial_ + 1)), sender, false);
    } else if (roll < 550) {
        remember(location(sender, "Piazza del Campo", "geo:43.3184,11.3316"), sender, false);
    } else if (roll < 570) {
        // The last argument marks the sticker as not editable, since edit() writes an
        // m.room.message; polls and encrypted events are marked likewise.
        remember(sticker(sender, "Adesivo"), sender, false, false);
    } else if (roll < 580) {
        remember(poll(sender, "Dove ci vediamo?", {"In piazza", "Al bar", "A casa"}), sender, false,
                 false);
    } else if (roll < 610) {
        remember(encrypted(sender), sender, false, false);
    } else if (roll < 660 && !recent_.empty()) {
        const auto& to = recent_[pick(recent_.size())];
        // A reply to a message in a thread counts as being in the thread, which keeps it from
        // becoming a root later. The reference into recent_ is read before remember() alters the
        // vector.
        remember(reply(sender, to.event_id, sentence()), sender, to.in_thread);
    } else if (roll < 740 && !recent_.empty()) {
        // Mostly more replies in threads that exist, sometimes a new thread.
        std::string root;
        // Two times in three an existing thread is continued. Roots are not limited to the latest
        // 64 messages, so an old thread can still grow.
        if (!thread_roots_.empty() && pick(3) > 0) {
            root = thread_roots_[pick(thread_roots_.size())];
        } else {
            const auto& candidate = recent_[pick(recent_.size())];
            // Threads cannot nest, so a message already inside one cannot be a root. Nothing has
            // been sent yet, and the call starts over with a new sender and roll.
            if (candidate.in_thread)
                return fill_one();
            root = candidate.event_id;
            // A root is not itself marked as in a thread, so it can be drawn again; listing it
            // twice would make it more likely to be picked.
            if (std::ranges::find(thread_roots_, root) == thread_roots_.end())
                thread_roots_.push_back(root);
        }
        remember(thread_reply(sender, root, sentence()), sender, true);
    } else if (roll < 780 && !recent_.empty()) {
        // Edits keep the original's type, so only messages are edited.
        const auto& target = recent_[pick(recent_.size())];
        // The edit goes out as the original's author, not as the sender drawn above. The text in
        // the other case keeps the call to one event, but is not remembered as a target.
        if (target.editable)
            edit(target.sender, target.event_id, sentence());
        else
            text(sender, sentence());
    } else if (roll < 860 && !recent_.empty()) {
        const auto& target = recent_[pick(recent_.size())];
        const std::string key(reaction_keys[pick(reaction_keys.size())]);
        // One reaction per sender and key, as servers allow.
        if (reactions_.insert({target.event_id, sender, key}).second)
            react(sender, target.event_id, key);
        else
            text(sender, sentence());
    } else if (roll < 880 && !recent_.empty()) {
        const auto place = pick(recent_.size());
        // This has to be a copy, because the next line erases the element from recent_.
        const auto target = recent_[place];
        recent_.erase(recent_.begin() + static_cast<std::ptrdiff_t>(place));
        // Forgetting the message both here and in recent_ keeps later events from relating to
        // something redacted, or pinning it.
        std::erase(thread_roots_, target.event_id);
        redact(target.sender, target.event_id,
               pick(2) ? std::optional<std::string>("Spam") : std::nullopt);
    } else if (roll < 950) {
        // A visitor moves on to the next step of its membership's life.
        const auto& visitor = visitors_[pick(visitors_.size())];
        const auto membership = membership_of(visitor);
        const auto choice = pick(4);
        // Without a join rule event the room counts as closed, and visitors need an invite.
        const auto* rule = room().state_event("m.room.join_rules", "");
        const bool open = rule && (*rule)["content"].value("join_rule", "") == "public";
        if (membership.empty() || membership == "leave") {
            // In a public room a visitor joins directly three times in four; otherwise the owner
            // invites.
            choice == 0 || !open ? invite(owner_, visitor) : join(visitor);
        } else if (membership == "invite") {
            // Of four equal choices, one rejects the invite, one has the owner revoke it and two
            // accept it.
            choice == 0 ? reject_invite(visitor)
                        : (choice == 1 ? revoke_invite(owner_, visitor) : join(visitor));
        } else if (membership == "ban") {
            // A banned visitor can only be unbanned, which leaves it at "leave" and ready to start
            // again.
            unban(owner_, visitor);
        } else if (choice == 0) {
            rename(visitor, sentence());
        } else if (choice == 1) {
            change_avatar(visitor, "mxc://localhost/avatar" + std::to_string(++serial_));
        } else if (choice == 2) {
            pick(2) ? kick(owner_, visitor, "Basta così") : ban(owner_, visitor);
        } else {
            leave(visitor);
        }
    } else {
        switch (pick(7)) {
        case 0:
            set_name(owner_, sentence());
            break;
        case 1:
            set_topic(owner_, sentence());
            break;
        case 2:
            set_avatar(owner_, "mxc://localhost/room" + std::to_string(++serial_));
            break;
        case 3: {
            // Never the creator's own level, which the room's moderation rests on.
            const auto& member = members_[pick(members_.size())];
            if (member != owner_)
                set_power_level(owner_, member, pick(2) ? 50 : 0);
            else
                set_topic(owner_, sentence());
            break;
        }
        // This setting feeds back into the visitor branch, which lets visitors join uninvited only
        // while the rule is "public".
        case 4:
            set_join_rule(owner_, pick(2) ? "invite" : "public");
            break;
        case 5:
            // Only settings under which every member still sees the whole history, so that
            // tests paging through it meet every event.
            set_history_visibility(owner_, pick(2) ? "shared" : "world_readable");
            break;
        // Pins the newest remembered message in place of earlier pins, or clears the pins when
        // none is remembered.
        default:
            pin(owner_, recent_.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{recent_.back().event_id});
            break;
        }
    }
}

} // namespace pomeli::testing
