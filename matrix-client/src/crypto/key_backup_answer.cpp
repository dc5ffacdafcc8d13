// The backup answer read with the JSON library's event reader: each key's strings are taken
// over from the reader as they come, and nothing else of the document is kept.
#include "matrix-client/src/crypto/key_backup_answer.hpp"

#include "matrix-client/src/core/json_limits.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <utility>

namespace pomeli::mx {

namespace {

using nlohmann::json;

// Sessions by ID; nothing for one whose `session_data` is not an object.
using RoomSessions = std::map<std::string, std::optional<SessionDataFields>>;

// What a container of the answer is to the reader. A member seen again replaces what the
// earlier one gave, as it replaces its value in a document: each is cleared when its name comes
// and filled by the value after it, if that value has the right shape.
enum class Level : std::uint8_t { other, array, top, rooms, room, sessions, session, session_data };

class BackedUpSessionsReader {
  public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // One room's answer when `single` is given, every room's under "rooms" otherwise.
    explicit BackedUpSessionsReader(RoomSessions* single) : single_(single) {}

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(number_integer_t) { return scalar(); }
    bool number_unsigned(number_unsigned_t) { return scalar(); }
    bool number_float(number_float_t, const string_t&) { return scalar(); }
    bool binary(binary_t&) { return scalar(); }
    bool string(string_t& value) {
        if (field_)
            *field_ = std::move(value);
        return scalar();
    }

    bool key(string_t& name) {
        next_ = Level::other;
        field_ = nullptr;
        switch (levels_.back()) {
        case Level::top:
            if (name == "rooms") {
                rooms_.clear();
                next_ = Level::rooms;
            }
            break;
        case Level::rooms:
            room_ = &rooms_[name];
            room_->clear();
            next_ = Level::room;
            break;
        case Level::room:
            if (name == "sessions") {
                room_->clear();
                next_ = Level::sessions;
            }
            break;
        case Level::sessions:
            session_ = &(*room_)[name];
            session_->reset();
            next_ = Level::session;
            break;
        case Level::session:
            if (name == "session_data") {
                session_->reset();
                next_ = Level::session_data;
            }
            break;
        case Level::session_data:
            field_ = name == "ephemeral"    ? &(*session_)->ephemeral
                     : name == "ciphertext" ? &(*session_)->ciphertext
                     : name == "mac"        ? &(*session_)->mac
                                            : nullptr;
            if (field_)
                field_->reset();
            break;
        case Level::other:
        case Level::array:
            break;
        }
        return true;
    }

    bool start_object(std::size_t) {
        Level level = Level::other;
        if (levels_.empty()) {
            level = single_ ? Level::room : Level::top;
            room_ = single_;
        } else if (levels_.back() != Level::array) {
            level = next_;
        }
        if (level == Level::session_data)
            session_->emplace();
        return open(level);
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Level::array); }
    bool end_array() { return close(); }

    template <class Exception> bool parse_error(std::size_t, const std::string&, const Exception&) {
        failed_ = true;
        return false;
    }

    bool failed() const { return failed_; }
    std::map<std::string, RoomSessions>& rooms() { return rooms_; }

  private:
    // As the request layer reads every answer: no deeper than its limit.
    bool open(Level level) {
        if (levels_.size() + 1 > json_nesting_limit) {
            failed_ = true;
            return false;
        }
        levels_.push_back(level);
        next_ = Level::other;
        field_ = nullptr;
        return true;
    }
    bool close() {
        levels_.pop_back();
        next_ = Level::other;
        field_ = nullptr;
        return true;
    }
    bool scalar() {
        next_ = Level::other;
        field_ = nullptr;
        return true;
    }

    RoomSessions* single_;
    std::map<std::string, RoomSessions> rooms_;
    std::vector<Level> levels_;
    Level next_ = Level::other;
    RoomSessions* room_ = nullptr;
    std::optional<SessionDataFields>* session_ = nullptr;
    std::optional<std::string>* field_ = nullptr;
    bool failed_ = false;
};

} // namespace

std::optional<std::vector<BackedUpSession>> read_backed_up_sessions(std::string_view answer,
                                                                    std::string_view room_id) {
    RoomSessions single;
    BackedUpSessionsReader reader(room_id.empty() ? nullptr : &single);
    bool complete = false;
    try {
        complete = json::sax_parse(answer.begin(), answer.end(), &reader,
                                   nlohmann::detail::input_format_t::json, /*strict=*/true);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (!complete || reader.failed())
        return std::nullopt;
    std::vector<BackedUpSession> out;
    const auto add_room = [&](const std::string& room, RoomSessions& sessions) {
        for (auto& [session_id, data] : sessions)
            out.push_back({room, session_id, std::move(data)});
    };
    if (!room_id.empty())
        add_room(std::string(room_id), single);
    else
        for (auto& [room, sessions] : reader.rooms())
            add_room(room, sessions);
    return out;
}

} // namespace pomeli::mx
