// The crypto machine: opening the account, and what a sync answer brings (to-device events, key
// counts, device list changes), taken inside the answer's transaction.
#include "matrix-client/src/crypto/olm_machine.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/json_limits.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/crypto/olm_machine_impl.hpp"
#include "matrix-client/src/crypto/olm_payload.hpp"
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/sync/sliding_sync_response.hpp"

#include <algorithm>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {
namespace {

using nlohmann::json;

// Keeps one device's Olm account, device lists and sessions in step with the crypto store.
// OlmMachine::open loads or creates the account and builds the OlmMachineImpl that the public
// methods forward to. A sync answer goes through receive_sync: key counts and list changes first,
// then the to-device events, which are decrypted, checked and handed to the handler for their
// type. Writes made there belong to the caller's transaction, and reload puts the account and
// lists in memory back when it rolls back. Once closed_ is set or the client is gone, store()
// fails and so do the calls that need it.
constexpr std::string_view account_key = "olm.account";

Error closed_error() {
    return Error::make(ErrorKind::invalid_input, "the crypto machine was closed");
}

// Null both for a missing member and for one that is not a string, so callers test once. The
// pointer reaches into `object` and holds only while that is alive and unchanged.
const std::string* string_member(const json& object, std::string_view key) {
    const auto* value = json_member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The upload flag is kept in the same record as the account, so the two come back together after a
// restart or a rollback.
struct StoredAccount {
    OlmAccountKeys account;
    bool device_keys_uploaded = false;
};

// The stored account of this user's device; nothing when there is none, or only one of another
// device (a sign-in that made a new device cannot use it).
std::expected<std::optional<StoredAccount>, Error> load_account(const CryptoStore& store,
                                                                const std::string& user_id,
                                                                const std::string& device_id,
                                                                const SecretBuffer& pickle_key) {
    auto value = store.get(account_key);
    if (!value)
        return std::unexpected(std::move(value.error()));
    // No record is an answer, not an error: open makes a new account on it. A failed read must
    // stay an error, or open would write a new identity over the stored one.
    if (!*value)
        return std::nullopt;
    auto record = parse_json_limited((*value)->view());
    if (!record || !record->is_object())
        return std::unexpected(Error::make(ErrorKind::store_damaged, "unreadable account record"));
    // These pointers reach into `record`, so it must not change before unpickle has read the
    // pickle.
    const auto* user = string_member(*record, "user_id");
    const auto* device = string_member(*record, "device_id");
    const auto* pickle = string_member(*record, "pickle");
    const auto* uploaded = json_member(*record, "uploaded");
    if (user == nullptr || device == nullptr || pickle == nullptr || uploaded == nullptr ||
        !uploaded->is_boolean())
        return std::unexpected(Error::make(ErrorKind::store_damaged, "unreadable account record"));
    // Compared before unpickling, so another device's pickle is not opened at all. The new account
    // that open then makes is saved under the same key and replaces this record.
    if (*user != user_id || *device != device_id)
        return std::nullopt;
    auto account = OlmAccountKeys::unpickle(*pickle, pickle_key);
    // Wiped before the result is looked at, so a failed unpickle clears the text too. `pickle`
    // points at this very string and is of no use afterwards.
    secure_zero((*record)["pickle"].get_ref<std::string&>());
    if (!account)
        return std::unexpected(std::move(account.error()));
    return StoredAccount{std::move(*account), uploaded->get<bool>()};
}

} // namespace

// Wall-clock time since the Unix epoch rather than a steady clock: the session times taken from it
// must still compare after a restart.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Stops at the first failure, in the order pickle key, account, device lists, and builds the
// machine only when all three are there. A new account is saved before the machine is returned, so
// no caller sees identity keys that the store does not hold.
std::expected<std::shared_ptr<OlmMachine>, Error> OlmMachine::open(std::shared_ptr<Client> client) {
    if (!client || client->session() == nullptr || !client->stores().crypto)
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "the client has no session or was shut down"));
    const auto& session = *client->session();
    const std::string user_id = session.user_id.str();
    const std::string device_id = session.device_id;
    CryptoStore& store = *client->stores().crypto;
    auto pickle_key = store.pickle_key();
    if (!pickle_key)
        return std::unexpected(std::move(pickle_key.error()));
    auto stored = load_account(store, user_id, device_id, *pickle_key);
    if (!stored)
        return std::unexpected(std::move(stored.error()));
    auto lists = DeviceLists::load(store);
    if (!lists)
        return std::unexpected(std::move(lists.error()));

    // Has to be read before the emplace below: once `stored` is filled, a new account and a loaded
    // one look the same.
    const bool made = !*stored;
    if (made) {
        auto account = OlmAccountKeys::create();
        if (!account)
            return std::unexpected(std::move(account.error()));
        stored->emplace(StoredAccount{std::move(*account), false});
    }
    auto impl = std::make_unique<OlmMachineImpl>(
        client, user_id, device_id, std::move((*stored)->account), (*stored)->device_keys_uploaded,
        std::move(*lists), std::move(*pickle_key));
    if (made)
        if (auto saved = impl->save_account(store); !saved)
            return std::unexpected(std::move(saved.error()));
    // Our own other devices are read like anyone's: room keys go to them too.
    if (auto tracked = impl->lists_.track(store, {user_id}); !tracked)
        return std::unexpected(std::move(tracked.error()));
    // Shared ownership is a requirement: the coroutine methods call shared_from_this, which throws
    // when no shared_ptr owns the machine.
    return std::make_shared<OlmMachine>(std::move(impl));
}

