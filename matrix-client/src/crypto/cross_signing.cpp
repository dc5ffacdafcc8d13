// Cross-signing: making and uploading the account's keys, reading identities, and trust.
#include "matrix-client/src/crypto/cross_signing.hpp"

#include "matrix-client/src/auth/session_call.hpp"
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/cross_signing_store.hpp"
#include "matrix-client/src/crypto/device_list.hpp"
#include "matrix-client/src/crypto/keys_api.hpp"
#include "matrix-client/src/crypto/olm_account.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/store/crypto_store.hpp"

#include <array>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {
namespace {

using nlohmann::json;

// Makes, uploads, imports and exports the account's cross-signing keys, and decides which
// identities and devices count as verified. Key queries go through query_user, which also takes
// the answer's identity into the crypto store, where later steps can read it back. The private
// keys sit in the same store, one per usage, and load_held gathers them. Trust questions end in
// vouched, which weighs held keys, recorded trust and signatures. A device can be signed only as
// the server lists it, which fixes the order in bootstrap and import: device keys up, query, sign,
// query again.
constexpr std::array<CrossSigningUsage, 3> usages = {
    CrossSigningUsage::master, CrossSigningUsage::self_signing, CrossSigningUsage::user_signing};

// The pointer is borrowed from the client's stores. The coroutines below use it only up to their
// next co_await and fetch it anew afterwards, because the session may have changed while they
// waited.
std::expected<CryptoStore*, Error> crypto_store(Client& client) {
    if (client.session() == nullptr || !client.stores().crypto)
        return std::unexpected(Error::make(ErrorKind::invalid_input, "no signed-in session"));
    return client.stores().crypto.get();
}

Error signature_error(std::string detail) {
    return Error::make(ErrorKind::signature, std::move(detail));
}

// An empty member means that this device lacks that private key; holding one or two of the three
// is a normal state, for example after a partial import. The index operator lets loops over usages
// reach the matching member, and returns a reference so that they can also fill it.
struct HeldKeys {
    std::optional<CrossSigningKey> master;
    std::optional<CrossSigningKey> self_signing;
    std::optional<CrossSigningKey> user_signing;

