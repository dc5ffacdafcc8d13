// The rows the engine builds from timeline items for the UI: plain owned values with every
// text already in its final Italian form, so they can cross to the UI thread by value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pomeli::engine {

// What the engine knows of one member when the rows are built.
struct MemberProfile {
    std::string user_id;
    // Trimmed; absent when none, empty, or the lookup failed. An ambiguous name carries the
    // user ID in parentheses after a blank.
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;

    friend bool operator==(const MemberProfile&, const MemberProfile&) = default;
};

// The style of a marked range of a row's text.
enum class TextRangeKind : std::uint8_t {
    bold = 0,
    italic = 1,
    strikethrough = 2,
    code = 3,
    quote = 4,
};

// A marked range of a row's text, in byte offsets (start inclusive, end exclusive).
struct TextRange {
    std::size_t start = 0;
    std::size_t end = 0;
    TextRangeKind kind = TextRangeKind::bold;

    friend bool operator==(const TextRange&, const TextRange&) = default;
};

// The key of an encrypted attachment as it travels in the event (a JSON Web Key).
struct EncryptedFileKey {
    std::string kty;
    std::vector<std::string> key_ops;
    std::string alg;
    std::string k;
    bool ext = true;

    friend bool operator==(const EncryptedFileKey&, const EncryptedFileKey&) = default;
};

// The description of an encrypted attachment as the event carries it.
struct EncryptedFile {
    std::string url;
    EncryptedFileKey key;
    std::string iv;
    std::map<std::string, std::string> hashes;
    std::string v;

    friend bool operator==(const EncryptedFile&, const EncryptedFile&) = default;
};

// Where a piece of media is: the text of a plain media URI, or an encrypted file.
using MediaSource = std::variant<std::string, EncryptedFile>;

// Playback details of an audio or video message.
struct MediaDetails {
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::uint64_t> size;
    std::optional<MediaSource> thumbnail; // video only

    friend bool operator==(const MediaDetails&, const MediaDetails&) = default;
};

// Present on the row of a thread's root.
struct ThreadInfo {
    std::optional<MemberProfile> latest_sender;
    std::uint32_t replies = 0;
    // Replies the account has not read; 0 when the row is built, counted later by the
    // thread loading.
    std::uint32_t unread = 0;

    friend bool operator==(const ThreadInfo&, const ThreadInfo&) = default;
};

// One reaction key on a row and how many users gave it.
struct ReactionCount {
    std::string key;
    std::uint64_t senders = 0;
    // The account's own reaction with this key, absent when it gave none: a reaction the
    // window confirmed is known by this event ID once the server's copy is among the senders.
    std::optional<std::string> own_event_id;

    friend bool operator==(const ReactionCount&, const ReactionCount&) = default;
};

struct HistoryRow {
    std::optional<std::uint64_t> attachment_size;
    std::optional<MediaDetails> media;
    std::string event_id;
    std::string text;
    MemberProfile sender;
    std::vector<TextRange> heading_ranges;
    std::optional<std::string> attachment_name;
    // An image's caption: the body, when it is not just the file's name.
    std::optional<std::string> caption;
    std::optional<std::string> thread_root;
    std::optional<ThreadInfo> thread;
    std::vector<ReactionCount> reactions; // in the order their keys were first used
    // The server's copy of a message this device sent names the transaction it went under,
    // whatever became of the answer to it.
    std::optional<std::string> transaction_id;
    std::uint64_t timestamp_ms = 0;
    bool is_own = false;
    bool is_redacted = false;
    bool is_state = false;
    // The text is a replacement's: the server holds an edit of the event.
    bool is_edited = false;

    friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};

struct RowPage {
    std::vector<HistoryRow> rows; // oldest first
    bool reached_start = false;

    friend bool operator==(const RowPage&, const RowPage&) = default;
};

// The answer to opening a thread: its root as a row when one could be built, and the
// thread's other rows.
struct ThreadPage {
    std::optional<HistoryRow> root;
    RowPage rows;

    friend bool operator==(const ThreadPage&, const ThreadPage&) = default;
};

} // namespace pomeli::engine
