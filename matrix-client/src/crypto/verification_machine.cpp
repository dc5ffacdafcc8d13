// The verification machine: flows by transaction ID, moved on by what comes from the other
// device (taken only once the sync answer that brought it is stored) and by the caller's steps.
#include "matrix-client/src/crypto/verification_machine.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/crypto/cross_signing.hpp"
#include "matrix-client/src/crypto/cross_signing_store.hpp"
#include "matrix-client/src/crypto/device_trust.hpp"
#include "matrix-client/src/crypto/olm_handles.hpp"
#include "matrix-client/src/crypto/olm_machine_impl.hpp"
#include "matrix-client/src/crypto/sas.hpp"
#include "matrix-client/src/store/crypto_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Outgoing keeps its type without this prefix. send puts it in front and receive strips it again,
// so the branches there compare short names such as "ready".
constexpr std::string_view prefix = "m.key.verification.";
// This and the next four constants are the one choice this device offers for each parameter.
// start_sas sends them as one-item lists, accept_sas echoes them, and receive and receive_start
// cancel with m.unknown_method when the other side does not agree to them. Supporting a second
// value means changing all four places, since each compares against a single constant.
constexpr std::string_view sas_method = "m.sas.v1";
constexpr std::string_view key_agreement = "curve25519-hkdf-sha256";
constexpr std::string_view hash_name = "sha256";
constexpr std::string_view mac_method = "hkdf-hmac-sha256.v2";
constexpr std::string_view decimal = "decimal";
// open registers handlers for each of these kinds, and answer_unknown_transaction stays silent on
// a kind that is not listed. A kind added here also needs its own branch in receive, or it falls
// through there without effect.
constexpr const char* message_types[] = {"request", "ready", "start", "accept",
                                         "key",     "mac",   "done",  "cancel"};

// A request older than this when it arrives, or this far in the future, is not shown at all.
constexpr std::int64_t request_max_age_ms = 10 * 60 * 1000;
// The age is our clock minus the sender's timestamp, so a sender whose clock runs ahead gives a
// negative age. An age of -300000 is still taken and -300001 is dropped; at the other end 600000
// is taken and 600001 is dropped.
constexpr std::int64_t request_max_skew_ms = 5 * 60 * 1000;

Error refused(std::string_view why) {
    return Error::make(ErrorKind::invalid_input, std::string(why));
}

// Null covers both a missing member and one that is not a string, so callers treat malformed and
// absent alike. The pointer leads into the object itself and must not be used after that object is
// changed or gone.
const std::string* text_member(const json& object, std::string_view key) {
    const auto* value = json_member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Items that are not strings are passed over rather than making the whole list invalid. A missing
// list, or a member that is no array, counts as not listing the item.
bool lists(const json& object, std::string_view key, std::string_view item) {
    const auto* value = json_member(object, key);
    if (value == nullptr || !value->is_array())
        return false;
    return std::ranges::any_of(*value, [&](const json& v) { return v.is_string() && v == item; });
}

// Sixteen random bytes become 32 hex digits. The padding in the format matters: byte 10 gives
// "0a", not "a", so the length is fixed. The buffer holds two digits and the terminating zero.
std::expected<std::string, Error> new_flow_id() {
    auto random = olm_random(16);
    if (!random)
        return std::unexpected(std::move(random.error()));
    std::string id;
    for (auto byte : random->bytes()) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        id += hex;
    }
    return id;
}

// One SAS exchange within a flow. When we start, the phase goes from created to accepted once
// their accept arrives; when they start, it goes from started to accepted in accept_sas. From
// there both sides pass through keys_exchanged and confirmed to done, and cancelled can end it at
// any point before that.
struct Sas {
    SasPhase phase = SasPhase::created;
    bool we_started = false;
    // The start message's content, whichever side sent it. Both sides feed it to sas_commitment,
    // so it has to stay equal to what went over the wire.
    json start_content;
    std::string starter_user;
    std::string starter_device;
    // Empty from their start until accept_sas creates the key pair. Phase accepted and those after
    // it imply it is set, which is what lets receive, our_mac and check_their_mac dereference it
    // without a check of their own.
    std::optional<SasKeys> keys;
    std::string commitment; // the other device's, when we started
    std::string their_key;
    std::array<std::uint16_t, 3> decimals{};
    // Held from arrival until the numbers are confirmed here. That it is set also marks a second
    // mac message as unexpected.
    std::optional<json> their_mac;
    bool mac_checked = false;
};

// One verification with one device of a user. For a request from outside, device stays empty until
// accept_request looks up the keys; for our own request the caller supplies them. A finished flow
// stays in the map, so its outcome can still be read and late messages for it are not taken for an
// unknown transaction.
struct Flow {
    std::string user_id;
    std::string device_id;
    std::string flow_id;
    std::optional<DeviceKeys> device{}; // the keys the verification is about
    // Tells who sent the request, not who sent the start. The two can differ: the other device may
    // request, and this one may then call start_sas, leaving this false and the flag of the same
    // name in Sas true.
    bool we_started = false;
    RequestPhase phase = RequestPhase::created;
    std::optional<Sas> sas{};
    std::optional<std::string> cancel_code{};
    bool cancelled_by_us = false;
    // Set when our done is queued, before it has gone out.
    bool we_sent_done = false;
    bool they_sent_done = false;
    // Taken when the flow is made and not renewed by later messages, so the timeout bounds the
    // whole verification and not the pause between two steps. A steady clock keeps changes of the
    // system time from ending it early or late.
    Clock::time_point began = Clock::now();

    bool finished() const {
        return phase == RequestPhase::done || phase == RequestPhase::cancelled;
    }
};

