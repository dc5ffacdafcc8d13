// Inbound Megolm sessions and the decryption of room events. libolm's work (the AES and the
// Ed25519 check of each message) may run on the blocking pool; every check that reads or writes
// the store stays on the caller's executor.
#include "matrix-client/src/crypto/megolm_decryption.hpp"

#include "matrix-client/src/core/json_limits.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/store/store_database.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>

namespace pomeli::mx {

namespace asio = boost::asio;
using nlohmann::json;

struct MegolmDecryptor::Session {
    InboundSessionInfo info;
    InboundGroupSession session;
};

namespace {

using Opened = std::expected<InboundGroupSession::Decrypted, GroupDecryptFailure>;

std::optional<std::string> string_at(const json& object, std::string_view key) {
    const auto* member = json_member(object, key);
    if (!member || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

Error megolm_failure(std::string detail) {
    return Error::make(ErrorKind::megolm, std::move(detail));
}

// Whether `earlier`, ratcheted forward to where `later` starts, is `later`: then both are one
// session and the earlier start is as trustworthy as the later one.
bool leads_to(const InboundGroupSession& earlier, const InboundGroupSession& later) {
    if (earlier.first_known_index() > later.first_known_index())
        return false;
    const auto ours = earlier.export_at(later.first_known_index());
    const auto theirs = later.export_at_first_index();
    return ours && theirs && std::ranges::equal(ours->bytes(), theirs->bytes());
}

const std::string* string_ref_at(const json& object, std::string_view key) {
    const auto* member = json_member(object, key);
    return member && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

// The encrypted content's session and ciphertext, inside `event`; the deprecated sender key and
// device ID are never read, since anyone may write them.
struct Encrypted {
    const std::string& session_id;
    const std::string& ciphertext;
};
std::expected<Encrypted, MegolmDecryptError> parse_encrypted(const json& event) {
    const auto* type = string_ref_at(event, "type");
    if (!type || *type != "m.room.encrypted")
        return std::unexpected(MegolmDecryptError{MegolmDecryptFailure::not_encrypted, {}});
    const auto* content = json_member(event, "content");
    if (!content || !content->is_object())
        return std::unexpected(MegolmDecryptError{MegolmDecryptFailure::malformed, {}});
    const auto* algorithm = string_ref_at(*content, "algorithm");
    if (!algorithm)
        return std::unexpected(MegolmDecryptError{MegolmDecryptFailure::malformed, {}});
    if (*algorithm != megolm_algorithm)
        return std::unexpected(MegolmDecryptError{MegolmDecryptFailure::unsupported_algorithm, {}});
    const auto* session_id = string_ref_at(*content, "session_id");
    const auto* ciphertext = string_ref_at(*content, "ciphertext");
    if (!session_id || session_id->empty() || !ciphertext || !string_ref_at(event, "sender") ||
        !string_ref_at(event, "event_id"))
        return std::unexpected(MegolmDecryptError{MegolmDecryptFailure::malformed,
                                                  session_id ? *session_id : std::string()});
    return Encrypted{*session_id, *ciphertext};
}

// A record key is already a keyed hash: any eight of its bytes spread as well as a hash would.
struct RecordKeyHash {
    std::size_t operator()(const KeyHash& key) const noexcept {
        std::size_t out = 0;
        std::memcpy(&out, key.data(), sizeof out);
        return out;
    }
};

// What a message index is recorded with: the event it was first decrypted for.
ReplayEntry seen_with(const json& event) {
    const auto* ts = json_member(event, "origin_server_ts");
    return {event.at("event_id").get<std::string>(),
            ts && ts->is_number_integer() ? ts->get<std::int64_t>() : 0};
}

// A transaction of our own when the caller has none open on the crypto store.
struct WriteScope {
    std::optional<StoreTransaction> own;
    std::expected<void, Error> begin(CryptoStore& store, StoreTransaction* given) {
        if (given && store.is_written_by(*given))
            return {};
        auto begun = store.begin_transaction();
        if (!begun)
            return std::unexpected(begun.error());
        own.emplace(std::move(*begun));
        return {};
    }
    // For the index records: when another transaction is open on the store (a sync's, while its
    // events are read), they join it, since refusing would leave the event unreadable for good.
    void begin_or_join(CryptoStore& store, StoreTransaction* given) { (void)begin(store, given); }
    std::expected<void, Error> commit() {
        if (!own)
            return {};
        return own->commit();
    }
};

} // namespace

std::string_view to_string(MegolmDecryptFailure failure) {
    switch (failure) {
    case MegolmDecryptFailure::not_encrypted:
        return "not encrypted";
    case MegolmDecryptFailure::unsupported_algorithm:
        return "unsupported algorithm";
    case MegolmDecryptFailure::malformed:
        return "malformed";
    case MegolmDecryptFailure::missing_session:
        return "room key missing";
    case MegolmDecryptFailure::unknown_message_index:
        return "message older than the room key";
    case MegolmDecryptFailure::bad_message:
        return "ciphertext does not decrypt";
    case MegolmDecryptFailure::replayed:
        return "message index replayed";
    case MegolmDecryptFailure::room_mismatch:
        return "encrypted for another room";
    case MegolmDecryptFailure::sender_mismatch:
        return "session not from a device of the sender";
    case MegolmDecryptFailure::store:
        return "crypto store failure";
    }
    return "unknown";
}

MegolmDecryptor::MegolmDecryptor(MegolmStore store, DeviceLookup devices)
    : store_(std::move(store)), devices_(std::move(devices)) {}

std::expected<RoomKeyOutcome, Error>
MegolmDecryptor::receive_room_key(const json& content, std::string_view sender_key,
                                  std::string_view claimed_ed25519, StoreTransaction* transaction) {
    const auto algorithm = string_at(content, "algorithm");
    if (!algorithm || *algorithm != megolm_algorithm)
        return std::unexpected(megolm_failure("room key for another algorithm"));
    auto room_id = string_at(content, "room_id");
    auto session_id = string_at(content, "session_id");
    auto session_key = string_at(content, "session_key");
    if (!room_id || room_id->empty() || !session_id || !session_key || sender_key.empty() ||
        claimed_ed25519.empty())
        return std::unexpected(megolm_failure("room key without its fields"));
    const auto* shared = json_member(content, "shared_history");
    const bool shared_history = shared && shared->is_boolean() && shared->get<bool>();

    auto made = InboundGroupSession::from_session_key(*session_key);
    secure_zero(*session_key);
    if (!made)
        return std::unexpected(made.error());
    // The session ID is derived from the key's public part: one that differs names a session the
    // key cannot open.
    if (made->session_id() != *session_id)
        return std::unexpected(megolm_failure("room key for another session ID"));

    auto existing = session(*room_id, *session_id);
    if (!existing && existing.error().reason == MegolmDecryptFailure::store)
        return std::unexpected(Error::make(ErrorKind::crypto_store, "inbound session unreadable"));
    // The backup's copy, confirmed by this key: kept, since it opens earlier messages too.
    std::optional<SecretBuffer> confirmed;
    if (existing) {
        const auto& held = **existing;
        if (!held.info.imported) {
            if (held.info.sender_key != sender_key)
                return std::unexpected(megolm_failure("room key for a session of another sender"));
            if (held.session.first_known_index() <= made->first_known_index())
                return RoomKeyOutcome::kept_ours;
        } else if (held.info.sender_key == sender_key &&
                   held.session.first_known_index() < made->first_known_index() &&
                   leads_to(held.session, *made)) {
            auto exported = held.session.export_at_first_index();
            if (!exported)
                return std::unexpected(exported.error());
            confirmed = std::move(*exported);
        }
        // Any other imported copy gives way: the sender's own word beats the backup's.
    }

    const InboundSessionInfo info{
        *room_id,       *session_id, std::string(sender_key), std::string(claimed_ed25519),
        shared_history, false};
    std::shared_ptr<Session> entry;
    if (confirmed) {
        auto session = InboundGroupSession::import_exported(confirmed->view());
        if (!session)
            return std::unexpected(session.error());
        entry = std::make_shared<Session>(Session{info, std::move(*session)});
    } else {
        entry = std::make_shared<Session>(Session{info, std::move(*made)});
    }
    WriteScope scope;
    if (auto begun = scope.begin(store_.store(), transaction); !begun)
        return std::unexpected(Error::make(ErrorKind::crypto_store, begun.error().detail));
    if (auto put = confirmed ? store_.put_backed_up_inbound(entry->info, *confirmed)
                             : store_.put_inbound(entry->info, entry->session);
        !put)
        return std::unexpected(put.error());

    auto key = std::pair{*room_id, *session_id};
    auto previous = sessions_.contains(key) ? sessions_[key] : nullptr;
    sessions_[key] = entry;
    // What the cache and the listeners see follows the commit: a key rolled back was never ours.
    auto ended = [this, key, previous,
                  arrived = RoomKeyArrived{*room_id, *session_id}](bool committed) {
        if (committed) {
            if (room_key_listener_)
                room_key_listener_(arrived);
        } else if (previous) {
            sessions_[key] = previous;
        } else {
            sessions_.erase(key);
        }
    };
    if (scope.own) {
        scope.own->on_end(ended);
        if (auto committed = scope.commit(); !committed)
            return std::unexpected(Error::make(ErrorKind::crypto_store, committed.error().detail));
    } else {
        transaction->on_end(ended);
    }
    return RoomKeyOutcome::stored;
}

std::expected<RoomKeyImport, Error>
MegolmDecryptor::import_room_keys(std::vector<BackedUpRoomKey> keys,
                                  StoreTransaction* transaction) {
    RoomKeyImport report;
    WriteScope scope;
    if (auto begun = scope.begin(store_.store(), transaction); !begun)
        return std::unexpected(Error::make(ErrorKind::crypto_store, begun.error().detail));
    // Every key is checked first and all taken are written together at the end, so a key the
    // batch took earlier is held here, and a later key for its session is checked against it
    // as against a stored one.
    struct Taken {
        std::size_t key;
        InboundSessionInfo info;
        InboundGroupSession session;
    };
    std::vector<Taken> taken;
    taken.reserve(keys.size());
    std::map<std::pair<std::string_view, std::string_view>, std::size_t> latest;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const auto& key = keys[k];
        auto made = InboundGroupSession::import_exported(key.session_key.view());
        if (!made || made->session_id() != key.session_id || key.room_id.empty() ||
            key.sender_key.empty() || key.claimed_ed25519.empty()) {
            ++report.refused;
            continue;
        }
        const auto id = std::pair<std::string_view, std::string_view>{key.room_id, key.session_id};
        const InboundSessionInfo* held_info = nullptr;
        const InboundGroupSession* held_session = nullptr;
        std::shared_ptr<Session> stored;
        if (const auto earlier = latest.find(id); earlier != latest.end()) {
            held_info = &taken[earlier->second].info;
            held_session = &taken[earlier->second].session;
        } else {
            auto existing = session(key.room_id, key.session_id);
            if (!existing && existing.error().reason == MegolmDecryptFailure::store)
                return std::unexpected(
                    Error::make(ErrorKind::crypto_store, "inbound session unreadable"));
            if (existing) {
                stored = std::move(*existing);
                held_info = &stored->info;
                held_session = &stored->session;
            }
        }
        InboundSessionInfo info{key.room_id,         key.session_id,     key.sender_key,
                                key.claimed_ed25519, key.shared_history, true};
        if (held_info) {
            if (held_info->sender_key != key.sender_key) {
                ++report.refused;
                continue;
            }
            if (held_session->first_known_index() <= made->first_known_index()) {
                ++report.kept_ours;
                continue;
            }
            // An earlier start of a key the sender gave us is theirs only if it leads to it;
            // one that does not would put the backup's word over the sender's.
            if (!held_info->imported) {
                if (!leads_to(*made, *held_session)) {
                    ++report.kept_ours;
                    continue;
                }
                info.claimed_ed25519 = held_info->claimed_ed25519;
                info.imported = false;
            }
        }
        latest[id] = taken.size();
        taken.push_back({k, std::move(info), std::move(*made)});
    }
    std::vector<MegolmStore::ExportedInbound> writes;
    writes.reserve(taken.size());
    for (const auto& t : taken)
        writes.push_back({t.info, keys[t.key].session_key});
    auto put = store_.put_backed_up_inbound(writes);
    for (auto& key : keys)
        key.session_key.clear();
    if (!put)
        return std::unexpected(put.error());
    report.stored = taken.size();
    std::vector<RoomKeyArrived> arrived;
    arrived.reserve(taken.size());
    for (const auto& t : taken)
        arrived.push_back({std::move(keys[t.key].room_id), std::move(keys[t.key].session_id)});
    // The sessions already read are dropped once the write is in, so the next read finds the
    // imported ones; listeners hear only of what committed.
    auto ended = [this, arrived = std::move(arrived)](bool committed) {
        if (!committed)
            return;
        for (const auto& key : arrived)
            sessions_.erase(std::pair{key.room_id, key.session_id});
        if (room_key_listener_)
            for (const auto& key : arrived)
                room_key_listener_(key);
    };
    if (scope.own) {
        scope.own->on_end(std::move(ended));
        if (auto committed = scope.commit(); !committed)
            return std::unexpected(Error::make(ErrorKind::crypto_store, committed.error().detail));
    } else {
        transaction->on_end(std::move(ended));
    }
    return report;
}

std::expected<std::shared_ptr<MegolmDecryptor::Session>, MegolmDecryptError>
MegolmDecryptor::session(std::string_view room_id, std::string_view session_id) {
    const auto key = std::pair{std::string(room_id), std::string(session_id)};
    if (auto found = sessions_.find(key); found != sessions_.end())
        return found->second;
    auto stored = store_.get_inbound(room_id, session_id);
    if (!stored)
        return std::unexpected(
            MegolmDecryptError{MegolmDecryptFailure::store, std::string(session_id)});
    if (!*stored)
        return std::unexpected(
            MegolmDecryptError{MegolmDecryptFailure::missing_session, std::string(session_id)});
    auto entry = std::make_shared<Session>(
        Session{std::move((*stored)->info), std::move((*stored)->session)});
    sessions_.emplace(key, entry);
    return entry;
}

namespace {

// The plaintext read and the decrypted event built: no store, no shared state, so it runs on any
// thread. The relation is the server's to aggregate: only the copy it could see counts.
MegolmDecryptor::Outcome open_event(std::string_view room_id, json event,
                                    const InboundSessionInfo& session, Opened opened) {
    auto fail = [&](MegolmDecryptFailure reason) {
        return std::unexpected(MegolmDecryptError{reason, session.session_id});
    };
    if (!opened)
        return fail(opened.error() == GroupDecryptFailure::unknown_message_index
                        ? MegolmDecryptFailure::unknown_message_index
                        : MegolmDecryptFailure::bad_message);
    auto plain = parse_json_limited(opened->plaintext.view());
    if (!plain || !plain->is_object())
        return fail(MegolmDecryptFailure::malformed);
    const auto type = string_at(*plain, "type");
    const auto plain_room = string_at(*plain, "room_id");
    auto* content = plain->contains("content") ? &(*plain)["content"] : nullptr;
    if (!type || !plain_room || !content || !content->is_object())
        return fail(MegolmDecryptFailure::malformed);
    // A server that moved the event into another room must not make it read as said there.
    if (*plain_room != room_id)
        return fail(MegolmDecryptFailure::room_mismatch);

    content->erase("m.relates_to");
    if (const auto* clear = json_member(event["content"], "m.relates_to"))
        (*content)["m.relates_to"] = *clear;
    DecryptedRoomEvent out;
    out.event = std::move(event);
    out.event["type"] = *type;
    out.event["content"] = std::move(*content);
    out.session_id = session.session_id;
    out.message_index = opened->message_index;
    out.sender_key = session.sender_key;
    out.claimed_ed25519 = session.claimed_ed25519;
    out.imported_key = session.imported;
    return out;
}

} // namespace

void MegolmDecryptor::check_sender(Outcome& opened) const {
    if (!opened)
        return;
    auto fail = [&](MegolmDecryptFailure reason) {
        opened = std::unexpected(MegolmDecryptError{reason, opened->session_id});
    };
    const auto& sender = opened->event.at("sender").get_ref<const std::string&>();
    const auto device = devices_ ? devices_(sender, opened->sender_key) : KnownDevice{};
    switch (device.kind) {
    case KnownDevice::Kind::found:
        if (device.ed25519 != opened->claimed_ed25519)
            return fail(MegolmDecryptFailure::sender_mismatch);
        opened->sender_check = SenderCheck::device_matches;
        break;
    case KnownDevice::Kind::departed:
        // Its messages from before it left still read, once its own signing key is the claimed
        // one; a key the sender never had stays refused below.
        if (device.ed25519 != opened->claimed_ed25519)
            return fail(MegolmDecryptFailure::sender_mismatch);
        opened->sender_check = SenderCheck::device_departed;
        break;
    case KnownDevice::Kind::absent:
        // A key from the backup stays unconfirmed whatever device it names, so one naming a
        // device the sender signed out before this one ever listed it still reads, unconfirmed.
        // A key the sender's device gave us must come from a device the sender lists.
        if (!opened->imported_key)
            return fail(MegolmDecryptFailure::sender_mismatch);
        opened->sender_check = SenderCheck::devices_unknown;
        break;
    case KnownDevice::Kind::user_unknown:
        opened->sender_check = SenderCheck::devices_unknown;
        break;
    }
}

MegolmDecryptor::Outcome MegolmDecryptor::decrypt(std::string_view room_id, const json& event,
                                                  StoreTransaction* transaction) {
    auto parsed = parse_encrypted(event);
    if (!parsed)
        return std::unexpected(parsed.error());
    auto found = session(room_id, parsed->session_id);
    if (!found)
        return std::unexpected(found.error());
    auto out =
        open_event(room_id, event, (*found)->info, (*found)->session.decrypt(parsed->ciphertext));
    check_sender(out);
    if (!out)
        return out;
    auto fail = [&](MegolmDecryptFailure reason) {
        return std::unexpected(MegolmDecryptError{reason, out->session_id});
    };
    WriteScope scope;
    scope.begin_or_join(store_.store(), transaction);
    const auto seen_now = seen_with(out->event);
    auto seen = store_.get_replay(room_id, out->session_id, out->message_index);
    if (!seen)
        return fail(MegolmDecryptFailure::store);
    if (*seen)
        return **seen == seen_now ? std::move(out) : fail(MegolmDecryptFailure::replayed);
    if (!store_.put_replay(room_id, out->session_id, out->message_index, seen_now) ||
        !scope.commit())
        return fail(MegolmDecryptFailure::store);
    return out;
}

asio::awaitable<std::vector<MegolmDecryptor::Outcome>>
MegolmDecryptor::decrypt_many(std::string room_id, std::vector<json> events,
                              asio::any_io_executor pool, StoreTransaction* transaction) {
    // Shared with the pool jobs, which may outlive a caller that gave up. Each event is read by
    // exactly one job, which moves it into its result.
    const auto shared_events = std::make_shared<std::vector<json>>(std::move(events));
    const std::size_t count = shared_events->size();
    std::vector<Outcome> out(count);
    struct Job {
        std::size_t index;
        std::size_t session; // in `met`
    };
    std::vector<Job> jobs;
    jobs.reserve(count);
    // Every session met, read once: a timeline's events mostly come from a handful.
    std::vector<std::shared_ptr<Session>> met;
    const auto session_id_of = [](const std::shared_ptr<Session>& s) -> const std::string& {
        return s->info.session_id;
    };
    for (std::size_t i = 0; i < count; ++i) {
        auto parsed = parse_encrypted((*shared_events)[i]);
        if (!parsed) {
            out[i] = std::unexpected(parsed.error());
            continue;
        }
        const auto at = static_cast<std::size_t>(
            std::ranges::find(met, parsed->session_id, session_id_of) - met.begin());
        if (at == met.size()) {
            auto found = session(room_id, parsed->session_id);
            if (!found) {
                out[i] = std::unexpected(found.error());
                continue;
            }
            met.push_back(std::move(*found));
        }
        jobs.push_back({i, at});
    }

    // Runs of consecutive events, so the checks can start on the first run while the pool still
    // decrypts later ones, and still go in timeline order: of two events with one index, the
    // earlier is the one that stands. A handful of events is not worth a thread hop.
    constexpr std::size_t least_per_share = 32;
    constexpr std::size_t most_shares = 64;
    const std::size_t shares =
        jobs.empty() ? 0 : std::clamp<std::size_t>(jobs.size() / least_per_share, 1, most_shares);
    // Where each run ends. The first is the shortest: the checks wait for it, idle, while the
    // pool goes on with the others.
    std::vector<std::size_t> ends;
    if (shares > 0) {
        const auto first = shares == 1 ? jobs.size() : least_per_share;
        for (std::size_t s = 0; s < shares; ++s)
            ends.push_back(s == 0 ? first : first + (jobs.size() - first) * s / (shares - 1));
    }
    struct Held {
        std::shared_ptr<Session> source;
        // Each run its own copy of a session: decrypting moves libolm's ratchet on, and libolm
        // keeps its last error inside it.
        InboundGroupSession copy;
    };
    // An event opened on the pool, with the record its message index would be written as: the
    // sealing is the costly part of a record, and it needs no store.
    struct Opened {
        Outcome outcome;
        ReplayEntry seen;
        std::expected<SealedRow, Error> record;
    };
    struct Share {
        std::vector<std::size_t> events;
        std::vector<std::size_t> held_for; // which of `held` opens each event
        std::vector<Held> held;
        std::vector<Opened> opened;
        bool done = false;
    };
    struct Progress {
        explicit Progress(const asio::any_io_executor& e)
            : woken(e, asio::steady_timer::time_point::max()) {}
        asio::steady_timer woken;
        std::vector<std::shared_ptr<Share>> shares;
    };
    auto caller = co_await asio::this_coro::executor;
    auto progress = std::make_shared<Progress>(caller);
    const auto sealer = store_.replay_sealer();
    for (std::size_t s = 0; s < shares; ++s) {
        auto share = std::make_shared<Share>();
        const auto begin = s == 0 ? 0 : ends[s - 1];
        const auto end = ends[s];
        share->events.reserve(end - begin);
        share->held_for.reserve(end - begin);
        for (std::size_t j = begin; j < end; ++j) {
            const auto& session = met[jobs[j].session];
            auto held = std::ranges::find(share->held, session, &Held::source);
            if (held == share->held.end()) {
                auto copy = session->session.clone();
                if (!copy)
                    co_return std::vector<Outcome>(
                        count, std::unexpected(MegolmDecryptError{MegolmDecryptFailure::store,
                                                                  session->info.session_id}));
                share->held.push_back({session, std::move(*copy)});
                held = std::prev(share->held.end());
            }
            share->events.push_back(jobs[j].index);
            share->held_for.push_back(static_cast<std::size_t>(held - share->held.begin()));
        }
        progress->shares.push_back(share);
        // Each run goes as soon as it has its copies, so the pool starts while later runs are
        // still being copied.
        asio::post(pool, [caller, progress, share, shared_events, room_id, sealer] {
            share->opened.reserve(share->events.size());
            for (std::size_t k = 0; k < share->events.size(); ++k) {
                auto& event = (*shared_events)[share->events[k]];
                auto& held = share->held[share->held_for[k]];
                auto decrypted = held.copy.decrypt(parse_encrypted(event)->ciphertext);
                Opened one{
                    open_event(room_id, std::move(event), held.source->info, std::move(decrypted)),
                    {},
                    std::unexpected(Error{})};
                if (one.outcome) {
                    one.seen = seen_with(one.outcome->event);
                    one.record = sealer.seal(room_id, one.outcome->session_id,
                                             one.outcome->message_index, one.seen);
                }
                share->opened.push_back(std::move(one));
            }
            asio::post(caller, [progress, share] {
                share->done = true;
                progress->woken.cancel();
            });
        });
    }

    // No transaction is held across a wait: it would lock out every other writer of the crypto
    // store (the sync among them) meanwhile. Each run's indices are read in one go once it is
    // back, with no wait between that read and their checks; the records wait for a gap while
    // the pool works, and the rest for the end. Indices seen in this batch, by their records'
    // keys, which name the room, session and index exactly.
    std::vector<SealedRow> pending;
    std::vector<ReplayEntry> pending_seen;
    std::unordered_map<KeyHash, std::size_t, RecordKeyHash> pending_at;
    pending.reserve(jobs.size());
    pending_seen.reserve(jobs.size());
    pending_at.reserve(jobs.size());
    std::size_t written = 0; // the records before it are in the store
    bool write_failed = false;
    const auto write = [&] {
        if (write_failed || written == pending.size())
            return;
        WriteScope scope;
        scope.begin_or_join(store_.store(), transaction);
        write_failed = !store_.put_replays(std::span(pending).subspan(written)) || !scope.commit();
        written = pending.size();
    };
    // Enough for a commit, whose sync to disk costs as much as writing hundreds of records.
    constexpr std::size_t records_per_gap = 512;
    std::vector<KeyHash> lookups;
    std::vector<std::size_t> lookup_of;
    for (const auto& share : progress->shares) {
        if (!share->done && pending.size() - written >= records_per_gap)
            write();
        while (!share->done) {
            // Woken by any share that ended, or by the caller's cancellation.
            boost::system::error_code ignored;
            co_await progress->woken.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            if (!share->done && (co_await asio::this_coro::cancellation_state).cancelled() !=
                                    asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
            progress->woken.expires_at(asio::steady_timer::time_point::max());
        }
        auto& opened = share->opened;
        constexpr auto none = std::numeric_limits<std::size_t>::max();
        lookups.clear();
        lookup_of.assign(opened.size(), none);
        for (std::size_t k = 0; k < opened.size(); ++k) {
            auto& one = opened[k];
            check_sender(one.outcome);
            if (!one.outcome || !one.record || pending_at.contains(one.record->key))
                continue;
            lookup_of[k] = lookups.size();
            lookups.push_back(one.record->key);
        }
        auto stored = store_.get_replays(lookups);
        for (std::size_t k = 0; k < opened.size(); ++k) {
            auto& one = opened[k];
            auto& outcome = out[share->events[k]];
            outcome = std::move(one.outcome);
            if (!outcome)
                continue;
            auto fail = [&](MegolmDecryptFailure reason) {
                outcome = std::unexpected(MegolmDecryptError{reason, outcome->session_id});
            };
            if (!one.record) {
                fail(MegolmDecryptFailure::store);
            } else if (const auto at = pending_at.find(one.record->key); at != pending_at.end()) {
                if (pending_seen[at->second] != one.seen)
                    fail(MegolmDecryptFailure::replayed);
            } else if (!stored) {
                fail(MegolmDecryptFailure::store);
            } else if (const auto& seen = (*stored)[lookup_of[k]]) {
                if (*seen != one.seen)
                    fail(MegolmDecryptFailure::replayed);
            } else {
                pending_at.emplace(one.record->key, pending.size());
                pending.push_back(std::move(*one.record));
                pending_seen.push_back(std::move(one.seen));
            }
        }
    }
    write();
    // An event stands only once its index is recorded; after a failed write none does, whichever
    // records made it.
    if (write_failed)
        for (const auto& job : jobs)
            if (out[job.index])
                out[job.index] = std::unexpected(MegolmDecryptError{
                    MegolmDecryptFailure::store, met[job.session]->info.session_id});
    co_return out;
}

} // namespace pomeli::mx
