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
#include <optional>
#include <thread>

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

// The encrypted content's session and ciphertext; the deprecated sender key and device ID are
// never read, since anyone may write them.
std::expected<std::pair<std::string, std::string>, MegolmDecryptError>
parse_encrypted(const json& event) {
    const auto type = string_at(event, "type");
    if (!type || *type != "m.room.encrypted")
        return std::unexpected(MegolmDecryptError{MegolmDecryptFailure::not_encrypted, {}});
    const auto* content = json_member(event, "content");
    if (!content || !content->is_object())
        return std::unexpected(MegolmDecryptError{MegolmDecryptFailure::malformed, {}});
    const auto algorithm = string_at(*content, "algorithm");
    if (!algorithm)
        return std::unexpected(MegolmDecryptError{MegolmDecryptFailure::malformed, {}});
    if (*algorithm != megolm_algorithm)
        return std::unexpected(MegolmDecryptError{MegolmDecryptFailure::unsupported_algorithm, {}});
    auto session_id = string_at(*content, "session_id");
    auto ciphertext = string_at(*content, "ciphertext");
    if (!session_id || session_id->empty() || !ciphertext || !string_at(event, "sender") ||
        !string_at(event, "event_id"))
        return std::unexpected(
            MegolmDecryptError{MegolmDecryptFailure::malformed, session_id.value_or("")});
    return std::pair{std::move(*session_id), std::move(*ciphertext)};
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
MegolmDecryptor::Outcome open_event(std::string_view room_id, const json& event,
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

    DecryptedRoomEvent out;
    out.event = event;
    out.event["type"] = *type;
    content->erase("m.relates_to");
    if (const auto* clear = json_member(event["content"], "m.relates_to"))
        (*content)["m.relates_to"] = *clear;
    out.event["content"] = std::move(*content);
    out.session_id = session.session_id;
    out.message_index = opened->message_index;
    out.sender_key = session.sender_key;
    out.claimed_ed25519 = session.claimed_ed25519;
    out.imported_key = session.imported;
    return out;
}

} // namespace

MegolmDecryptor::Outcome MegolmDecryptor::check(std::string_view room_id, Outcome opened,
                                                PendingIndices* pending) {
    if (!opened)
        return opened;
    auto fail = [&](MegolmDecryptFailure reason) {
        return std::unexpected(MegolmDecryptError{reason, opened->session_id});
    };
    const auto& event = opened->event;
    const auto sender = event.at("sender").get<std::string>();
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

    const auto* ts = json_member(event, "origin_server_ts");
    const ReplayEntry seen_now{event.at("event_id").get<std::string>(),
                               ts && ts->is_number_integer() ? ts->get<std::int64_t>() : 0};
    const auto key = std::pair{opened->session_id, opened->message_index};
    if (pending)
        if (auto found = pending->find(key); found != pending->end()) {
            if (found->second != seen_now)
                return fail(MegolmDecryptFailure::replayed);
            return opened;
        }
    auto seen = store_.get_replay(room_id, opened->session_id, opened->message_index);
    if (!seen)
        return fail(MegolmDecryptFailure::store);
    if (*seen && **seen != seen_now)
        return fail(MegolmDecryptFailure::replayed);
    if (!*seen && pending)
        pending->emplace(key, seen_now);
    else if (!*seen)
        if (auto put =
                store_.put_replay(room_id, opened->session_id, opened->message_index, seen_now);
            !put)
            return fail(MegolmDecryptFailure::store);
    return opened;
}

MegolmDecryptor::Outcome MegolmDecryptor::decrypt(std::string_view room_id, const json& event,
                                                  StoreTransaction* transaction) {
    auto parsed = parse_encrypted(event);
    if (!parsed)
        return std::unexpected(parsed.error());
    auto found = session(room_id, parsed->first);
    if (!found)
        return std::unexpected(found.error());
    auto opened =
        open_event(room_id, event, (*found)->info, (*found)->session.decrypt(parsed->second));
    WriteScope scope;
    scope.begin_or_join(store_.store(), transaction);
    auto out = check(room_id, std::move(opened));
    if (out && !scope.commit())
        return std::unexpected(MegolmDecryptError{MegolmDecryptFailure::store, parsed->first});
    return out;
}