// A message still to be sent. send adds the transaction ID and takes the recipient from the flow,
// so the steps that build one name neither.
struct Outgoing {
    std::string type; // without the prefix
    json content;
    // Set only for an answer to a transaction this device does not know: with no flow to say
    // which device to answer, the message goes to this device of the sender ("*" for all).
    std::string stray_device{};
};

using FlowKey = std::pair<std::string, std::string>; // other user, transaction ID

} // namespace

// The state behind the public class. Messages come in through inbox, receive turns them into
// changes of a flow and answers in outbox, and drain sends those; the caller's steps send their
// own messages through send_all. Coroutines keep this alive with a shared pointer, while the
// client and the Olm machine are held weakly so that this does not keep them alive. No lock guards
// any of it, so steps that touch it must not run at the same time.
struct VerificationMachine::Impl : std::enable_shared_from_this<VerificationMachine::Impl> {
    std::weak_ptr<Client> client;
    std::weak_ptr<OlmMachine> olm;
    std::string user_id;
    std::string device_id;
    std::string ed25519;
    asio::any_io_executor executor;
    VerificationOptions options;
    // The user is part of the key because transaction IDs are chosen by the sender: two users who
    // pick the same ID get separate flows. Adding or removing other entries of a std::map leaves a
    // pointer to a flow valid.
    std::map<FlowKey, Flow> flows;
    std::deque<ClearToDevice> inbox;
    // Keyed by flow and not by pointer, because the flow may have been erased by the time its
    // message is sent.
    std::deque<std::pair<FlowKey, Outgoing>> outbox;
    // Own devices whose verification has succeeded, waiting for sign_own_device. They are kept
    // apart from the outbox so that the done goes out first.
    std::deque<DeviceKeys> to_sign;
    std::deque<std::pair<std::string, std::string>> to_trust; // user ID, master key
    std::unique_ptr<asio::steady_timer> timer;
    bool draining = false;
    bool closed = false;

    // The pointer holds until that entry is erased. Code that suspends must look the flow up again
    // afterwards, as send and accept_request do.
    Flow* find(const FlowKey& key) {
        auto it = flows.find(key);
        return it == flows.end() ? nullptr : &it->second;
    }

    // Ends the flow locally at once and appends the cancel message to the given list; sending it
    // is left to the caller. Appending keeps the order, so in confirm our mac still goes out
    // before a cancel caused by theirs.
    void cancel_here(Flow& flow, std::string code, std::vector<Outgoing>& out) {
        flow.phase = RequestPhase::cancelled;
        if (flow.sas)
            flow.sas->phase = SasPhase::cancelled;
        flow.cancel_code = code;
        flow.cancelled_by_us = true;
        out.push_back({"cancel", {{"code", std::move(code)}, {"reason", "cancelled"}}});
    }

    // The two dones can come in either order, so both the place that queues ours and the place
    // that receives theirs call this. Each has a SAS at hand by then, which the dereference below
    // relies on.
    void finish_if_both_done(Flow& flow) {
        if (flow.we_sent_done && flow.they_sent_done) {
            flow.phase = RequestPhase::done;
            flow.sas->phase = SasPhase::done;
        }
    }

    // The sender of the MAC comes first. For ours that is this device and then the other, for
    // theirs the reverse, so both ends build the same text for the same message. Swapping the
    // order on one side would make each comparison fail.
    std::string mac_info(const Flow& flow, bool ours, std::string_view key_id) const {
        return ours ? sas_mac_info(user_id, device_id, flow.user_id, flow.device_id, flow.flow_id,
                                   key_id)
                    : sas_mac_info(flow.user_id, flow.device_id, user_id, device_id, flow.flow_id,
                                   key_id);
    }

    // Our MAC message for a confirmed SAS: this device's key, and the account's master key
    // when we vouch for it, so the other side can trust the whole identity, not one device.
    std::expected<Outgoing, Error> our_mac(const Flow& flow) const {
        // Without a crypto store, or without a master key we vouch for, the message covers this
        // device's key alone. An error while reading the master key stops the step instead of
        // quietly leaving that key out.
        std::map<std::string, std::string> keys{{"ed25519:" + device_id, ed25519}};
        if (auto* crypto = store()) {
            auto master = vouched_master_key(*crypto, user_id, user_id);
            if (!master)
                return std::unexpected(std::move(master.error()));
            if (*master)
                keys.emplace("ed25519:" + **master, **master);
        }
        json macs = json::object();
        std::string ids; // sorted, as the map keeps them
        for (const auto& [key_id, key] : keys) {
            auto mac = flow.sas->keys->mac(key, mac_info(flow, true, key_id));
            if (!mac)
                return std::unexpected(std::move(mac.error()));
            macs[key_id] = std::move(*mac);
            // Devices A and B would give "ed25519:A,ed25519:B". check_their_mac sorts and joins
            // the IDs it received in the same way, so the separator and order must stay the same
            // in both.
            ids += (ids.empty() ? "" : ",") + key_id;
        }
        // A MAC over the list of IDs, besides one for each key, lets the receiver notice an ID
        // that was added or taken away on the way.
        auto ids_mac = flow.sas->keys->mac(ids, mac_info(flow, true, "KEY_IDS"));
        if (!ids_mac)
            return std::unexpected(std::move(ids_mac.error()));
        return Outgoing{"mac", {{"mac", std::move(macs)}, {"keys", std::move(*ids_mac)}}};
    }