    std::optional<CrossSigningKey>& operator[](CrossSigningUsage usage) {
        switch (usage) {
        case CrossSigningUsage::master:
            return master;
        case CrossSigningUsage::self_signing:
            return self_signing;
        case CrossSigningUsage::user_signing:
            return user_signing;
        }
        // Reached only for a value that no case names; the function still has to return a
        // reference.
        return master;
    }
};

// A key that is not stored leaves its member empty and is no error. A failed load gives up the
// whole result, so callers never mistake a read failure for a missing key and generate a
// replacement.
std::expected<HeldKeys, Error> load_held(const CryptoStore& store) {
    HeldKeys held;
    for (const auto usage : usages) {
        auto key = load_private_key(store, usage);
        if (!key)
            return std::unexpected(std::move(key.error()));
        held[usage] = std::move(*key);
    }
    return held;
}

// Whether we vouch for `identity` of `user_id`, `me` being the signed-in user.
std::expected<bool, Error> vouched(const CryptoStore& store, const std::string& me,
                                   const std::string& user_id, const StoredIdentity& identity) {
    if (user_id == me) {
        auto master = load_private_key(store, CrossSigningUsage::master);
        if (!master)
            return std::unexpected(std::move(master.error()));
        // Holding the private half of the master key in question is proof enough, so the device
        // that made the identity needs no recorded trust. If the identity's master key is a
        // different one, this comparison fails and the recorded trust decides.
        if (*master && (*master)->public_key() == identity.master_key)
            return true;
        auto trusted = load_identity_trust(store, me);
        if (!trusted)
            return std::unexpected(std::move(trusted.error()));
        // Trust is recorded for one particular master key, not for the user as such. Once the
        // identity carries another master key, the old record no longer matches and the answer is
        // false.
        return *trusted == identity.master_key;
    }
    auto trusted = load_identity_trust(store, user_id);
    if (!trusted)
        return std::unexpected(std::move(trusted.error()));
    // A direct record for this user's master key settles it without needing any identity of our
    // own.
    if (*trusted == identity.master_key)
        return true;
    // Theirs is vouched for by ours: our user-signing key, under a master key we vouch for.
    auto mine = load_identity(store, me);
    if (!mine)
        return std::unexpected(std::move(mine.error()));
    // Without our own user-signing key there is nothing that could link our identity to theirs, so
    // the answer is a plain false and not an error.
    if (!*mine || !(*mine)->user_signing_key)
        return false;
    // This recursion goes one level deep at most: with user_id equal to me the call takes the
    // first branch, which never calls vouched again. Skipping it would let a user-signing key
    // count even though we do not vouch for the master key above it.
    auto mine_vouched = vouched(store, me, me, **mine);
    // Passes on either the load error or the false, whichever it was.
    if (!mine_vouched || !*mine_vouched)
        return mine_vouched;
    const auto& user_signing = *(*mine)->user_signing_key;
    // The signature is looked up on their master key object under our user id and a key id built
    // from our public key: a user-signing key "abc" is sought as "ed25519:abc".
    return signature_verifies(identity.master, me, "ed25519:" + user_signing, user_signing);
}

std::expected<UserIdentity, Error> describe(const CryptoStore& store, const std::string& me,
                                            const std::string& user_id,
                                            const StoredIdentity& identity) {
    // The two flags start as false and are worked out below. For another user private_keys_held
    // stays false, since the private keys in this store belong to the signed-in account.
    UserIdentity out{
        user_id, identity.master_key, identity.self_signing_key, identity.user_signing_key, false,
        false};
    if (user_id == me) {
        auto held = load_held(store);
        if (!held)
            return std::unexpected(std::move(held.error()));
        // Presence alone is not enough: each held key must be the private half of the one in the
        // identity. A device holding all three keys of a replaced identity therefore reports
        // false, and so does one that imported just the self-signing key.
        out.private_keys_held = held->master && held->self_signing && held->user_signing &&
                                identity.user_signing_key &&
                                held->master->public_key() == identity.master_key &&
                                held->self_signing->public_key() == identity.self_signing_key &&
                                held->user_signing->public_key() == *identity.user_signing_key;
    }
    auto verified = vouched(store, me, user_id, identity);
    if (!verified)
        return std::unexpected(std::move(verified.error()));
    out.verified = *verified;
    return out;
}

MatrixRequest query_one(const std::string& user, std::chrono::milliseconds timeout) {
    return keys_query_request({user}, timeout);
}

// {user: {key: object}}, as a signature upload takes it.
json signed_for(const std::string& user, const std::string& key, json object) {
    json out = json::object();
    out[user][key] = std::move(object);
    return out;
}

// The three public keys as the first upload carries them, the other two signed by the master.
std::expected<json, Error> identity_upload(HeldKeys& held, const std::string& me) {
    // All three members of held must be filled before the call, since they are dereferenced here
    // without a check. The master object goes in without a signature from this function, while the
    // loop below adds the master's signature to the other two, which ties them to it.
    json upload = {{"master_key", held.master->key_object(me, CrossSigningUsage::master)}};
    for (const auto& [usage, member] :
         {std::pair{CrossSigningUsage::self_signing, "self_signing_key"},
          std::pair{CrossSigningUsage::user_signing, "user_signing_key"}}) {
        auto signed_key = held.master->sign_json(held[usage]->key_object(me, usage), me);
        if (!signed_key)
            return std::unexpected(std::move(signed_key.error()));
        upload[member] = std::move(*signed_key);
    }
    return upload;
}

// The private keys given for import, each checked against the published identity.
std::expected<HeldKeys, Error> read_secrets(const CrossSigningSecrets& secrets,
                                            const StoredIdentity& published) {
    HeldKeys imported;
    const std::array<std::pair<CrossSigningUsage, const SecretBuffer*>, 3> given = {{
        {CrossSigningUsage::master, &secrets.master},
        {CrossSigningUsage::self_signing, &secrets.self_signing},
        {CrossSigningUsage::user_signing, &secrets.user_signing},
    }};
    for (const auto& [usage, text] : given) {
        // An empty text means that this key was not given, so a caller may import a subset. The
        // member stays empty and the import later leaves that usage alone.
        if (text->empty())
            continue;
        auto seed = seed_from_base64(text->view());
        if (!seed)
            return std::unexpected(std::move(seed.error()));
        auto key = CrossSigningKey::from_seed(seed->bytes());
        if (!key)
            return std::unexpected(std::move(key.error()));
        // An identity may lack a user-signing key, hence the optional. An empty value compares
        // unequal to any public key, so a user-signing secret given for such an identity is
        // refused below.
        const std::optional<std::string> wanted =
            usage == CrossSigningUsage::master         ? published.master_key
            : usage == CrossSigningUsage::self_signing ? published.self_signing_key
                                                       : published.user_signing_key;
        // The public key is derived from the seed and compared with the published one, so a secret
        // from an earlier identity, or one put in the wrong slot, fails here before anything is
        // stored.
        if (wanted != key->public_key())
            return std::unexpected(
                signature_error("a private key is not the one the account publishes"));
        imported[usage] = std::move(*key);
    }
    return imported;
}

// One key query for `user`: the answer, its identity already taken into the store.
struct QueriedUser {
    KeysQueryAnswer answer;
    IdentityAnswer identity = IdentityAnswer::none;
};

// Sends the query, parses the answer, then updates the store, and stops at the first failure. The
// raw answer is returned beside the identity result because signing needs the published JSON
// objects themselves, not just the parsed keys.
boost::asio::awaitable<std::expected<QueriedUser, Error>> query_user(Client& client,
                                                                     const std::string& user) {
    auto asking = session_call(client, query_one(user, client.request_timeout()));
    auto answer = co_await std::move(asking);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    auto read = read_keys_query_answer(*answer);
    if (!read)
        co_return std::unexpected(std::move(read.error()));
    auto store = crypto_store(client);
    // Asked for only after the wait, so a session that ended in the meantime gives an error here
    // instead of a write through a stale pointer.
    if (!store)
        co_return std::unexpected(std::move(store.error()));
    auto applied = apply_identity_answer(**store, user, *read);
    if (!applied)
        co_return std::unexpected(std::move(applied.error()));
    QueriedUser out;
    out.answer = std::move(*read);
    out.identity = *applied;
    co_return out;
}

// The published keys object of one device from a query answer, checked.
std::optional<json> published_device(const KeysQueryAnswer& answer, const std::string& user,
                                     const std::string& device_id, std::string_view ed25519) {
    const auto devices = answer.device_keys.find(user);
    if (devices == answer.device_keys.end())
        return std::nullopt;
    const auto keys = devices->second.find(device_id);
    if (keys == devices->second.end())
        return std::nullopt;
    // The listed object must parse for this user and device and carry the Ed25519 key the caller
    // expects. Otherwise our signature would vouch for whatever key the server had put under that
    // device id.
    auto device = read_device_keys(keys->second, user, device_id);
    if (!device || device->ed25519 != ed25519)
        return std::nullopt;
    json object = keys->second;
    // Matrix signatures do not cover "unsigned", which the server may fill in, so it is dropped
    // from the object that gets signed and uploaded.
    object.erase("unsigned");
    return object;
}

// This device, signed by the self-signing key, counts as verified for every other one. A device
// the answer does not list with its own key is left unsigned.
boost::asio::awaitable<std::expected<void, Error>>
sign_this_device(Client& client, const KeysQueryAnswer& answer,
                 const CrossSigningKey& self_signing) {
    auto machine = client.crypto();
    // With no crypto machine there is no device key to sign, which counts as success and not as a
    // failure.
    if (!machine)
        co_return std::expected<void, Error>{};
    const std::string me = client.session()->user_id.str();
    const std::string device_id = client.session()->device_id;
    // The expected key comes from the local machine, not from the answer, so the server's listing
    // is checked against what this device really uses.
    auto object = published_device(answer, me, device_id, machine->ed25519_key());
    if (!object)
        co_return std::expected<void, Error>{};
    auto signed_device = self_signing.sign_json(std::move(*object), me);
    if (!signed_device)
        co_return std::unexpected(std::move(signed_device.error()));
    auto signing = upload_signatures(client, signed_for(me, device_id, std::move(*signed_device)));
    co_return co_await std::move(signing);
}

// Signs this device, then reads the account's keys again so the store holds what the server now
// publishes.
boost::asio::awaitable<std::expected<void, Error>>
vouch_for_this_device(Client& client, const KeysQueryAnswer& answer,
                      const CrossSigningKey& self_signing) {
    // The answer passed in must come from a query made after this device's keys were uploaded, or
    // the device is not listed in it and goes unsigned.
    auto signing = sign_this_device(client, answer, self_signing);
    // A failed signature upload ends the work here, without the second query.
    if (auto signed_here = co_await std::move(signing); !signed_here)
        co_return signed_here;
    auto requerying = query_user(client, client.session()->user_id.str());
    auto refreshed = co_await std::move(requerying);
    if (!refreshed)
        co_return std::unexpected(std::move(refreshed.error()));
    co_return std::expected<void, Error>{};
}

} // namespace

