// The records that carry an outgoing message to the account's outbox task and the news about
// one pending send back to the desktop, and the outbox's record of a message the send queue
// holds for it.
#pragma once

#include "matrix-domain/src/room_key.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pomeli::engine {

// A mention the composer recorded when the user picked a room member.
struct Mention {
    std::string user_id;
    std::string label; // the text inserted into the draft for that member

    friend bool operator==(const Mention&, const Mention&) = default;
};

struct OutboxAttachment {
    std::string file_name;
    std::vector<std::uint8_t> bytes;
    // Peak levels 0 to 1; present exactly when the attachment is a voice note.
    std::optional<std::vector<float>> waveform;
    std::uint64_t duration_ms = 0; // read only when `waveform` is present

    friend bool operator==(const OutboxAttachment&, const OutboxAttachment&) = default;
};

struct OutboxRequest {
    domain::RoomKey room;
    // 32 lowercase hexadecimal digits, kept for every re-queue of the same message.
    std::string transaction_id;
    std::string text;              // the caption, for an attachment
    std::vector<Mention> mentions; // in the order recorded
    std::optional<OutboxAttachment> attachment;

    friend bool operator==(const OutboxRequest&, const OutboxRequest&) = default;
};

// Why a send failed.
enum class SendFailureKind : std::uint8_t {
    not_this_account = 0, // or the room ID is not a valid one
    nothing_to_send = 1,
    room_unavailable = 2,
    encryption_failed = 3, // nothing was sent in the clear
    too_large = 4,
    other = 5,
};

namespace send_outcome {
struct Sent {
    std::string event_id;
    friend bool operator==(const Sent&, const Sent&) = default;
};
struct Failed {
    SendFailureKind kind = SendFailureKind::other;
    // An attempt's answer never came: the server may hold the message, so it can only be sent
    // again under its transaction ID, never taken back.
    bool maybe_on_server = false;
    friend bool operator==(const Failed&, const Failed&) = default;
};
} // namespace send_outcome

using SendOutcome = std::variant<send_outcome::Sent, send_outcome::Failed>;

// A change of the local echo that the send queue holds.
namespace echo_change {
struct Resending {
    friend bool operator==(const Resending&, const Resending&) = default;
};
struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Edited {
    std::string body;
    friend bool operator==(const Edited&, const Edited&) = default;
};
// Found in the send queue when the outbox task started.
struct Restored {
    std::string body;
    bool failed = false;          // its last attempt failed and it waits for a retry
    bool maybe_on_server = false; // as in send_outcome::Failed
    friend bool operator==(const Restored&, const Restored&) = default;
};
} // namespace echo_change

using EchoChange = std::variant<echo_change::Resending, echo_change::Cancelled, echo_change::Edited,
                                echo_change::Restored>;

namespace outbox_report {
// The send is settled.
struct Outcome {
    domain::RoomKey room;
    std::string transaction_id;
    SendOutcome outcome;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};
struct Change {
    domain::RoomKey room;
    std::string transaction_id;
    EchoChange change;
    friend bool operator==(const Change&, const Change&) = default;
};
} // namespace outbox_report

using OutboxReport = std::variant<outbox_report::Outcome, outbox_report::Change>;

// One entry of the outbox's pending map, kept under the send queue's own transaction
// identifier. The handle type is the client library's handle of the queued local echo, the
// thing that can re-send, abort or edit it.
template <class SendHandle> struct PendingSend {
    // The desktop's transaction identifier; every report about the entry carries it.
    std::string transaction_id;
    SendHandle send_handle;
    std::string room_id;
    // True while the last attempt failed and the message waits for a retry; such entries
    // are not counted as pending.
    bool failed = false;
};

} // namespace pomeli::engine
