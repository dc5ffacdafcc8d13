/*
 * Builds a real client on scratch stores and feeds it sync answers and Olm messages without a
 * network. The constructor prepares the stores, lets the client restore a session from them, and
 * keeps the identity keys that a peer's message is addressed to. Answers go in through
 * take_answer, and the work they queue on the io_context waits until settle runs it. The peer's
 * account is shared by the clients of one process, while the one-time key and the Olm session
 * belong to a single client.
 */
#include "testing/fuzz/fuzz_client.hpp"

#include "matrix-client/src/auth/matrix_session.hpp"
#include "matrix-client/src/crypto/device_list.hpp"
#include "matrix-client/src/crypto/olm_account.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/store/event_cache_store.hpp"
#include "matrix-client/src/store/state_store.hpp"
#include "matrix-client/src/store/store_set.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "matrix-client/src/timeline/event_cache.hpp"
#include "testing/fuzz/fuzz_support.hpp"
#include "testing/run_awaitable.hpp"

namespace pomeli::fuzz {

const mx::OlmAccountKeys& peer_account() {
    static const auto account = [] {
        auto made = mx::OlmAccountKeys::create();
        FUZZ_CHECK(made.has_value());
        return std::move(*made);
    }();
    return account;
}

// Taken from the shared account, so the keys a client stores for the peer are those of the account
// that later encrypts to it.
const nlohmann::json& peer_device_keys() {
    static const auto keys = [] {
        auto published = peer_account().device_keys(peer_user, peer_device);
        FUZZ_CHECK(published.has_value());
        return *published;
    }();
    return keys;
}

namespace {

// The device's account as the crypto machine keeps it, put there before the machine opens, so
// that the peer can start a session from a one-time key it knows. The one-time key's public part.
std::string store_account_with_one_time_key(mx::CryptoStore& store, mx::OlmAccountKeys& account) {
    FUZZ_CHECK(account.generate_one_time_keys(1).has_value());
    const auto keys = account.unpublished_one_time_keys(fuzz_user, fuzz_device);
    FUZZ_CHECK(keys && keys->size() == 1);
    // Read before the key is marked as published, because after that the account no longer lists
    // it among the unpublished ones.
    std::string one_time_key = keys->begin()->at("key");
    account.mark_keys_as_published();
    const auto pickle_key = store.pickle_key();
    FUZZ_CHECK(pickle_key.has_value());
    // Pickled after the marking, so the account that the client loads already counts the key as
    // published.
    const auto pickle = account.pickle(*pickle_key);
    FUZZ_CHECK(pickle.has_value());
    const nlohmann::json record = {{"user_id", fuzz_user},
                                   {"device_id", fuzz_device},
                                   {"pickle", pickle->view()},
                                   {"uploaded", true}};
    const auto text = record.dump();
    FUZZ_CHECK(
        store.put("olm.account", {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})
            .has_value());
    return one_time_key;
}

} // namespace

FuzzClient::FuzzClient(bool knows_peer) {
    auto http = mx::HttpClientBuilder().build();
    FUZZ_CHECK(http.has_value());
    mx::ClientBuilder builder;
    // A port nothing listens on: a request that went out by mistake fails at once.
    builder.homeserver(*mx::parse_url("https://127.0.0.1:9/"))
        .http_client(*http)
        .sqlite_stores(dir_.path(), mx::SecretBuffer::copy_of(std::string_view("fuzz store")))
        .blocking_executor(pool_.get_executor());
    auto built = testing::run_awaitable(io_, builder.build());
    FUZZ_CHECK(built.has_value());
    client_ = *built;
    if (knows_peer) {
        auto& store = *client_->stores().crypto;
        auto lists = mx::DeviceLists::load(store);
        FUZZ_CHECK(lists.has_value());
        const std::string user(peer_user);
        FUZZ_CHECK(lists->track(store, {user}).has_value());
        // The generation is asked for after track(), so it is the one the list has once the peer
        // is being tracked.
        const auto applied = lists->apply_query(
            store, user, {{std::string(peer_device), peer_device_keys()}}, lists->generation(user));
        FUZZ_CHECK(applied && applied->empty());
        auto account = mx::OlmAccountKeys::create();
        FUZZ_CHECK(account.has_value());
        one_time_key_ = store_account_with_one_time_key(store, *account);
    }
    mx::MatrixSession session{*mx::UserId::parse(fuzz_user),
                              std::string(fuzz_device),
                              mx::SecretBuffer::copy_of(std::string_view("fuzz token")),
                              {}};
    FUZZ_CHECK(client_->restore_session(std::move(session)).has_value());
    FUZZ_CHECK(client_->subscribe_event_cache().has_value());
    // The crypto machine is there only once the session is restored, so the keys cannot be read
    // any earlier.
    curve25519_ = client_->crypto()->curve25519_key();
    ed25519_ = client_->crypto()->ed25519_key();
}

// A client made without `knows_peer` has no one-time key, and the first check aborts the run.
nlohmann::json FuzzClient::olm_event_from_peer(std::string_view plaintext) {
    FUZZ_CHECK(!one_time_key_.empty());
    // A one-time key can start only one session, so the session is made for the first message and
    // kept. Two calls give two ciphertexts of the same session, the second from a later ratchet
    // step.
    if (!peer_session_) {
        auto made = mx::OlmSessionKeys::outbound(peer_account(), curve25519_, one_time_key_);
        FUZZ_CHECK(made.has_value());
        peer_session_.emplace(std::move(*made));
    }
    const auto sealed = peer_session_->encrypt(plaintext);
    FUZZ_CHECK(sealed.has_value());
    // An Olm event maps each recipient's Curve25519 key to its own ciphertext; here this client is
    // the only recipient.
    return {{"type", "m.room.encrypted"},
            {"sender", peer_user},
            {"content",
             {{"algorithm", mx::olm_algorithm},
              {"sender_key", peer_account().curve25519_key()},
              {"ciphertext", {{curve25519_, {{"type", sealed->type}, {"body", sealed->body}}}}}}}};
}

// Handlers left over from the shutdown run while the client still exists, and the pool's thread is
// joined before any member goes. Members are then destroyed in reverse order, so the client's
// pointer is released before the executors and the scratch directory.
FuzzClient::~FuzzClient() {
    client_->shut_down();
    settle();
    pool_.join();
}

// The state transaction is opened first and committed last, so the room state is not committed
// unless the crypto and event cache steps succeeded. The reverse does not hold: when a later step
// fails, what the crypto store committed stays.
bool FuzzClient::take_answer(const mx::SlidingSyncResponse& answer) {
    auto& stores = client_->stores();
    auto rooms = client_->rooms();
    auto transaction = stores.state->begin_transaction();
    if (!transaction)
        return false;
    // members_arrived compares the answer with the rooms as they were, so this has to run before
    // rooms->apply changes them.
    if (auto crypto = client_->crypto()) {
        auto crypto_transaction = stores.crypto->begin_transaction();
        if (!crypto_transaction ||
            !crypto->receive_sync(answer.extensions, mx::members_arrived(*rooms, answer),
                                  *crypto_transaction) ||
            !crypto_transaction->commit())
            return false;
    }
    // An answer with nothing for the event cache opens no transaction there.
    if (auto cache = client_->event_cache(); cache && mx::EventCache::stores_from(answer)) {
        auto cache_transaction = stores.event_cache->begin_transaction();
        if (!cache_transaction || !cache->apply_sync(*cache_transaction, answer) ||
            !cache_transaction->commit())
            return false;
    }
    if (!rooms->apply(*stores.state, *transaction, answer))
        return false;
    return transaction->commit().has_value();
}

// An io_context that ran out of work counts as stopped, and poll() would return at once without
// the restart. It runs only handlers that are ready and does not wait for timers or for work still
// in the pool.
void FuzzClient::settle() {
    io_.restart();
    io_.poll();
}

} // namespace pomeli::fuzz