// All three conditions are needed: a 401 without a challenge offers no authentication stage to
// complete, so it does not count.
bool needs_user_interactive_auth(const Error& error) {
    return error.kind == ErrorKind::http && error.http_status == 401 &&
           error.auth_challenge.has_value();
}

std::expected<CrossSigningStatus, Error> cross_signing_status(Client& client) {
    auto store = crypto_store(client);
    if (!store)
        return std::unexpected(std::move(store.error()));
    auto held = load_held(**store);
    if (!held)
        return std::unexpected(std::move(held.error()));
    // Reports only which private keys are stored. Whether they match the published identity is a
    // separate question, answered by private_keys_held in describe().
    return CrossSigningStatus{held->master.has_value(), held->self_signing.has_value(),
                              held->user_signing.has_value()};
}

boost::asio::awaitable<std::expected<std::optional<UserIdentity>, Error>>
query_identity(Client& client, UserId user) {
    const std::string user_id = user.str();
    auto querying = query_user(client, user_id);
    auto queried = co_await std::move(querying);
    if (!queried)
        co_return std::unexpected(std::move(queried.error()));
    // A refused identity is an error, while having none is an ordinary empty result. Callers can
    // thus tell a user without cross-signing from one whose signatures fail.
    if (queried->identity == IdentityAnswer::refused)
        co_return std::unexpected(signature_error("the identity's signatures do not hold"));
    if (queried->identity == IdentityAnswer::none)
        co_return std::nullopt;
    auto store = crypto_store(client);
    if (!store)
        co_return std::unexpected(std::move(store.error()));
    // Read back from the store rather than from the answer, so what is described is what later
    // trust checks will load.
    auto stored = load_identity(**store, user_id);
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    if (!*stored)
        co_return std::nullopt;
    auto described = describe(**store, client.session()->user_id.str(), user_id, **stored);
    if (!described)
        co_return std::unexpected(std::move(described.error()));
    co_return std::move(*described);
}