    // Checks the other device's MAC against the keys the verification began with; on success
    // the device is recorded as verified and our done goes out.
    void check_their_mac(Flow& flow, std::vector<Outgoing>& out) {
        // Expects a confirmed SAS with their_mac set; receive and confirm both see to that. Each
        // failure cancels the flow, and nothing is recorded before all the comparisons have
        // passed.
        auto& sas = *flow.sas;
        const json& message = *sas.their_mac;
        const auto* macs = json_member(message, "mac");
        const auto* keys = text_member(message, "keys");
        if (macs == nullptr || !macs->is_object() || keys == nullptr || !flow.device)
            return cancel_here(flow, "m.invalid_message", out);
        std::vector<std::string> ids;
        for (const auto& [id, value] : macs->items())
            ids.push_back(id);
        std::ranges::sort(ids);
        std::string joined;
        for (const auto& id : ids)
            joined += (joined.empty() ? "" : ",") + id;
        // The list of IDs is checked first, so the lookups that follow work on the same set of IDs
        // that the sender covered.
        auto ids_mac = sas.keys->mac(joined, mac_info(flow, false, "KEY_IDS"));
        if (!ids_mac || *ids_mac != *keys)
            return cancel_here(flow, "m.key_mismatch", out);
        // The device's own key must be there and must match. Of the other keys, only the
        // user's master key as we know it is checked; keys this device does not know of are
        // left unchecked.
        const std::string device_key_id = "ed25519:" + flow.device_id;
        const auto* device_mac = text_member(*macs, device_key_id);
        if (device_mac == nullptr)
            return cancel_here(flow, "m.key_mismatch", out);
        // The MAC is computed over the key held in the flow, not over anything in the message, so
        // a match shows that both sides mean the same key for this device.
        auto expected = sas.keys->mac(flow.device->ed25519, mac_info(flow, false, device_key_id));
        if (!expected || *expected != *device_mac)
            return cancel_here(flow, "m.key_mismatch", out);
        auto* crypto = store();
        if (crypto == nullptr)
            return cancel_here(flow, "m.user", out);
        auto identity = load_identity(*crypto, flow.user_id);
        if (!identity)
            return cancel_here(flow, "m.user", out);
        // Filled only after the master key's own MAC has matched. If we know no identity for the
        // user, or the message does not name its master key, the device is still verified but no
        // identity is queued for trust.
        std::optional<std::string> master;
        if (*identity) {
            const std::string master_key_id = "ed25519:" + (*identity)->master_key;
            if (const auto* master_mac = json_member(*macs, master_key_id)) {
                auto wanted =
                    sas.keys->mac((*identity)->master_key, mac_info(flow, false, master_key_id));
                if (!wanted || !master_mac->is_string() ||
                    *wanted != master_mac->get_ref<const std::string&>())
                    return cancel_here(flow, "m.key_mismatch", out);
                master = (*identity)->master_key;
            }
        }
        if (!mark_device_verified(*crypto, *flow.device)) {
            // Not kept means not verified: the other side must not count on us either.
            return cancel_here(flow, "m.user", out);
        }
        sas.mac_checked = true;
        // Trusted here from now on; the signatures that tell the user's other devices go up
        // after the done, and their failure takes nothing back.
        if (master)
            to_trust.emplace_back(flow.user_id, std::move(*master));
        // Signing applies to the account's own devices, so a device of another user is recorded as
        // verified without entering this queue.
        if (flow.device->user_id == user_id)
            to_sign.push_back(*flow.device);
        flow.we_sent_done = true;
        out.push_back({"done", json::object()});
        // Their done may have come before we confirmed; in that case the flow is complete here,
        // and no later message would complete it.
        finish_if_both_done(flow);
    }

    // The other device learns that this one holds no such verification, so it stops waiting
    // for an answer that will never come. A cancel is never answered (two devices that both
    // forgot the flow would answer each other for ever), nor a start, which may begin a
    // verification of its own. Our own messages come back to us when sent to all our devices;
    // only those that name their device can be told apart from another device of ours.
    void answer_unknown_transaction(const ClearToDevice& event, std::string_view kind,
                                    std::vector<Outgoing>& out) const {
        if (kind == "cancel" || kind == "start" || kind == "request" ||
            std::ranges::find(message_types, kind) == std::end(message_types))
            return;
        const auto* from = text_member(event.content, "from_device");
        if (from != nullptr && from->empty())
            return;
        // Of messages sent under our own user, only those naming a different device are answered.
        // One without from_device could be our own echo, and answering it would cancel a
        // verification we take part in.
        if (event.sender == user_id && (from == nullptr || *from == device_id))
            return;
        // With from_device given, the cancel goes to that device. Without it, as when an accept
        // lacks the field, it goes to all devices of the sender.
        out.push_back({"cancel",
                       {{"code", "m.unknown_transaction"}, {"reason", "unknown transaction"}},
                       from != nullptr ? *from : std::string("*")});
    }

    // Null when the client is gone or has no crypto store; our_mac then covers only the device
    // key, and check_their_mac cancels. The pointer is borrowed and the client is released on
    // return, so it is for use within the current step, not across a suspension.
    CryptoStore* store() const {
        auto owner = client.lock();
        return owner && owner->stores().crypto ? owner->stores().crypto.get() : nullptr;
    }