OlmMachine::OlmMachine(std::unique_ptr<OlmMachineImpl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where OlmMachineImpl is a complete type, as unique_ptr needs to delete it.
OlmMachine::~OlmMachine() = default;

const std::string& OlmMachine::user_id() const {
    return impl_->user_id_;
}
const std::string& OlmMachine::device_id() const {
    return impl_->device_id_;
}
const std::string& OlmMachine::curve25519_key() const {
    return impl_->account_.curve25519_key();
}
const std::string& OlmMachine::ed25519_key() const {
    return impl_->account_.ed25519_key();
}

std::expected<nlohmann::json, Error> OlmMachine::sign_json(nlohmann::json object) const {
    return impl_->account_.sign_json(std::move(object), impl_->user_id_, impl_->device_id_);
}

std::expected<std::vector<DeviceKeys>, Error>
OlmMachine::devices_of(const std::string& user_id) const {
    return impl_->devices_of(user_id);
}

// A user without an entry counts as 0, and looking one up adds no entry.
std::uint64_t OlmMachine::device_list_answers(const std::string& user_id) const {
    const auto found = impl_->answers_.find(user_id);
    return found == impl_->answers_.end() ? 0 : found->second;
}

std::expected<std::optional<DeviceKeys>, Error>
OlmMachine::departed_device(const std::string& user_id, std::string_view curve25519) const {
    auto crypto = impl_->store();
    if (!crypto)
        return std::unexpected(std::move(crypto.error()));
    return impl_->lists_.departed_device(**crypto, user_id, curve25519);
}

// Each call keeps the machine alive until it ends: the client may drop it meanwhile.
boost::asio::awaitable<std::expected<void, Error>>
OlmMachine::update_device_lists(std::vector<std::string> user_ids) {
    const auto self = shared_from_this();
    co_return co_await impl_->update_device_lists(std::move(user_ids));
}

boost::asio::awaitable<std::expected<void, Error>>
OlmMachine::refresh_device_lists(std::vector<std::string> user_ids) {
    const auto self = shared_from_this();
    auto crypto = impl_->store();
    if (!crypto)
        co_return std::unexpected(std::move(crypto.error()));
    // The mark is made before the update starts, and when it fails no update is tried. `user_ids`
    // is only read here; it is moved away in the last call.
    if (auto marked = impl_->lists_.mark_changed(**crypto, user_ids); !marked)
        co_return marked;
    co_return co_await impl_->update_device_lists(std::move(user_ids));
}

boost::asio::awaitable<std::expected<ToDeviceReport, Error>>
OlmMachine::send_encrypted(std::string type, nlohmann::json content,
                           std::vector<DeviceKeys> devices) {
    const auto self = shared_from_this();
    co_return co_await impl_->send_encrypted(std::move(type), std::move(content),
                                             std::move(devices), false);
}

// One handler per type: registering a type again replaces the earlier handler. It runs only for
// events that were decrypted and passed check_olm_payload, and is looked up by the type inside the
// payload.
void OlmMachine::on_to_device(std::string type, ToDeviceHandler handler) {
    impl_->handlers_[std::move(type)] = std::move(handler);
}

// Kept apart from handlers_ because these events arrive unencrypted, so the handler must check the
// sender by its own protocol. A handler registered for "m.room.encrypted" is never called, since
// that type takes the decryption path.
void OlmMachine::on_clear_to_device(std::string type, ClearToDeviceHandler handler) {
    impl_->clear_handlers_[std::move(type)] = std::move(handler);
}

boost::asio::awaitable<std::expected<void, Error>> OlmMachine::send_clear(std::string type,
                                                                          std::string user_id,
                                                                          std::string device_id,
                                                                          nlohmann::json content) {
    const auto self = shared_from_this();
    co_return co_await impl_->send_clear(std::move(type), std::move(user_id), std::move(device_id),
                                         std::move(content));
}

std::expected<void, Error> OlmMachine::receive_sync(const SlidingExtensions& extensions,
                                                    const std::vector<std::string>& members_arrived,
                                                    StoreTransaction& transaction) {
    return impl_->receive_sync(extensions, members_arrived, transaction);
}

boost::asio::awaitable<std::expected<void, Error>> OlmMachine::process_outgoing() {
    const auto self = shared_from_this();
    co_return co_await impl_->process_outgoing();
}

// Sets a flag and frees nothing. From then on store() returns an error and reload does nothing,
// while accessors such as user_id() keep working for whoever still holds the machine.
void OlmMachine::close() {
    impl_->closed_ = true;
}

// The client is held weakly, so the machine does not keep it alive. The pointer carries no
// ownership, and the lock taken here ends on return: it is good only while someone else holds the
// client and its crypto store.
std::expected<CryptoStore*, Error> OlmMachineImpl::store() const {
    auto client = client_.lock();
    if (closed_ || !client || !client->stores().crypto)
        return std::unexpected(closed_error());
    return client->stores().crypto.get();
}

// With the client gone the answer is 10 seconds (10000 ms), so the caller gets a duration either
// way.
std::chrono::milliseconds OlmMachineImpl::request_timeout() const {
    auto client = client_.lock();
    return client ? client->request_timeout() : std::chrono::milliseconds(10000);
}

// Writes the record load_account reads: the same key and the same four members, so a change to one
// needs the other changed too. A change to account_, such as a used one-time key, does not survive
// a restart unless this runs after it.
std::expected<void, Error> OlmMachineImpl::save_account(CryptoStore& store) {
    auto pickle = account_.pickle(pickle_key_);
    if (!pickle)
        return std::unexpected(std::move(pickle.error()));
    json record = {{"user_id", user_id_},
                   {"device_id", device_id_},
                   {"pickle", pickle->view()},
                   {"uploaded", device_keys_uploaded_}};
    auto text = record.dump();
    // The pickle now stands in `record` and in `text`. The first copy can be wiped at once; the
    // second has to wait until the put, which gets a view of it, has returned.
    secure_zero(record["pickle"].get_ref<std::string&>());
    auto put =
        store.put(account_key, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    secure_zero(text);
    return put;
}

// Puts the stored state back in memory after a rollback. Account and lists are read separately,
// and one that cannot be read keeps its value in memory, as there is no caller to give an error
// to.
void OlmMachineImpl::reload() {
    auto crypto = store();
    if (!crypto)
        return;
    if (auto stored = load_account(**crypto, user_id_, device_id_, pickle_key_);
        stored && *stored) {
        // The move makes the old handle clear its libolm memory before it takes over the new
        // account.
        account_ = std::move((*stored)->account);
        device_keys_uploaded_ = (*stored)->device_keys_uploaded;
    }
    if (auto lists = DeviceLists::load(**crypto))
        lists_ = std::move(*lists);
}

std::expected<std::vector<DeviceKeys>, Error>
OlmMachineImpl::devices_of(const std::string& user_id) {
    auto crypto = store();
    if (!crypto)
        return std::unexpected(std::move(crypto.error()));
    auto devices = lists_.devices_of(**crypto, user_id);
    // This device is left out of its own user's list: with devices A, B and C and this machine
    // running as B, the result is A and C. The user is compared too, because device ids are unique
    // only within one user.
    if (devices && user_id == user_id_)
        std::erase_if(*devices, [&](const DeviceKeys& d) { return d.device_id == device_id_; });
    return devices;
}

std::expected<void, Error>
OlmMachineImpl::receive_sync(const SlidingExtensions& extensions,
                             const std::vector<std::string>& members_arrived,
                             StoreTransaction& transaction) {
    auto crypto = store();
    if (!crypto)
        return std::unexpected(std::move(crypto.error()));
    CryptoStore& store = **crypto;
    // Tested before anything is changed: writes outside this transaction would stay behind when it
    // rolls back.
    if (!store.is_written_by(transaction))
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "not a transaction of the crypto store"));
    // A rollback takes back the account's used one-time keys and the lists' changes.
    transaction.on_end([this, alive = std::weak_ptr<const bool>(alive_)](bool committed) {
        // After a commit memory already matches the store, so only a rollback reloads. The weak
        // copy of alive_ expires with this object, so a transaction that ends later does not call
        // into a destroyed machine. The callback is set before the first change, which also covers
        // an error return halfway.
        if (!committed && !alive.expired())
            reload();
    });

    if (extensions.e2ee) {
        const auto& e2ee = *extensions.e2ee;
        // A count left out is unchanged, not zero: topping up on it would push out keys the
        // server still hands out.
        if (auto count = e2ee.one_time_keys_count.find(std::string(signed_curve25519));
            count != e2ee.one_time_keys_count.end())
            one_time_key_count_ = count->second;
        // Left out, the flag keeps its value. A list that is present decides it: one naming
        // signed_curve25519 sets true, and an empty one sets false, meaning that the fallback key
        // has been used.
        if (e2ee.unused_fallback_key_types)
            fallback_key_unused_ =
                std::ranges::find(*e2ee.unused_fallback_key_types, signed_curve25519) !=
                e2ee.unused_fallback_key_types->end();
        if (e2ee.device_lists) {
            // Changes are marked before departures, so for a user named in both lists the
            // departure is applied last.
            if (auto changed = lists_.mark_changed(store, e2ee.device_lists->changed); !changed)
                return changed;
            // We never stop tracking ourselves, whatever a server says.
            std::vector<std::string> left = e2ee.device_lists->left;
            std::erase(left, user_id_);
            if (auto gone = lists_.mark_left(store, left); !gone)
                return gone;
        }
    }
    // Outside the e2ee block, so arrivals count even when the answer lacks that extension. It
    // follows mark_left so that for a user who is in both, the arrival is applied last.
    if (auto changed = lists_.mark_changed(store, members_arrived); !changed)
        return changed;
    // Events come last because decrypted ones look up their sender's devices in the lists updated
    // above. An error ends the loop and goes to the caller; an event that is merely dropped
    // returns success and does not hold up those after it.
    if (extensions.to_device)
        for (const auto& event : extensions.to_device->events)
            if (auto taken = receive_to_device(store, event, transaction); !taken)
                return taken;
    return {};
}