boost::asio::awaitable<std::expected<void, Error>> bootstrap_cross_signing(Client& client) {
    if (client.session() == nullptr)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "no signed-in session"));
    const std::string me = client.session()->user_id.str();
    // This device's keys go up first, so that the new identity can sign them.
    if (auto machine = client.crypto()) {
        auto uploading_keys = machine->process_outgoing();
        if (auto uploaded = co_await std::move(uploading_keys); !uploaded)
            co_return std::unexpected(std::move(uploaded.error()));
    }

    auto querying = query_user(client, me);
    auto queried = co_await std::move(querying);
    if (!queried)
        co_return std::unexpected(std::move(queried.error()));
    // Stops before any key is made, so an identity that fails its checks is not answered with a
    // new one.
    if (queried->identity == IdentityAnswer::refused)
        co_return std::unexpected(signature_error("the account's identity does not hold"));
    auto store = crypto_store(client);
    if (!store)
        co_return std::unexpected(std::move(store.error()));
    auto held = load_held(**store);
    if (!held)
        co_return std::unexpected(std::move(held.error()));
    auto published = load_identity(**store, me);
    if (!published)
        co_return std::unexpected(std::move(published.error()));

    // Going on without the matching master key would replace the published identity with a new
    // one, and trust that others recorded for the old master key would no longer apply. With
    // nothing published, any held keys may be used, and missing ones are made below.
    if (*published && (!held->master || held->master->public_key() != (*published)->master_key))
        co_return std::unexpected(Error::make(
            ErrorKind::invalid_input,
            "the account has an identity whose private keys this device does not hold"));
    // Keys held from an attempt whose upload failed are the ones to finish with: a new set
    // would leave whatever already went up without its private half.
    bool made = false;
    for (const auto usage : usages) {
        // When an identity is published, the check above guarantees that the master key is held,
        // so only the other two can be generated in that case.
        if (held.value()[usage])
            continue;
        auto key = CrossSigningKey::generate();
        if (!key)
            co_return std::unexpected(std::move(key.error()));
        held.value()[usage] = std::move(*key);
        made = true;
    }
    if (made) {
        // The keys are stored before the upload: were the upload to go first and saving then fail,
        // the account would publish an identity whose private keys nobody holds. One transaction
        // covers all three, and it is committed only after each save has succeeded.
        auto transaction = (*store)->begin_transaction();
        if (!transaction)
            co_return std::unexpected(std::move(transaction.error()));
        for (const auto usage : usages)
            if (auto saved = save_private_key(**store, usage, *held.value()[usage]); !saved)
                co_return std::unexpected(std::move(saved.error()));
        if (auto committed = transaction->commit(); !committed)
            co_return std::unexpected(std::move(committed.error()));
    }

    // The master key needs no comparison here, since a published one was already matched above. If
    // an earlier run uploaded the keys but failed while signing the device, this is true on the
    // next run, which skips the upload and goes straight to the signature.
    const bool complete = *published &&
                          (*published)->self_signing_key == held->self_signing->public_key() &&
                          (*published)->user_signing_key == held->user_signing->public_key();
    if (!complete) {
        auto upload = identity_upload(*held, me);
        if (!upload)
            co_return std::unexpected(std::move(upload.error()));
        // This is the request that may ask for user-interactive authentication; its error is
        // handed back unchanged, so needs_user_interactive_auth() can recognise it. The keys are
        // already stored by then, so calling bootstrap again uploads the same set.
        auto uploading = session_call(
            client, device_signing_upload_request(std::move(*upload), client.request_timeout()));
        auto sent = co_await std::move(uploading);
        if (!sent)
            co_return std::unexpected(std::move(sent.error()));
    }

    // The answer from before the identity upload still serves, because it was fetched after this
    // device's keys went up and only the device object is taken from it.
    auto vouching = vouch_for_this_device(client, queried->answer, *held->self_signing);
    co_return co_await std::move(vouching);
}