    // What one message from the other device does to its flow; the answers to send.
    std::vector<Outgoing> receive(const ClearToDevice& event) {
        std::vector<Outgoing> out;
        // A message without a transaction ID as text belongs to no flow and cannot be answered
        // either, so it is dropped.
        const auto* txn = text_member(event.content, "transaction_id");
        if (txn == nullptr || !event.type.starts_with(prefix))
            return out;
        const std::string kind = event.type.substr(prefix.size());
        // The user comes from the event's sender and not from its content, so a message can only
        // reach flows held with the user who sent it.
        const FlowKey key{event.sender, *txn};
        Flow* flow = find(key);

        if (kind == "request") {
            const auto* from = text_member(event.content, "from_device");
            const auto* stamp = json_member(event.content, "timestamp");
            // Anyone may send a request, with any number: only whole milliseconds that fit
            // the clock's type are read, and the age is taken without overflowing.
            if (flow != nullptr || from == nullptr || stamp == nullptr ||
                !stamp->is_number_integer() ||
                (stamp->is_number_unsigned() &&
                 stamp->get<std::uint64_t>() >
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) ||
                (event.sender == user_id && *from == device_id))
                return out;
            // The subtraction itself can overflow: a timestamp near the smallest 64-bit value
            // would give an age too large for the type. Such a request is dropped like one that is
            // too old.
            std::int64_t age = 0;
            if (__builtin_sub_overflow(now_ms(), stamp->get<std::int64_t>(), &age) ||
                age > request_max_age_ms || age < -request_max_skew_ms)
                return out;
            // Only the device's ID is known at this point. Its keys are looked up in
            // accept_request, so a request that nobody accepts costs no key query here.
            Flow made{.user_id = event.sender, .device_id = *from, .flow_id = *txn};
            made.phase = RequestPhase::requested;
            made.we_started = false;
            if (!lists(event.content, "methods", sas_method)) {
                // Nothing this device can do; another device of the user may answer it.
                return out;
            }
            flows.emplace(key, std::move(made));
            // The new flow may be the first unfinished one, in which case no wait is running yet.
            arm_timer();
            return out;
        }
        if (flow == nullptr) {
            answer_unknown_transaction(event, kind, out);
            return out;
        }
        // Late messages for a finished flow are ignored without an answer. This also keeps a
        // cancel that crosses ours on the way from replacing the recorded code.
        if (flow->finished())
            return out;
        if (kind == "cancel") {
            const auto* code = text_member(event.content, "code");
            flow->phase = RequestPhase::cancelled;
            if (flow->sas)
                flow->sas->phase = SasPhase::cancelled;
            // A code is set even if the message carried none as text. An unset code on a cancelled
            // flow therefore means that one of our messages could not be sent.
            flow->cancel_code = code != nullptr ? *code : std::string();
            flow->cancelled_by_us = false;
            return out;
        }
        // Valid only as the answer to a request we sent, from the device we asked, and once: the
        // first one moves the phase on from created, so a second one cancels the flow.
        if (kind == "ready") {
            const auto* from = text_member(event.content, "from_device");
            if (!flow->we_started || flow->phase != RequestPhase::created || from == nullptr ||
                *from != flow->device_id) {
                cancel_here(*flow, "m.unexpected_message", out);
                return out;
            }
            if (!lists(event.content, "methods", sas_method)) {
                cancel_here(*flow, "m.unknown_method", out);
                return out;
            }
            // From here either side may send the start.
            flow->phase = RequestPhase::ready;
            return out;
        }
        if (kind == "start")
            return receive_start(*flow, event.content);
        auto& sas = flow->sas;
        if (kind == "accept") {
            // Only the side whose start is still unanswered can get an accept. A second one finds
            // the phase already at accepted and cancels the flow.
            if (!sas || !sas->we_started || sas->phase != SasPhase::created) {
                cancel_here(*flow, "m.unexpected_message", out);
                return out;
            }
            const auto* protocol = text_member(event.content, "key_agreement_protocol");
            const auto* hash = text_member(event.content, "hash");
            const auto* mac = text_member(event.content, "message_authentication_code");
            const auto* commitment = text_member(event.content, "commitment");
            if (protocol == nullptr || *protocol != key_agreement || hash == nullptr ||
                *hash != hash_name || mac == nullptr || *mac != mac_method ||
                !lists(event.content, "short_authentication_string", decimal)) {
                cancel_here(*flow, "m.unknown_method", out);
                return out;
            }
            if (commitment == nullptr) {
                cancel_here(*flow, "m.invalid_message", out);
                return out;
            }
            // Kept for the key message, where it is compared with what their revealed key gives.
            // Our own key is sent only now that they are bound to theirs.
            sas->commitment = *commitment;
            sas->phase = SasPhase::accepted;
            out.push_back({"key", {{"key", sas->keys->public_key()}}});
            return out;
        }
        if (kind == "key") {
            const auto* their_key = text_member(event.content, "key");
            // Both roles reach phase accepted before a key is due: the starter through the accept
            // message, the other side through accept_sas. An early or repeated key ends the flow.
            if (!sas || sas->phase != SasPhase::accepted || !sas->their_key.empty()) {
                cancel_here(*flow, "m.unexpected_message", out);
                return out;
            }
            if (their_key == nullptr) {
                cancel_here(*flow, "m.invalid_message", out);
                return out;
            }
            if (sas->we_started) {
                // Their key was fixed before they saw ours: this is what keeps the numbers from
                // being chosen by someone in the middle.
                auto commitment = sas_commitment(*their_key, sas->start_content);
                if (!commitment || *commitment != sas->commitment) {
                    cancel_here(*flow, "m.mismatched_commitment", out);
                    return out;
                }
            }
            if (!sas->keys->set_their_key(*their_key)) {
                cancel_here(*flow, "m.invalid_message", out);
                return out;
            }
            sas->their_key = *their_key;
            // The starter has already sent its key in answer to the accept, so only the accepting
            // side replies here. Its key follows the starter's, which is why it had to commit to
            // it beforehand.
            if (!sas->we_started)
                out.push_back({"key", {{"key", sas->keys->public_key()}}});
            const SasParty ours{user_id, device_id, sas->keys->public_key()};
            const SasParty theirs{flow->user_id, flow->device_id, sas->their_key};
            // The starter is passed first on both ends. If Alice starts with Bob, her device
            // passes itself and then Bob, and his passes her and then himself; any other order
            // would show the two users different numbers.
            auto numbers = sas->we_started ? sas->keys->decimals(ours, theirs, flow->flow_id)
                                           : sas->keys->decimals(theirs, ours, flow->flow_id);
            if (!numbers) {
                cancel_here(*flow, "m.user", out);
                return out;
            }
            sas->decimals = *numbers;
            sas->phase = SasPhase::keys_exchanged;
            return out;
        }
        if (kind == "mac") {
            if (!sas ||
                (sas->phase != SasPhase::keys_exchanged && sas->phase != SasPhase::confirmed) ||
                sas->their_mac) {
                cancel_here(*flow, "m.unexpected_message", out);
                return out;
            }
            // The MAC may arrive while the user is still comparing numbers. It is then only
            // stored, and confirm checks it; if the numbers were confirmed already, it is checked
            // right away.
            sas->their_mac = event.content;
            if (sas->phase == SasPhase::confirmed)
                check_their_mac(*flow, out);
            return out;
        }
        if (kind == "done") {
            if (!sas || sas->phase == SasPhase::created || sas->phase == SasPhase::started) {
                cancel_here(*flow, "m.unexpected_message", out);
                return out;
            }
            // Only noted here. The flow becomes done when our own done is queued too, and that
            // requires their MAC to have passed, so an early done from them does not complete
            // anything.
            flow->they_sent_done = true;
            finish_if_both_done(*flow);
            return out;
        }
        return out;
    }

