// The crypto machine's network half: key uploads and top-ups, device list queries, key claims
// and encrypted to-device sends, and the dummy events that get wedged sessions going again.
// State read from the store is never held across a request: a sync answer stored meanwhile may
// have changed it.
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/blocking.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/crypto/keys_api.hpp"
#include "matrix-client/src/crypto/olm_machine_impl.hpp"

#include "matrix-client/src/crypto/cross_signing_store.hpp"
#include "matrix-client/src/store/crypto_store.hpp"

#include <algorithm>
#include <cstdio>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {
namespace {

using nlohmann::json;

Error closed_error() {
    return Error::make(ErrorKind::invalid_input, "the crypto machine was closed");
}

std::expected<std::string, Error> transaction_id() {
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

bool has_sessions(const CryptoStore& store, const std::string& curve25519,
                  const SecretBuffer& pickle_key) {
    auto sessions = load_olm_sessions(store, curve25519, pickle_key);
    return sessions && !sessions->sessions.empty();
}

// A new outbound session from a claimed key, or nothing when the key was not signed by its
// device: a key the device did not sign could be the server's own, which would put it in the
// middle of the session.
std::optional<OlmSessionKeys> make_outbound_session(const OlmAccountKeys& account,
                                                    const OlmMachineImpl::NewSession& one) {
    const auto& device = one.device;
    const auto* key_text = json_member(one.claimed->key, "key");
    if (key_text == nullptr || !key_text->is_string() ||
        !signature_verifies(one.claimed->key, device.user_id, "ed25519:" + device.device_id,
                            device.ed25519))
        return std::nullopt;
    auto session = OlmSessionKeys::outbound(account, device.curve25519,
                                            key_text->get_ref<const std::string&>());
    if (!session)
        return std::nullopt;
    return std::move(*session);
}

// Side by side on the blocking pool: about as many as it has threads, a few more so that an
// uneven split does not leave one thread with the tail.
constexpr std::size_t session_jobs = 8;

} // namespace

boost::asio::awaitable<std::expected<json, Error>> OlmMachineImpl::call(MatrixRequest request) {
    auto client = client_.lock();
    if (closed_ || !client)
        co_return std::unexpected(closed_error());
    auto http = client->http_client();
    const auto* session = client->session();
    if (!http || session == nullptr)
        co_return std::unexpected(closed_error());
    // Our own copy: a logout while the request is out must not pull it away.
    const auto token = SecretBuffer::copy_of(session->access_token.bytes());
    const Url homeserver = client->homeserver();
    auto answer = co_await matrix_call(*http, homeserver, &token, std::move(request));
    if (closed_)
        co_return std::unexpected(closed_error());
    co_return answer;
}

boost::asio::awaitable<std::expected<void, Error>>
OlmMachineImpl::update_device_lists(std::vector<std::string> user_ids) {
    auto crypto = store();
    if (!crypto)
        co_return std::unexpected(std::move(crypto.error()));
    if (auto tracked = lists_.track(**crypto, user_ids); !tracked)
        co_return tracked;
    std::set<std::string> wanted;
    for (const auto& user : lists_.outdated_users())
        if (user_ids.empty() || std::ranges::find(user_ids, user) != user_ids.end())
            wanted.insert(user);
    if (wanted.empty())
        co_return std::expected<void, Error>{};
    std::map<std::string, std::uint64_t> generations;
    for (const auto& user : wanted)
        generations[user] = lists_.generation(user);

    auto answer = co_await call(keys_query_request(wanted, request_timeout()));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    auto query = read_keys_query_answer(*answer);
    if (!query)
        co_return std::unexpected(std::move(query.error()));

    crypto = store();
    if (!crypto)
        co_return std::unexpected(std::move(crypto.error()));
    auto transaction = (*crypto)->begin_transaction();
    if (!transaction)
        co_return std::unexpected(std::move(transaction.error()));
    transaction->on_end([this, alive = std::weak_ptr<const bool>(alive_)](bool committed) {
        if (!committed && !alive.expired())
            reload();
    });
    // A user the server gave no answer for (its server unreachable) stays outdated.
    for (const auto& [user, devices] : query->device_keys) {
        if (!wanted.contains(user))
            continue;
        auto applied = lists_.apply_query(**crypto, user, devices, generations[user]);
        if (!applied)
            co_return std::unexpected(std::move(applied.error()));
        // The same answer says who signed which device: a refused identity keeps the old one.
        if (auto identity = apply_identity_answer(**crypto, user, *query); !identity)
            co_return std::unexpected(std::move(identity.error()));
    }
    auto committed = transaction->commit();
    if (committed)
        for (const auto& [user, devices] : query->device_keys)
            if (wanted.contains(user))
                ++answers_[user];
    co_return committed;
}

std::shared_ptr<std::vector<OlmMachineImpl::NewSession>> OlmMachineImpl::claimed_sessions_to_make(
    const std::vector<DeviceKeys>& devices,
    const std::map<std::string, std::set<std::string>>& to_claim,
    const ClaimedKeys& claimed) const {
    auto made = std::make_shared<std::vector<NewSession>>(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& device = devices[i];
        auto wanted = to_claim.find(device.user_id);
        if (wanted == to_claim.end() || !wanted->second.contains(device.device_id))
            continue;
        auto user = claimed.find(device.user_id);
        if (user == claimed.end())
            continue;
        auto key = user->second.find(device.device_id);
        if (key == user->second.end())
            continue;
        (*made)[i].device = device;
        (*made)[i].claimed = key->second;
    }
    return made;
}

boost::asio::awaitable<
    std::expected<std::shared_ptr<std::vector<OlmMachineImpl::NewSession>>, Error>>
OlmMachineImpl::make_sessions(const std::vector<DeviceKeys>& devices,
                              const std::map<std::string, std::set<std::string>>& to_claim,
                              const ClaimedKeys& claimed) {
    auto made = claimed_sessions_to_make(devices, to_claim, claimed);
    std::vector<std::size_t> wanted;
    for (std::size_t i = 0; i < made->size(); ++i)
        if ((*made)[i].claimed)
            wanted.push_back(i);
    if (wanted.empty())
        co_return made;
    auto client = client_.lock();
    if (closed_ || !client)
        co_return std::unexpected(closed_error());
    // Each job works on its own copy of the account: a rollback may replace ours meanwhile, and
    // libolm's objects are not to be shared between threads.
    auto pickle = account_.pickle(pickle_key_);
    if (!pickle)
        co_return std::unexpected(std::move(pickle.error()));
    auto account = std::make_shared<const SecretBuffer>(std::move(*pickle));
    auto key = std::make_shared<const SecretBuffer>(SecretBuffer::copy_of(pickle_key_.bytes()));

    const std::size_t chunk =
        std::max<std::size_t>(1, (wanted.size() + session_jobs - 1) / session_jobs);
    std::vector<std::function<void()>> jobs;
    for (std::size_t first = 0; first < wanted.size(); first += chunk) {
        std::vector<std::size_t> mine(
            wanted.begin() + static_cast<std::ptrdiff_t>(first),
            wanted.begin() + static_cast<std::ptrdiff_t>(std::min(first + chunk, wanted.size())));
        jobs.emplace_back([made, account, key, mine = std::move(mine)] {
            auto own = OlmAccountKeys::unpickle(account->view(), *key);
            if (!own)
                return;
            for (auto i : mine)
                (*made)[i].session = make_outbound_session(*own, (*made)[i]);
        });
    }
    try {
        co_await run_blocking_all(client->blocking_executor(), std::move(jobs));
    } catch (const boost::system::system_error&) {
        co_return std::unexpected(Error::make(ErrorKind::cancelled, "cancelled"));
    }
    if (closed_)
        co_return std::unexpected(closed_error());
    co_return made;
}

boost::asio::awaitable<std::expected<ToDeviceReport, Error>>
OlmMachineImpl::send_encrypted(std::string type, json content, std::vector<DeviceKeys> devices,
                               bool new_sessions) {
    ToDeviceReport report;
    auto crypto = store();
    if (!crypto)
        co_return std::unexpected(std::move(crypto.error()));
    // Never to ourselves: we could not decrypt it, and the session would be one with ourselves.
    std::erase_if(devices, [&](const DeviceKeys& d) {
        return d.user_id == user_id_ && d.device_id == device_id_;
    });

    // Devices we know no session with get one from a claimed key.
    std::map<std::string, std::set<std::string>> to_claim;
    for (const auto& device : devices)
        if (new_sessions || !has_sessions(**crypto, device.curve25519, pickle_key_))
            to_claim[device.user_id].insert(device.device_id);
    std::map<std::string, std::map<std::string, ClaimedKey>> claimed;
    bool claim_failed = false;
    if (!to_claim.empty()) {
        auto answer = co_await call(keys_claim_request(to_claim, request_timeout()));
        auto read =
            answer ? read_keys_claim_answer(*answer)
                   : std::expected<std::map<std::string, std::map<std::string, ClaimedKey>>, Error>(
                         std::unexpected(answer.error()));
        if (read)
            claimed = std::move(*read);
        else
            claim_failed = true;
    }

    auto made = co_await make_sessions(devices, to_claim, claimed);
    if (!made)
        co_return std::unexpected(std::move(made.error()));

    crypto = store();
    if (!crypto)
        co_return std::unexpected(std::move(crypto.error()));
    CryptoStore& store = **crypto;
    auto transaction = store.begin_transaction();
    if (!transaction)
        co_return std::unexpected(std::move(transaction.error()));
    const auto now = now_ms();
    json messages = json::object();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& device = devices[i];
        auto unreached = [&](UnreachedReason reason) {
            report.unreached.push_back({device.user_id, device.device_id, reason});
        };
        auto sessions = load_olm_sessions(store, device.curve25519, pickle_key_);
        if (!sessions)
            co_return std::unexpected(std::move(sessions.error()));
        if (to_claim[device.user_id].contains(device.device_id)) {
            auto& one = (**made)[i];
            if (!one.claimed) {
                unreached(claim_failed ? UnreachedReason::claim_failed
                                       : UnreachedReason::no_one_time_key);
                continue;
            }
            if (!one.session) {
                unreached(UnreachedReason::bad_one_time_key);
                continue;
            }
            sessions->sessions.push_back(OlmSessionEntry{std::move(*one.session), now, now});
            if (new_sessions)
                sessions->last_unwedged_ms = now;
        }
        auto* entry = sessions->preferred();
        if (entry == nullptr) {
            unreached(UnreachedReason::no_one_time_key);
            continue;
        }
        json payload = {
            {"type", type},
            {"content", content},
            {"sender", user_id_},
            {"sender_device", device_id_},
            {"recipient", device.user_id},
            {"recipient_keys", {{"ed25519", device.ed25519}}},
            {"keys", {{"ed25519", account_.ed25519_key()}}},
        };
        auto plaintext = payload.dump();
        auto ciphertext = entry->session.encrypt(plaintext);
        secure_zero(plaintext);
        if (!ciphertext) {
            unreached(UnreachedReason::encryption_failed);
            continue;
        }
        entry->last_used_ms = now;
        if (auto saved = save_olm_sessions(store, device.curve25519, *sessions, pickle_key_);
            !saved)
            co_return std::unexpected(std::move(saved.error()));
        messages[device.user_id][device.device_id] = {
            {"algorithm", olm_algorithm},
            {"sender_key", account_.curve25519_key()},
            {"ciphertext",
             {{device.curve25519, {{"type", ciphertext->type}, {"body", ciphertext->body}}}}},
        };
        report.sent.push_back(device);
    }
    // The ratchets move on disk before anything leaves: a message key is never used twice, even
    // when the send fails and is made again.
    if (auto committed = transaction->commit(); !committed)
        co_return std::unexpected(std::move(committed.error()));
    if (report.sent.empty())
        co_return report;