std::expected<std::optional<CrossSigningSecrets>, Error>
export_cross_signing_secrets(Client& client) {
    auto store = crypto_store(client);
    if (!store)
        return std::unexpected(std::move(store.error()));
    auto held = load_held(**store);
    if (!held)
        return std::unexpected(std::move(held.error()));
    // It is all three or nothing: a partial set gives an empty result, not an error.
    if (!held->master || !held->self_signing || !held->user_signing)
        return std::nullopt;
    // Each seed becomes base64 text, the form read_secrets decodes again on import. The export
    // does not compare the keys with the published identity; the import makes that check.
    return CrossSigningSecrets{seed_to_base64(held->master->seed()),
                               seed_to_base64(held->self_signing->seed()),
                               seed_to_base64(held->user_signing->seed())};
}

boost::asio::awaitable<std::expected<void, Error>>
import_cross_signing_secrets(Client& client, const CrossSigningSecrets& secrets) {
    if (client.session() == nullptr)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "no signed-in session"));
    const std::string me = client.session()->user_id.str();
    // A device that has just signed in may not have put its keys up yet, and only keys the
    // server lists can be signed below.
    if (auto machine = client.crypto()) {
        auto uploading_keys = machine->process_outgoing();
        if (auto uploaded = co_await std::move(uploading_keys); !uploaded)
            co_return std::unexpected(std::move(uploaded.error()));
    }
    auto querying = query_user(client, me);
    auto queried = co_await std::move(querying);
    if (!queried)
        co_return std::unexpected(std::move(queried.error()));
    // Both a missing and a refused identity end here, since the secrets can be checked only
    // against an identity that was accepted into the store.
    if (queried->identity != IdentityAnswer::stored)
        co_return std::unexpected(signature_error("the account has no identity to match"));
    auto store = crypto_store(client);
    if (!store)
        co_return std::unexpected(std::move(store.error()));
    auto published = load_identity(**store, me);
    if (!published)
        co_return std::unexpected(std::move(published.error()));
    if (!*published)
        co_return std::unexpected(signature_error("the account has no identity to match"));

    // Every given secret is checked before the transaction opens, so one wrong key out of three
    // leaves the stored keys untouched.
    auto imported = read_secrets(secrets, **published);
    if (!imported)
        co_return std::unexpected(std::move(imported.error()));
    auto transaction = (*store)->begin_transaction();
    if (!transaction)
        co_return std::unexpected(std::move(transaction.error()));
    // Only the usages that were given are written. Importing just the self-signing key makes no
    // change to a master key stored earlier.
    for (const auto usage : usages)
        if (imported.value()[usage])
            if (auto saved = save_private_key(**store, usage, *imported.value()[usage]); !saved)
                co_return std::unexpected(std::move(saved.error()));
    if (auto committed = transaction->commit(); !committed)
        co_return committed;
    // A device that recovered the identity's keys vouches for itself, as the device that made
    // them did: the user's other devices then count it as verified.
    if (!imported->self_signing)
        co_return std::expected<void, Error>{};
    // Runs after the commit, so a network failure while signing returns an error but leaves the
    // imported keys in the store.
    auto vouching = vouch_for_this_device(client, queried->answer, *imported->self_signing);
    co_return co_await std::move(vouching);
}