    std::vector<Outgoing> receive_start(Flow& flow, const json& content) {
        std::vector<Outgoing> out;
        const auto* from = text_member(content, "from_device");
        const auto* method = text_member(content, "method");
        // Our start is out and has not been accepted, so a start from them may simply have crossed
        // it. With @a:x and @b:x both starting, the device of @a:x ignores the other start and
        // waits for an accept, while that of @b:x goes on below and gives up its own.
        const bool ours_out =
            flow.sas && flow.sas->we_started && flow.sas->phase == SasPhase::created;
        if ((flow.phase != RequestPhase::ready && !ours_out) || from == nullptr ||
            *from != flow.device_id) {
            cancel_here(flow, "m.unexpected_message", out);
            return out;
        }
        // A start with another method breaks the exchange when ours is already out, since we
        // offered just one method. Otherwise it is merely one we do not support.
        if (method == nullptr || *method != sas_method) {
            cancel_here(flow, ours_out ? "m.unexpected_message" : "m.unknown_method", out);
            return out;
        }
        // Both started at once: the start of the smaller user ID, then device ID, counts.
        if (ours_out && std::pair(user_id, device_id) < std::pair(flow.user_id, flow.device_id))
            return out;
        if (!lists(content, "key_agreement_protocols", key_agreement) ||
            !lists(content, "hashes", hash_name) ||
            !lists(content, "message_authentication_codes", mac_method) ||
            !lists(content, "short_authentication_string", decimal)) {
            cancel_here(flow, "m.unknown_method", out);
            return out;
        }
        // Made without keys: the pair is created in accept_sas, so the SAS waits in phase started
        // until the caller accepts it.
        Sas sas;
        sas.phase = SasPhase::started;
        sas.we_started = false;
        sas.start_content = content;
        sas.starter_user = flow.user_id;
        sas.starter_device = flow.device_id;
        // After crossing starts this replaces our own SAS along with its key pair. That is
        // harmless to the exchange, because our key is sent only after an accept.
        flow.sas = std::move(sas);
        flow.phase = RequestPhase::transitioned;
        return out;
    }

    // Cancels each unfinished flow whose time is up. The messages only go into the outbox, so the
    // caller has to start a drain, as the timer's handler does.
    void expire() {
        const auto now = Clock::now();
        for (auto& [key, flow] : flows) {
            if (flow.finished() || now - flow.began < options.timeout)
                continue;
            // A request nobody here answered is only dropped: it may have gone to every device
            // of the user, and another one may be verifying with it still.
            const bool unanswered = flow.phase == RequestPhase::requested;
            // Whether the request was unanswered has to be read before this point, since
            // cancel_here overwrites the phase. An unanswered request ends as cancelled here as
            // well; just the message is withheld.
            std::vector<Outgoing> out;
            cancel_here(flow, "m.timeout", out);
            if (unanswered)
                out.clear();
            for (auto& message : out)
                outbox.emplace_back(key, std::move(message));
        }
    }