std::expected<void, Error> OlmMachineImpl::receive_to_device(CryptoStore& store, const json& event,
                                                             StoreTransaction& transaction) {
    // Only what came over Olm is believed, but for the few types whose protocol checks its
    // sender by itself: a room key in the clear could be from anyone.
    const auto* type = string_member(event, "type");
    const auto* sender = string_member(event, "sender");
    const auto* content = json_member(event, "content");
    // Success here means the event is dropped. Errors are left to the store side and the handlers,
    // so one malformed event does not fail the whole answer.
    if (type == nullptr || sender == nullptr || content == nullptr || !content->is_object())
        return {};
    if (*type != "m.room.encrypted") {
        auto handler = clear_handlers_.find(*type);
        if (handler == clear_handlers_.end())
            return {};
        // The handler gets the same store and transaction, so what it writes is committed or
        // rolled back with the rest of the answer.
        return handler->second(ClearToDevice{*type, *content, *sender}, store, transaction);
    }
    const auto* algorithm = string_member(*content, "algorithm");
    const auto* sender_key = string_member(*content, "sender_key");
    const auto* ciphertexts = json_member(*content, "ciphertext");
    if (algorithm == nullptr || *algorithm != olm_algorithm || sender_key == nullptr ||
        ciphertexts == nullptr)
        return {};
    // One event can carry ciphertexts for several devices, keyed by the receiver's Curve25519 key.
    // No entry under ours means that it was not encrypted for this device.
    const auto* mine = json_member(*ciphertexts, account_.curve25519_key());
    if (mine == nullptr)
        return {};
    const auto* body = string_member(*mine, "body");
    const auto* message_type = json_member(*mine, "type");
    // A missing type and one that json_unsigned cannot read both end up empty here, so the single
    // test below drops either.
    const auto type_number = message_type != nullptr ? json_unsigned(*message_type) : std::nullopt;
    // Malformed, not undecryptable: no reason to replace a session over it.
    if (body == nullptr || !type_number ||
        (*type_number != olm_pre_key_message && *type_number != olm_normal_message))
        return {};

    auto plain = decrypt_olm(store, *sender, *sender_key, OlmCiphertext{*type_number, *body});
    if (!plain)
        return std::unexpected(std::move(plain.error()));
    // Empty means that no session could decrypt it. decrypt_olm has by then noted the sender for a
    // new session if one is due, so nothing is left to do for this event.
    if (!*plain)
        return {};

    // Asks lists_ directly, since the machine's own devices_of would leave this device out.
    auto devices = lists_.devices_of(store, *sender);
    if (!devices)
        return std::unexpected(std::move(devices.error()));
    // The event names its sender by Curve25519 key, not by device id, so that is what is matched.
    // An unknown device is no error yet: the context then holds null. The pointer reaches into
    // `devices`, which must outlive the context.
    const auto device = std::ranges::find(*devices, *sender_key, &DeviceKeys::curve25519);
    const PayloadContext context{*sender, *sender_key, user_id_, account_.ed25519_key(),
                                 device == devices->end() ? nullptr : &*device};
    // Decryption shows only that the message came through a session with `sender_key`. This check
    // compares the payload with the sender and with our own user and key. A payload that fails is
    // dropped, but the session's progress stays saved, as its message key is spent.
    auto decrypted = check_olm_payload((**plain).view(), context);
    if (!decrypted)
        return {};
    auto handler = handlers_.find(decrypted->type);
    if (handler == handlers_.end())
        return {};
    return handler->second(*decrypted, store, transaction);
}