// Works from the store alone and sends no query. An empty result stands both for a user with no
// stored identity and for an identity we do not vouch for; an error means that reading failed.
std::expected<std::optional<std::string>, Error>
vouched_master_key(const CryptoStore& store, const std::string& me, const std::string& user_id) {
    auto identity = load_identity(store, user_id);
    if (!identity)
        return std::unexpected(std::move(identity.error()));
    if (!*identity)
        return std::nullopt;
    auto verified = vouched(store, me, user_id, **identity);
    if (!verified)
        return std::unexpected(std::move(verified.error()));
    if (!*verified)
        return std::nullopt;
    return (*identity)->master_key;
}

// Needs two links: the stored identity must list the device as signed, and we must vouch for that
// identity. It reads the store without a query, so a signature made elsewhere shows up only after
// the next key query for that user.
std::expected<bool, Error> device_cross_signed(Client& client, const DeviceKeys& device) {
    auto store = crypto_store(client);
    if (!store)
        return std::unexpected(std::move(store.error()));
    auto identity = load_identity(**store, device.user_id);
    if (!identity)
        return std::unexpected(std::move(identity.error()));
    if (!*identity)
        return false;
    // The device id alone does not decide it. If the identity signed device "A" with key k1 and
    // the caller passes "A" with key k2, the answer is false.
    const auto signed_device = (*identity)->signed_devices.find(device.device_id);
    if (signed_device == (*identity)->signed_devices.end() ||
        signed_device->second != device.ed25519)
        return false;
    // A valid device signature under an identity we do not vouch for still yields false here.
    return vouched(**store, client.session()->user_id.str(), device.user_id, **identity);
}