    // One timer serves all flows and is set to the earliest deadline among the unfinished ones.
    // With a timeout of ten minutes and flows begun at 0 and 3 minutes, it fires at 10, and the
    // handler sets it again for 13.
    void arm_timer() {
        if (closed || !timer)
            return;
        std::optional<Clock::time_point> next;
        for (const auto& [key, flow] : flows)
            if (!flow.finished() && (!next || flow.began + options.timeout < *next))
                next = flow.began + options.timeout;
        if (!next) {
            timer->cancel();
            return;
        }
        // Setting a new expiry cancels the wait that is pending. Its handler runs with an error
        // and returns, so arming repeatedly does not leave several waits behind.
        timer->expires_at(*next);
        // The handler holds a weak pointer, so a pending wait does not keep the machine alive
        // until a flow's deadline.
        timer->async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (error || !self || self->closed)
                return;
            // The order matters: expire fills the outbox, kick sends it, and the timer then looks
            // only at flows that are still unfinished. Arming before expire would find the passed
            // deadline again.
            self->expire();
            self->kick();
            self->arm_timer();
        });
    }

    // A running drain looks at the queues again after each step, so nothing needs starting while
    // one is active.
    void kick() {
        if (draining || closed)
            return;
        asio::co_spawn(executor, drain(shared_from_this()), asio::detached);
    }

    // Sends one message of a flow; a flow whose message could not go out is cancelled here.
    static asio::awaitable<std::expected<void, Error>> send(std::shared_ptr<Impl> self, FlowKey key,
                                                            Outgoing message) {
        // The Olm machine is locked for the whole send. A flow is required unless the message is
        // an answer to an unknown transaction, which carries its own recipient.
        auto machine = self->olm.lock();
        Flow* flow = self->find(key);
        const bool stray = !message.stray_device.empty();
        if (self->closed || !machine || (flow == nullptr && !stray))
            co_return std::unexpected(refused("the verification machine was closed"));
        message.content["transaction_id"] = key.second;
        std::string type = std::string(prefix) + message.type;
        // Recipient and device are copied out before the suspension, because the flow may change
        // or be erased while the message is on its way.
        std::string user = stray ? key.first : flow->user_id;
        std::string device = stray ? std::move(message.stray_device) : flow->device_id;
        auto sending = machine->send_clear(std::move(type), std::move(user), std::move(device),
                                           std::move(message.content));
        auto sent = co_await std::move(sending);
        if (!sent) {
            // An answer to a stranger's transaction leaves every flow of ours as it was.
            if (Flow* still = stray ? nullptr : self->find(key);
                still != nullptr && !still->finished()) {
                still->phase = RequestPhase::cancelled;
                if (still->sas)
                    still->sas->phase = SasPhase::cancelled;
                // No code was agreed with the other side, so none is reported. A flow that had
                // already finished, such as one whose cancel message failed to go out, keeps the
                // code it has.
                still->cancel_code.reset();
                still->cancelled_by_us = true;
            }
            co_return std::unexpected(std::move(sent.error()));
        }
        co_return std::expected<void, Error>{};
    }

    // Works through the queues one item at a time, in a fixed order: received messages, answers,
    // trust, signatures. Each step goes back to the top, so a message that arrived during a send
    // is handled before the next answer leaves. It is static and takes the shared pointer as a
    // parameter, so the coroutine's frame keeps the state alive.
    static asio::awaitable<void> drain(std::shared_ptr<Impl> self) {
        self->draining = true;
        while (!self->closed && (!self->inbox.empty() || !self->outbox.empty() ||
                                 !self->to_trust.empty() || !self->to_sign.empty())) {
            if (!self->inbox.empty()) {
                ClearToDevice event = std::move(self->inbox.front());
                self->inbox.pop_front();
                auto answers = self->receive(event);
                const auto* txn = text_member(event.content, "transaction_id");
                for (auto& answer : answers)
                    self->outbox.emplace_back(FlowKey{event.sender, txn ? *txn : ""},
                                              std::move(answer));
                continue;
            }
            if (!self->outbox.empty()) {
                auto next = std::move(self->outbox.front());
                self->outbox.pop_front();
                auto sending = send(self, std::move(next.first), std::move(next.second));
                // The result can be dropped because send has already cancelled the flow when its
                // message failed.
                static_cast<void>(co_await std::move(sending));
                continue;
            }
            auto client = self->client.lock();
            if (!self->to_trust.empty()) {
                auto [user, master] = std::move(self->to_trust.front());
                self->to_trust.pop_front();
                if (!client)
                    continue;
                auto parsed = UserId::parse(user);
                if (!parsed)
                    continue;
                auto trusting = verify_identity(*client, std::move(*parsed), std::move(master));
                // A failure is not retried and does not undo the verification, which was recorded
                // locally before the entry was queued.
                static_cast<void>(co_await std::move(trusting));
                continue;
            }
            // The other three queues are empty when this is reached, so the loop's condition
            // guarantees an entry here.
            DeviceKeys device = std::move(self->to_sign.front());
            self->to_sign.pop_front();
            if (!client)
                continue;
            auto signing = sign_own_device(*client, std::move(device));
            static_cast<void>(co_await std::move(signing));
        }
        self->draining = false;
        // Flows may have finished or begun while draining, so the earliest deadline is worked out
        // again. After close this does nothing.
        self->arm_timer();
    }

    // Sends a step's messages in order; the first that fails ends it.
    static asio::awaitable<std::expected<void, Error>>
    send_all(std::shared_ptr<Impl> self, FlowKey key, std::vector<Outgoing> messages) {
        // Stopping at the first failure keeps the other device from getting a later message
        // without the one before it. The failed send has cancelled the flow by then.
        for (auto& message : messages) {
            auto sending = send(self, key, std::move(message));
            auto sent = co_await std::move(sending);
            if (!sent)
                co_return sent;
        }
        self->arm_timer();
        co_return std::expected<void, Error>{};
    }
};

namespace {

// A copy, so what the caller holds does not follow the flow afterwards. The numbers are included
// only in phases where they have been computed; a SAS that was cancelled no longer shows them.
VerificationInfo info_of(const Flow& flow) {
    VerificationInfo info{flow.user_id, flow.device_id, flow.flow_id, flow.we_started, flow.phase};
    if (flow.sas) {
        info.sas = flow.sas->phase;
        if (flow.sas->phase == SasPhase::keys_exchanged || flow.sas->phase == SasPhase::confirmed ||
            flow.sas->phase == SasPhase::done)
            info.decimals = flow.sas->decimals;
    }
    info.cancel_code = flow.cancel_code;
    info.cancelled_by_us = flow.cancelled_by_us;
    return info;
}

} // namespace