// Tries the sessions held for `sender_key` first, and makes a new inbound one only for a pre-key
// message. An empty optional means that nothing decrypted it; an error means that sessions or
// account could not be loaded or saved.
std::expected<std::optional<SecretBuffer>, Error>
OlmMachineImpl::decrypt_olm(CryptoStore& store, const std::string& sender,
                            const std::string& sender_key, const OlmCiphertext& message) {
    auto sessions = load_olm_sessions(store, sender_key, pickle_key_);
    if (!sessions)
        return std::unexpected(std::move(sessions.error()));
    const auto now = now_ms();
    // Captures by reference, so it writes the sessions as they are when it is called, including
    // entries changed or added since loading.
    auto save = [&]() { return save_olm_sessions(store, sender_key, *sessions, pickle_key_); };

    // Newest activity first: the session a message most likely belongs to.
    std::vector<OlmSessionEntry*> order;
    // The pointers reach into `sessions`, so nothing may be added there while they are in use; the
    // push_back below comes after the loop. Sorting pointers leaves the stored order alone.
    for (auto& entry : sessions->sessions)
        order.push_back(&entry);
    // Stable, so equal times keep their stored order: with sessions last used at 100, 300 and 300,
    // the second is tried first, then the third, then the first.
    std::ranges::stable_sort(order, std::ranges::greater{}, &OlmSessionEntry::last_used_ms);

    for (auto* entry : order) {
        // A pre-key message belongs to exactly one session; trying it on others would only
        // fail, and a normal message decrypts only on its own session.
        if (message.type == olm_pre_key_message &&
            !entry->session.matches_inbound(sender_key, message.body))
            continue;
        auto plain = entry->session.decrypt(message);
        // A pre-key message got this far only on the session it matched, so a failure ends the
        // search. A normal message does not name its session, so a failure only means trying the
        // next.
        if (!plain) {
            if (message.type == olm_pre_key_message)
                break;
            continue;
        }
        // Decrypting has moved the ratchet on, so the session is saved before the plaintext is
        // handed out. The new time also puts it ahead of the others for the next message.
        entry->last_used_ms = now;
        if (auto saved = save(); !saved)
            return std::unexpected(std::move(saved.error()));
        return std::optional<SecretBuffer>(std::move(*plain));
    }

    if (message.type == olm_pre_key_message) {
        // A failure here is not returned: a message made for a key we no longer hold is treated
        // like any other that cannot be decrypted.
        auto session = OlmSessionKeys::inbound(account_, sender_key, message.body);
        if (session) {
            auto plain = session->decrypt(message);
            // The one-time key is given up only after the message has decrypted, so a session that
            // cannot read its own first message uses up no key.
            if (plain) {
                // Fails only for a session made with the fallback key, which stays until the
                // next one replaces it.
                static_cast<void>(session->remove_one_time_key_from(account_));
                // Saved after the removal, so the stored pickle no longer holds the used key.
                // Account and session are two writes that must stand or fall together, which the
                // caller's transaction sees to; on a rollback reload brings the key back.
                if (auto saved = save_account(store); !saved)
                    return std::unexpected(std::move(saved.error()));
                sessions->sessions.push_back(OlmSessionEntry{std::move(*session), now, now});
                if (auto saved = save(); !saved)
                    return std::unexpected(std::move(saved.error()));
                return std::optional<SecretBuffer>(std::move(*plain));
            }
        }
    }

    // Nothing we hold decrypts it: the sender's session with us is wedged. A new session of our
    // making, announced with a dummy event, lets the sender reach us again. The time of that is
    // stored with the new session itself, so a crash before it is made leaves it still owed.
    if (now - sessions->last_unwedged_ms >=
        std::chrono::duration_cast<std::chrono::milliseconds>(unwedge_interval).count())
        wedged_.emplace(sender, sender_key);
    // Empty rather than an error, so the sync answer goes on. Nothing is sent from here: the pair
    // is only noted in wedged_, and not even that while the last new session is more recent than
    // unwedge_interval.
    return std::optional<SecretBuffer>();
}

} // namespace pomeli::mx