boost::asio::awaitable<std::expected<void, Error>> sign_own_device(Client& client,
                                                                   DeviceKeys device) {
    auto store = crypto_store(client);
    if (!store)
        co_return std::unexpected(std::move(store.error()));
    const std::string me = client.session()->user_id.str();
    if (device.user_id != me)
        co_return std::unexpected(
            Error::make(ErrorKind::invalid_input, "only our own devices are self-signed"));
    auto self_signing = load_private_key(**store, CrossSigningUsage::self_signing);
    if (!self_signing)
        co_return std::unexpected(std::move(self_signing.error()));
    // A device without the self-signing key cannot sign others. That is reported as success, so a
    // caller cannot conclude from it that a signature was uploaded.
    if (!*self_signing)
        co_return std::expected<void, Error>{};
    auto querying = query_user(client, me);
    auto queried = co_await std::move(querying);
    if (!queried)
        co_return std::unexpected(std::move(queried.error()));
    // The caller passes the device keys it means to sign, and the fresh answer must list the same
    // Ed25519 key; a mismatch is an error here, unlike in sign_this_device.
    auto object = published_device(queried->answer, me, device.device_id, device.ed25519);
    if (!object)
        co_return std::unexpected(signature_error("the device does not publish those keys"));
    auto signed_device = (*self_signing)->sign_json(std::move(*object), me);
    if (!signed_device)
        co_return std::unexpected(std::move(signed_device.error()));
    auto signing =
        upload_signatures(client, signed_for(me, device.device_id, std::move(*signed_device)));
    auto uploaded = co_await std::move(signing);
    if (!uploaded)
        co_return uploaded;
    // The upload does not touch the store. This second query brings the new signature in, which
    // device_cross_signed() depends on.
    auto requerying = query_user(client, me);
    auto refreshed = co_await std::move(requerying);
    if (!refreshed)
        co_return std::unexpected(std::move(refreshed.error()));
    co_return std::expected<void, Error>{};
}

boost::asio::awaitable<std::expected<void, Error>> verify_identity(Client& client, UserId user,
                                                                   std::string master_key) {
    auto store = crypto_store(client);
    if (!store)
        co_return std::unexpected(std::move(store.error()));
    const std::string user_id = user.str();
    // The trust is recorded before any network step, so the decision stands on this device even if
    // the signature below cannot be made or sent. It is tied to the master key passed in, so it
    // has no effect on an identity with a different one.
    if (auto saved = save_identity_trust(**store, user_id, master_key); !saved)
        co_return saved;
    const std::string me = client.session()->user_id.str();
    if (user_id == me)
        co_return std::expected<void, Error>{};
    auto user_signing = load_private_key(**store, CrossSigningUsage::user_signing);
    if (!user_signing)
        co_return std::unexpected(std::move(user_signing.error()));
    // Without the user-signing key the trust stays local to this device, as no signature can be
    // published for the user's other devices to see.
    if (!*user_signing)
        co_return std::expected<void, Error>{};
    auto querying = query_user(client, user_id);
    auto queried = co_await std::move(querying);
    if (!queried)
        co_return std::unexpected(std::move(queried.error()));
    const auto master = queried->answer.master_keys.find(user_id);
    // The master key is read from the fresh answer and compared with the one that was verified.
    // Signing whatever is published now would vouch for a key that was swapped in after the
    // verification.
    if (master == queried->answer.master_keys.end() ||
        read_cross_signing_key(master->second, user_id, CrossSigningUsage::master) != master_key)
        co_return std::unexpected(signature_error("the user does not publish the key verified"));
    json object = master->second;
    object.erase("unsigned");
    auto signed_master = (*user_signing)->sign_json(std::move(object), me);
    if (!signed_master)
        co_return std::unexpected(std::move(signed_master.error()));
    // The object is filed under the other user's id, with the master public key where a device
    // signature would have the device id.
    auto signing =
        upload_signatures(client, signed_for(user_id, master_key, std::move(*signed_master)));
    co_return co_await std::move(signing);
}

boost::asio::awaitable<std::expected<void, Error>> upload_signatures(Client& client,
                                                                     json signed_objects) {
    auto sending = session_call(
        client, signatures_upload_request(std::move(signed_objects), client.request_timeout()));
    auto answer = co_await std::move(sending);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    // The server can accept the request as a whole and still turn down single signatures, listing
    // them under "failures". An absent or empty object there means that none was refused.
    const auto failures = answer->find("failures");
    if (failures != answer->end() && failures->is_object() && !failures->empty())
        co_return std::unexpected(signature_error("the server refused a signature"));
    co_return std::expected<void, Error>{};
}

} // namespace pomeli::mx