// Registers for the verification messages and builds the machine around the shared state. Olm must
// not be null, as its IDs and key are read straight away. The handlers hold the state weakly, so
// once the returned object and any running coroutine are gone they do nothing.
std::shared_ptr<VerificationMachine>
VerificationMachine::open(const std::shared_ptr<Client>& client, std::shared_ptr<OlmMachine> olm,
                          asio::any_io_executor executor, VerificationOptions options) {
    auto impl = std::make_shared<Impl>();
    impl->client = client;
    impl->olm = olm;
    impl->user_id = olm->user_id();
    impl->device_id = olm->device_id();
    impl->ed25519 = olm->ed25519_key();
    impl->executor = executor;
    impl->options = options;
    impl->timer = std::make_unique<asio::steady_timer>(executor);
    std::weak_ptr<Impl> weak = impl;

    // Taken only once the answer's transaction commits: a rolled back answer comes again, and
    // taking it twice would move a flow on twice.
    auto take = [weak](ClearToDevice event, StoreTransaction& transaction) {
        transaction.on_end([weak, event = std::move(event)](bool committed) mutable {
            auto self = weak.lock();
            if (!committed || !self || self->closed)
                return;
            // The event is only queued here. The drain is posted to the executor, so no flow is
            // moved on from inside the transaction's own end callback.
            self->inbox.push_back(std::move(event));
            asio::post(self->executor, [weak] {
                if (auto again = weak.lock())
                    again->kick();
            });
        });
    };
    for (const char* name : message_types) {
        const std::string type = std::string(prefix) + name;
        olm->on_clear_to_device(
            type,
            [take](const ClearToDevice& event, CryptoStore&,
                   StoreTransaction& transaction) -> std::expected<void, Error> {
                take(event, transaction);
                return {};
            });
        // The same types may come encrypted. They are reduced to the clear form and take the same
        // path, so receive does not distinguish the two.
        olm->on_to_device(
            type,
            [take](const DecryptedToDevice& event, CryptoStore&,
                   StoreTransaction& transaction) -> std::expected<void, Error> {
                take(ClearToDevice{event.type, event.content, event.sender}, transaction);
                return {};
            });
    }
    return std::make_shared<VerificationMachine>(std::move(impl));
}

VerificationMachine::VerificationMachine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

VerificationMachine::~VerificationMachine() {
    close();
}

// Nothing new starts once this is set: drain ends at its next check, and send refuses. A message
// already on its way is not called back. The destructor calls this too, so a second call must stay
// harmless.
void VerificationMachine::close() {
    impl_->closed = true;
    if (impl_->timer)
        impl_->timer->cancel();
}

std::optional<VerificationInfo> VerificationMachine::find(const std::string& user_id,
                                                          const std::string& flow_id) const {
    const auto* flow = impl_->find({user_id, flow_id});
    if (flow == nullptr)
        return std::nullopt;
    return info_of(*flow);
}

// Finished flows are listed as well, ordered by user and then by transaction ID, as the map keeps
// them.
std::vector<VerificationInfo> VerificationMachine::list() const {
    std::vector<VerificationInfo> all;
    for (const auto& [key, flow] : impl_->flows)
        all.push_back(info_of(flow));
    return all;
}

asio::awaitable<std::expected<std::string, Error>> VerificationMachine::request(DeviceKeys device) {
    // The coroutine takes its own share of the state, so it can still finish if the machine object
    // is destroyed while a message is on its way.
    auto self = impl_;
    if (self->closed || self->olm.expired())
        co_return std::unexpected(refused("the verification machine was closed"));
    auto id = new_flow_id();
    if (!id)
        co_return std::unexpected(std::move(id.error()));
    // Built before the device is moved into the flow below, since it needs the user ID from it.
    const FlowKey key{device.user_id, *id};
    Flow flow{.user_id = device.user_id, .device_id = device.device_id, .flow_id = *id};
    flow.device = std::move(device);
    flow.we_started = true;
    // Stored before anything is sent: a ready that arrives while the send is still suspended must
    // find its flow, or it would be answered as an unknown transaction.
    self->flows.emplace(key, std::move(flow));
    std::vector<Outgoing> messages;
    messages.push_back({"request",
                        {{"from_device", self->device_id},
                         {"methods", json::array({sas_method})},
                         {"timestamp", now_ms()}}});
    auto sending = Impl::send_all(self, key, std::move(messages));
    auto sent = co_await std::move(sending);
    if (!sent) {
        // The caller never learns its ID, so nothing may be left to follow.
        self->flows.erase(key);
        co_return std::unexpected(std::move(sent.error()));
    }
    co_return *id;
}