asio::awaitable<std::vector<MegolmDecryptor::Outcome>>
MegolmDecryptor::decrypt_many(std::string room_id, std::vector<json> events,
                              asio::any_io_executor pool, StoreTransaction* transaction) {
    // Shared with the pool jobs, which may outlive a caller that gave up.
    const auto shared_events = std::make_shared<const std::vector<json>>(std::move(events));
    const auto& all = *shared_events;
    std::vector<Outcome> out(all.size());
    struct Job {
        std::size_t index;
        std::shared_ptr<Session> session;
        std::string ciphertext;
    };
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto parsed = parse_encrypted(all[i]);
        if (!parsed) {
            out[i] = std::unexpected(parsed.error());
            continue;
        }
        auto found = session(room_id, parsed->first);
        if (!found) {
            out[i] = std::unexpected(found.error());
            continue;
        }
        jobs.push_back({i, std::move(*found), std::move(parsed->second)});
    }

    // Runs of consecutive events, so the checks can start on the first run while the pool still
    // decrypts later ones, and still go in timeline order: of two events with one index, the
    // earlier is the one that stands. A handful of events is not worth a thread hop.
    constexpr std::size_t least_per_share = 32;
    constexpr std::size_t most_shares = 64;
    const std::size_t shares =
        jobs.empty() ? 0 : std::clamp<std::size_t>(jobs.size() / least_per_share, 1, most_shares);
    struct Share {
        std::vector<Job> work;
        std::map<std::string, InboundGroupSession, std::less<>> sessions;
        std::vector<Outcome> opened;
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
    for (std::size_t s = 0; s < shares; ++s) {
        auto share = std::make_shared<Share>();
        const auto begin = jobs.size() * s / shares;
        const auto end = jobs.size() * (s + 1) / shares;
        for (std::size_t j = begin; j < end; ++j) {
            const auto& id = jobs[j].session->info.session_id;
            if (!share->sessions.contains(id)) {
                // Each thread its own copy of a session: libolm keeps its last error inside it.
                auto copy = jobs[j].session->session.clone();
                if (!copy)
                    co_return std::vector<Outcome>(
                        all.size(),
                        std::unexpected(MegolmDecryptError{MegolmDecryptFailure::store, id}));
                share->sessions.emplace(id, std::move(*copy));
            }
            share->work.push_back(jobs[j]);
        }
        progress->shares.push_back(share);
    }
    for (const auto& share : progress->shares)
        asio::post(pool, [caller, progress, share, shared_events, room_id] {
            share->opened.reserve(share->work.size());
            for (const auto& job : share->work)
                share->opened.push_back(
                    open_event(room_id, (*shared_events)[job.index], job.session->info,
                               share->sessions.find(job.session->info.session_id)
                                   ->second.decrypt(job.ciphertext)));
            asio::post(caller, [progress, share] {
                share->done = true;
                progress->woken.cancel();
            });
        });

    // Nothing is written while the pool works: a transaction held across a wait would lock out
    // every other writer of the crypto store (the sync among them) meanwhile.
    PendingIndices pending;
    for (const auto& share : progress->shares) {
        while (!share->done) {
            // Woken by any share that ended, or by the caller's cancellation.
            boost::system::error_code ignored;
            co_await progress->woken.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            if (!share->done && (co_await asio::this_coro::cancellation_state).cancelled() !=
                                    asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
            progress->woken.expires_at(asio::steady_timer::time_point::max());
        }
        for (std::size_t k = 0; k < share->work.size(); ++k)
            out[share->work[k].index] = check(room_id, std::move(share->opened[k]), &pending);
    }
    if (pending.empty())
        co_return out;
    WriteScope scope;
    scope.begin_or_join(store_.store(), transaction);
    bool written = true;
    for (const auto& [key, entry] : pending)
        written = written && store_.put_replay(room_id, key.first, key.second, entry).has_value();
    if (!written || !scope.commit())
        for (const auto& job : jobs)
            if (out[job.index])
                out[job.index] = std::unexpected(
                    MegolmDecryptError{MegolmDecryptFailure::store, job.session->info.session_id});
    co_return out;
}

} // namespace pomeli::mx