    auto id = transaction_id();
    if (!id)
        co_return std::unexpected(std::move(id.error()));
    auto sent = co_await call(
        send_to_device_request("m.room.encrypted", *id, std::move(messages), request_timeout()));
    if (!sent)
        co_return std::unexpected(std::move(sent.error()));
    co_return report;
}

boost::asio::awaitable<std::expected<void, Error>> OlmMachineImpl::send_clear(std::string type,
                                                                              std::string user_id,
                                                                              std::string device_id,
                                                                              json content) {
    auto id = transaction_id();
    if (!id)
        co_return std::unexpected(std::move(id.error()));
    json messages = json::object();
    messages[user_id][device_id] = std::move(content);
    auto sent =
        co_await call(send_to_device_request(type, *id, std::move(messages), request_timeout()));
    if (!sent)
        co_return std::unexpected(std::move(sent.error()));
    co_return std::expected<void, Error>{};
}

boost::asio::awaitable<std::expected<void, Error>> OlmMachineImpl::process_outgoing() {
    // One run at a time: two would generate and upload the same keys twice.
    if (outgoing_running_)
        co_return std::expected<void, Error>{};
    outgoing_running_ = true;
    const std::shared_ptr<void> done(nullptr, [this](void*) { outgoing_running_ = false; });
    std::expected<void, Error> outcome;

    // Keys: the device's own once, one-time keys up to half of what the account holds, and a
    // fallback key whenever the server has none unused left.
    {
        auto crypto = store();
        if (!crypto)
            co_return std::unexpected(std::move(crypto.error()));
        auto pending = account_.unpublished_one_time_keys(user_id_, device_id_);
        if (!pending)
            co_return std::unexpected(std::move(pending.error()));
        const std::uint64_t target = account_.max_one_time_keys() / 2;
        const auto on_server = device_keys_uploaded_ ? one_time_key_count_ : std::uint64_t{0};
        const std::uint64_t have = on_server ? *on_server + pending->size() : target;
        const bool need_fallback =
            fallback_key_unused_ == false || (!device_keys_uploaded_ && !fallback_key_unused_);
        if (have < target)
            if (auto made = account_.generate_one_time_keys(target - have); !made)
                co_return made;
        if (need_fallback)
            if (auto made = account_.generate_fallback_key(); !made)
                co_return made;
        auto one_time = account_.unpublished_one_time_keys(user_id_, device_id_);
        auto fallback = account_.unpublished_fallback_key(user_id_, device_id_);
        if (!one_time || !fallback)
            co_return std::unexpected(!one_time ? one_time.error() : fallback.error());
        std::optional<json> device_keys;
        if (!device_keys_uploaded_) {
            auto keys = account_.device_keys(user_id_, device_id_);
            if (!keys)
                co_return std::unexpected(std::move(keys.error()));
            device_keys = std::move(*keys);
        }
        if (device_keys || !one_time->empty() || !fallback->empty()) {
            // The private halves are on disk before the public ones are published: a key the
            // server hands out must never be one we have lost.
            if (auto saved = save_account(**crypto); !saved)
                co_return saved;
            auto answer = co_await call(
                keys_upload_request(device_keys, *one_time, *fallback, request_timeout()));
            if (!answer)
                co_return std::unexpected(std::move(answer.error()));
            auto counts = read_keys_upload_answer(*answer);
            if (!counts)
                co_return std::unexpected(std::move(counts.error()));
            crypto = store();
            if (!crypto)
                co_return std::unexpected(std::move(crypto.error()));
            account_.mark_keys_as_published();
            device_keys_uploaded_ = true;
            auto count = counts->find(std::string(signed_curve25519));
            one_time_key_count_ = count == counts->end() ? 0 : count->second;
            if (!fallback->empty())
                fallback_key_unused_ = true;
            if (auto saved = save_account(**crypto); !saved)
                co_return saved;
        }
    }

    // Arguments named, here and below: GCC 12 cannot keep the array behind a braced list in a
    // coroutine frame.
    std::vector<std::string> everyone;
    if (auto updated = co_await update_device_lists(std::move(everyone)); !updated)
        outcome = std::move(updated);

    // New sessions for the devices whose messages stopped decrypting.
    auto wedged = std::exchange(wedged_, {});
    for (const auto& owed : wedged) {
        const auto& [user, curve25519] = owed;
        auto devices = devices_of(user);
        if (devices && !lists_.is_tracked(user)) {
            // A sender we never tracked: its keys are needed to reach it at all.
            std::vector<std::string> sender(1, user);
            if (auto updated = co_await update_device_lists(std::move(sender)); !updated)
                outcome = std::move(updated);
            devices = devices_of(user);
        }
        if (!devices)
            co_return std::unexpected(std::move(devices.error()));
        auto device = std::ranges::find(*devices, curve25519, &DeviceKeys::curve25519);
        if (device == devices->end())
            continue;
        std::string dummy_type = "m.dummy";
        std::vector<DeviceKeys> target(1, *device);
        auto sent =
            co_await send_encrypted(std::move(dummy_type), json::object(), std::move(target), true);
        if (!sent || !sent->unreached.empty()) {
            wedged_.emplace(user, curve25519);
            if (!sent)
                outcome = std::unexpected(std::move(sent.error()));
        }
    }
    co_return outcome;
}

} // namespace pomeli::mx
