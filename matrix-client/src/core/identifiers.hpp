// Matrix identifiers that arrive from outside (typed by the user, sent by a server, found in
// events), checked against the Matrix grammars before they may reach a URL or a file name.
// A value of one of these types has passed its check; the only way to make one is `parse`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pomeli::mx {

// hostname [":" port]: an IPv4 address, a bracketed IPv6 address or a DNS name of labels
// (letters, digits and "-") joined by single dots, with a port of one to five digits. No
// accepted name is "." or "..", so one is safe as a path segment and as a file name.
bool is_valid_server_name(std::string_view text);

class ServerName {
  public:
    static std::optional<ServerName> parse(std::string_view text);
    const std::string& str() const { return value_; }
    friend bool operator==(const ServerName&, const ServerName&) = default;

  private:
    std::string value_;
};

// "@" localpart ":" server_name, at most 255 bytes. The localpart may use the whole
// historical set (printable ASCII but ":"), which servers still hand out.
class UserId {
  public:
    static std::optional<UserId> parse(std::string_view text);
    const std::string& str() const { return value_; }
    std::string_view localpart() const;
    std::string_view server_name() const;
    friend bool operator==(const UserId&, const UserId&) = default;

  private:
    std::string value_;
};

// "!" opaque [":" server_name], at most 255 bytes. Rooms of newer versions have no server
// part (the opaque part is then a hash in URL-safe base64).
class RoomId {
  public:
    static std::optional<RoomId> parse(std::string_view text);
    const std::string& str() const { return value_; }
    friend bool operator==(const RoomId&, const RoomId&) = default;
    friend auto operator<=>(const RoomId& a, const RoomId& b) { return a.value_ <=> b.value_; }

  private:
    std::string value_;
};

// "$" opaque [":" server_name], at most 255 bytes: the older form names a server, the newer
// ones are hashes in base64 (standard or URL-safe).
class EventId {
  public:
    static std::optional<EventId> parse(std::string_view text);
    const std::string& str() const { return value_; }
    friend bool operator==(const EventId&, const EventId&) = default;

  private:
    std::string value_;
};

// "#" localpart ":" server_name, at most 255 bytes; the localpart is any UTF-8 text without
// ":" or NUL.
class RoomAlias {
  public:
    static std::optional<RoomAlias> parse(std::string_view text);
    const std::string& str() const { return value_; }
    std::string_view server_name() const;
    friend bool operator==(const RoomAlias&, const RoomAlias&) = default;

  private:
    std::string value_;
};

// "mxc://" server_name "/" media_id, the media ID made of A-Z a-z 0-9 "_" and "-" only, so
// both parts are safe as path segments and as file names.
class ContentUri {
  public:
    static std::optional<ContentUri> parse(std::string_view text);
    const std::string& str() const { return value_; }
    const std::string& server_name() const { return server_name_; }
    const std::string& media_id() const { return media_id_; }
    friend bool operator==(const ContentUri&, const ContentUri&) = default;

  private:
    std::string value_;
    std::string server_name_;
    std::string media_id_;
};

} // namespace pomeli::mx