asio::awaitable<std::expected<void, Error>>
VerificationMachine::accept_request(std::string user_id, std::string flow_id) {
    auto self = impl_;
    const FlowKey key{std::move(user_id), std::move(flow_id)};
    Flow* flow = self->find(key);
    if (flow == nullptr || flow->phase != RequestPhase::requested)
        co_return std::unexpected(refused("no verification request to accept"));
    if (!flow->device) {
        // The keys the MAC will be checked against are the ones known when it is accepted.
        auto machine = self->olm.lock();
        if (!machine)
            co_return std::unexpected(refused("the verification machine was closed"));
        std::vector<std::string> users(1, key.first);
        auto updating = machine->update_device_lists(std::move(users));
        // The result is not looked at. If the update fails, the devices already known are used,
        // and an unknown device is refused below.
        static_cast<void>(co_await std::move(updating));
        auto devices = machine->devices_of(key.first);
        if (!devices)
            co_return std::unexpected(std::move(devices.error()));
        // While the update was running the flow may have been cancelled by the other side or timed
        // out, so both the pointer and the phase are checked anew.
        flow = self->find(key);
        if (flow == nullptr || flow->phase != RequestPhase::requested)
            co_return std::unexpected(refused("no verification request to accept"));
        auto known = std::ranges::find(*devices, flow->device_id, &DeviceKeys::device_id);
        if (known == devices->end())
            co_return std::unexpected(refused("the requesting device is not known"));
        flow->device = *known;
    }
    // Set before the send, so that a start which follows our ready quickly is not taken as
    // unexpected. If the send fails, the flow is cancelled.
    flow->phase = RequestPhase::ready;
    std::vector<Outgoing> messages;
    messages.push_back(
        {"ready", {{"from_device", self->device_id}, {"methods", json::array({sas_method})}}});
    auto sending = Impl::send_all(self, key, std::move(messages));
    co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, Error>> VerificationMachine::start_sas(std::string user_id,
                                                                           std::string flow_id) {
    auto self = impl_;
    const FlowKey key{std::move(user_id), std::move(flow_id)};
    Flow* flow = self->find(key);
    if (flow == nullptr || flow->phase != RequestPhase::ready)
        co_return std::unexpected(refused("the verification is not ready for SAS"));
    auto keys = SasKeys::create();
    if (!keys)
        co_return std::unexpected(std::move(keys.error()));
    // The transaction ID is put in here although send writes it as well. The copy kept as
    // start_content then has the same members as the message sent, and the commitment check on
    // their key depends on that.
    json content = {{"from_device", self->device_id},
                    {"method", sas_method},
                    {"key_agreement_protocols", json::array({key_agreement})},
                    {"hashes", json::array({hash_name})},
                    {"message_authentication_codes", json::array({mac_method})},
                    {"short_authentication_string", json::array({decimal})},
                    {"transaction_id", key.second}};
    Sas sas;
    sas.phase = SasPhase::created;
    sas.we_started = true;
    sas.start_content = content;
    sas.starter_user = self->user_id;
    sas.starter_device = self->device_id;
    sas.keys = std::move(*keys);
    flow->sas = std::move(sas);
    // Phase and SAS are in place before the start goes out, so a quick accept or a crossing start
    // finds them.
    flow->phase = RequestPhase::transitioned;
    std::vector<Outgoing> messages;
    messages.push_back({"start", std::move(content)});
    auto sending = Impl::send_all(self, key, std::move(messages));
    co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, Error>> VerificationMachine::accept_sas(std::string user_id,
                                                                            std::string flow_id) {
    auto self = impl_;
    const FlowKey key{std::move(user_id), std::move(flow_id)};
    Flow* flow = self->find(key);
    if (flow == nullptr || flow->finished() || !flow->sas || flow->sas->phase != SasPhase::started)
        co_return std::unexpected(refused("no SAS to accept"));
    auto keys = SasKeys::create();
    if (!keys)
        co_return std::unexpected(std::move(keys.error()));
    // Commits to our public key together with the start we received, before the starter has shown
    // its key. The commitment is worked out before the flow is touched, so a failure leaves the
    // SAS in phase started and accepting can be tried again.
    auto commitment = sas_commitment(keys->public_key(), flow->sas->start_content);
    if (!commitment)
        co_return std::unexpected(std::move(commitment.error()));
    flow->sas->keys = std::move(*keys);
    flow->sas->phase = SasPhase::accepted;
    std::vector<Outgoing> messages;
    messages.push_back({"accept",
                        {{"method", sas_method},
                         {"key_agreement_protocol", key_agreement},
                         {"hash", hash_name},
                         {"message_authentication_code", mac_method},
                         {"short_authentication_string", json::array({decimal})},
                         {"commitment", *commitment}}});
    auto sending = Impl::send_all(self, key, std::move(messages));
    co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, Error>> VerificationMachine::confirm(std::string user_id,
                                                                         std::string flow_id) {
    auto self = impl_;
    const FlowKey key{std::move(user_id), std::move(flow_id)};
    Flow* flow = self->find(key);
    if (flow == nullptr || flow->finished() || !flow->sas ||
        flow->sas->phase != SasPhase::keys_exchanged)
        co_return std::unexpected(refused("no numbers to confirm"));
    // Built before the phase changes: if it fails, the flow stays at keys_exchanged and the caller
    // may confirm again.
    auto mac = self->our_mac(*flow);
    if (!mac)
        co_return std::unexpected(std::move(mac.error()));
    // Set before the check and the send, so that a MAC arriving while ours is on its way is
    // checked at once in receive instead of waiting for a confirm that has already happened.
    flow->sas->phase = SasPhase::confirmed;
    std::vector<Outgoing> messages;
    messages.push_back(std::move(*mac));
    // Their MAC may have come first; it is checked only now that the numbers were confirmed.
    if (flow->sas->their_mac)
        self->check_their_mac(*flow, messages);
    auto sending = Impl::send_all(self, key, std::move(messages));
    auto sent = co_await std::move(sending);
    self->kick(); // the signature of a device verified just now
    co_return sent;
}

asio::awaitable<std::expected<void, Error>>
VerificationMachine::cancel(std::string user_id, std::string flow_id, std::string code) {
    auto self = impl_;
    const FlowKey key{std::move(user_id), std::move(flow_id)};
    Flow* flow = self->find(key);
    if (flow == nullptr || flow->finished())
        co_return std::unexpected(refused("no verification to cancel"));
    std::vector<Outgoing> messages;
    // The flow is cancelled locally even if the message cannot be sent. The failure is still
    // returned, and the code given by the caller stays recorded.
    self->cancel_here(*flow, std::move(code), messages);
    auto sending = Impl::send_all(self, key, std::move(messages));
    co_return co_await std::move(sending);
}

} // namespace pomeli::mx
