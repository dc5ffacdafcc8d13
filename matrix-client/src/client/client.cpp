// The client: builder checks, the session's life from login or restore to logout, and the requests
// that need it.
#include "matrix-client/src/client/client.hpp"

#include "matrix-client/src/auth/logout.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/crypto/megolm_machine.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/crypto/verification_machine.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/send/encrypted_send.hpp"
#include "matrix-client/src/send/send_queue.hpp"
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/store/state_store.hpp"
#include "matrix-client/src/timeline/event_cache.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {
namespace {

// Builds a client from checked settings and opened stores, then carries its session through login,
// restore and logout, opening and closing the crypto machines to match. A request that needs the
// session takes a copy of the token, holds a shared reference to the client, waits, and then tests
// shut_down_ again, because other calls can change the members during the wait. Session, stores
// and machines are shared by these calls without a lock, so they rely on running on one
// io_context. The Olm machine is opened first and closed last, as the other two are built over it.
Error shut_down_error() {
    return Error::make(ErrorKind::invalid_input, "the client was shut down");
}

// Before any login there is no user ID, so the rooms load with an empty one; login_password and
// restore_session hand the real one over later.
std::expected<std::shared_ptr<RoomStore>, Error>
load_rooms(const StateStore& state, const std::optional<MatrixSession>& session) {
    return RoomStore::load(state, session ? session->user_id.str() : std::string());
}

} // namespace

ClientBuilder& ClientBuilder::homeserver(Url url) {
    homeserver_ = std::move(url);
    return *this;
}

ClientBuilder& ClientBuilder::http_client(std::shared_ptr<HttpClient> http) {
    http_ = std::move(http);
    return *this;
}

ClientBuilder& ClientBuilder::request_timeout(std::chrono::milliseconds timeout) {
    timeout_ = timeout;
    return *this;
}

ClientBuilder& ClientBuilder::sqlite_stores(std::filesystem::path dir,
                                            const SecretBuffer& passphrase) {
    store_dir_ = std::move(dir);
    // The builder holds its own copy, so the caller may wipe the passphrase once this returns.
    // Folder and passphrase are set together here, which is why build tests them as one setting.
    passphrase_ = SecretBuffer::copy_of(passphrase.bytes());
    return *this;
}

ClientBuilder& ClientBuilder::store_key(StoreKey key) {
    store_key_ = std::move(key);
    return *this;
}

ClientBuilder& ClientBuilder::blocking_executor(boost::asio::any_io_executor pool) {
    blocking_ = std::move(pool);
    return *this;
}

// Reports the first setting that fails its check, then opens the stores, loads the session and
// rooms, and opens the crypto machines if there is a session. A failure at any step returns its
// error and no client. The awaitable starts when it is awaited, so the builder must live until
// then.
boost::asio::awaitable<std::expected<std::shared_ptr<Client>, Error>> ClientBuilder::build() {
    auto missing = [](std::string_view what) {
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "client builder: " + std::string(what)));
    };
    if (!homeserver_)
        co_return missing("no homeserver");
    // API paths are joined onto the homeserver URL's path, which must therefore be a folder.
    if (homeserver_->scheme != "https" || homeserver_->path.empty() ||
        !homeserver_->path.back().empty())
        co_return missing("the homeserver is not https with a path ending in \"/\"");
    if (!http_)
        co_return missing("no HTTP client");
    if (timeout_ <= std::chrono::milliseconds::zero())
        co_return missing("the request time-out is not positive");
    if (!store_dir_ || !passphrase_)
        co_return missing("no stores");
    if (!blocking_)
        co_return missing("no blocking executor");

    // Taken before the first suspension, so the builder need not outlive the build.
    Url homeserver = *homeserver_;
    auto http = http_;
    const auto timeout = timeout_;
    const auto dir = *store_dir_;
    const auto secret = SecretBuffer::copy_of(passphrase_->bytes());
    const auto blocking = *blocking_;
    auto key = std::move(store_key_);
    // A moved-from optional still counts as holding a value. The reset makes it truly empty, so a
    // second build on this builder passes no key instead of a used-up one.
    store_key_.reset();

    auto stores = co_await open_store_set(dir, secret, blocking, std::move(key));
    if (!stores)
        co_return std::unexpected(std::move(stores.error()));
    // Having no stored session is not an error: the result then holds an empty optional, and the
    // client starts signed out.
    auto stored = stores->state->load_session();
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    // Loaded now, so a program lists the rooms it knows before its first sync answers.
    auto rooms = load_rooms(*stores->state, *stored);
    if (!rooms)
        co_return std::unexpected(std::move(rooms.error()));
    // The stores, the session and the rooms are moved away here, so whatever reads them through
    // these locals, as load_rooms does, has to come before.
    auto client = std::make_shared<Client>(Client::Made{}, std::move(homeserver), std::move(http),
                                           timeout, std::move(*stores), std::move(*stored),
                                           std::move(*rooms), blocking);
    // Set before open_crypto, which hands the executor to the verification machine. The machines
    // are opened here and not in the constructor because shared_from_this works only once a
    // shared_ptr owns the client.
    client->executor_ = co_await boost::asio::this_coro::executor;
    if (client->session_)
        if (auto crypto = client->open_crypto(); !crypto)
            co_return std::unexpected(std::move(crypto.error()));
    co_return client;
}

Client::Client(Made, Url homeserver, std::shared_ptr<HttpClient> http,
               std::chrono::milliseconds timeout, StoreSet stores,
               std::optional<MatrixSession> session, std::shared_ptr<RoomStore> rooms,
               boost::asio::any_io_executor blocking)
    : homeserver_(std::move(homeserver)), http_(std::move(http)), timeout_(timeout),
      blocking_(std::move(blocking)), stores_(std::move(stores)), session_(std::move(session)),
      rooms_(std::move(rooms)) {}

// Defined here, where MegolmMachine is a complete type; the header just declares it, and the
// unique_ptr to it could not be destroyed there.
Client::~Client() = default;

const Url& Client::homeserver() const {
    return homeserver_;
}

std::chrono::milliseconds Client::request_timeout() const {
    return timeout_;
}

const boost::asio::any_io_executor& Client::blocking_executor() const {
    return blocking_;
}

StoreSet& Client::stores() {
    return stores_;
}

// After a shut-down this gives null although http_ itself is kept, so requests already out still
// have their transport.
std::shared_ptr<HttpClient> Client::http_client() const {
    return shut_down_ ? nullptr : http_;
}

// The answer holds only until the next suspension. That is why callers test shut_down_ again after
// a co_await.
std::expected<void, Error> Client::usable() const {
    if (shut_down_)
        return std::unexpected(shut_down_error());
    return {};
}

boost::asio::awaitable<std::expected<LoginFlows, Error>> Client::login_flows() {
    if (auto ok = usable(); !ok)
        co_return std::unexpected(std::move(ok.error()));
    // The coroutine has just a raw this, so the shared reference keeps the client alive if its
    // last outside holder lets go during the wait.
    const auto self = shared_from_this();
    auto flows = co_await request_login_flows(*http_, homeserver_, timeout_);
    if (shut_down_)
        co_return std::unexpected(shut_down_error());
    co_return flows;
}

// User, password and display name are held by reference or view, so the caller must keep them
// alive until the call ends.
boost::asio::awaitable<std::expected<void, Error>>
Client::login_password(const UserId& user, const SecretBuffer& password,
                       std::string_view initial_device_display_name) {
    if (auto ok = usable(); !ok)
        co_return std::unexpected(std::move(ok.error()));
    if (session_ || logging_in_)
        co_return std::unexpected(
            Error::make(ErrorKind::invalid_input, "the client already has a session"));
    const auto self = shared_from_this();
    // Nothing suspends between the test above and this line, so two logins cannot both pass the
    // test.
    logging_in_ = true;
    auto session = co_await login_with_password(*http_, homeserver_, timeout_, user, password,
                                                initial_device_display_name);
    // Cleared before the result is looked at, so a failed login can be tried again.
    logging_in_ = false;
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    // The device now exists on the server; a client shut down meanwhile cannot keep it, and the
    // caller, told so, has no session to log out. It ends with the token wiped here.
    if (shut_down_)
        co_return std::unexpected(shut_down_error());
    // Taken into memory before it is saved, the opposite order to restore_session: the server has
    // already made the device, and logout needs the token held here. If saving fails, the return
    // also skips open_crypto.
    session_ = std::move(*session);
    rooms_->set_own_user_id(session_->user_id.str());
    if (auto saved = stores_.state->save_session(*session_); !saved)
        co_return saved;
    co_return open_crypto();
}

std::expected<void, Error> Client::restore_session(MatrixSession session) {
    if (auto ok = usable(); !ok)
        return ok;
    if (session.device_id.empty() || session.access_token.empty())
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "a session needs a device ID and a token"));
    // Saved before anything in memory changes, so a store failure leaves the old session and its
    // machines in place. An error from open_crypto further down is different: by then the new
    // session is both held and saved.
    if (auto saved = stores_.state->save_session(session); !saved)
        return saved;
    session_ = std::move(session);
    rooms_->set_own_user_id(session_->user_id.str());
    return open_crypto();
}

// Expects session_ to be set already. Restoring device A with a new token while A's machine is
// open changes nothing here; restoring device B, or A under another user ID, closes the old set
// and opens a new one. On an error no machine is left open.
std::expected<void, Error> Client::open_crypto() {
    // The same device keeps its machine, and with it the handlers registered on it.
    if (crypto_ && session_ && crypto_->user_id() == session_->user_id.str() &&
        crypto_->device_id() == session_->device_id)
        return {};
    close_crypto();
    auto crypto = OlmMachine::open(shared_from_this());
    if (!crypto)
        return std::unexpected(std::move(crypto.error()));
    crypto_ = std::move(*crypto);
    auto megolm = MegolmMachine::open(*stores_.crypto, crypto_);
    if (!megolm) {
        // The Olm machine is already stored in crypto_ at this point, so it has to be taken down
        // again.
        close_crypto();
        return std::unexpected(std::move(megolm.error()));
    }
    megolm_ = std::move(*megolm);
    verification_ = VerificationMachine::open(shared_from_this(), crypto_, executor_);
    // Covers a cache that was subscribed before the session came; subscribe_event_cache covers the
    // other order.
    if (event_cache_)
        event_cache_->set_decryption_hook(megolm_->decryption_hook(), executor_);
    return {};
}

// Each step tests its own pointer, so this may run with nothing open or with a half-opened set.
// The hook comes from megolm_ and is taken off the cache before megolm_ is destroyed. Verification
// and Olm machines are closed explicitly because callers may still share them, and a reset alone
// would leave those running.
void Client::close_crypto() {
    if (event_cache_ && megolm_)
        event_cache_->set_decryption_hook(nullptr, executor_);
    megolm_.reset();
    if (verification_)
        verification_->close();
    verification_.reset();
    if (crypto_)
        crypto_->close();
    crypto_.reset();
}

std::shared_ptr<OlmMachine> Client::crypto() const {
    return crypto_;
}

// The client keeps ownership. The pointer dangles once close_crypto runs, at logout, shut-down or
// a change of device, so it should not be kept across a suspension.
MegolmMachine* Client::room_encryption() const {
    return megolm_.get();
}

std::shared_ptr<VerificationMachine> Client::verification() const {
    return verification_;
}

// Gathers what the client knows about the room and the crypto state, then leaves the sending to
// send_room_event. The request holds raw pointers to the HTTP client, the homeserver, the token
// and the room. The first three last through self and this frame, but the room is the caller's and
// must outlive the call.
boost::asio::awaitable<std::expected<SendReport, Error>> Client::send_event(const RoomId& room,
                                                                            std::string type,
                                                                            nlohmann::json content,
                                                                            std::string txn_id) {
    auto token = token_copy();
    if (!token)
        co_return std::unexpected(std::move(token.error()));
    const auto self = shared_from_this();
    // A room the store does not know leaves the view at its defaults.
    RoomEncryptionView view;
    if (auto known = rooms_->room(room.str())) {
        view.state = known->info().encryption;
        view.encryption_content = known->state_content("m.room.encryption", "");
    }
    // Without a machine the room's record still says whether it was ever encrypted.
    std::optional<MegolmStore> records;
    // Kept as a plain pointer and used as an identity in alive below: the machine may be replaced
    // while the send waits.
    auto* machine = megolm_.get();
    if (!machine) {
        auto opened = MegolmStore::open(*stores_.crypto);
        if (!opened)
            co_return std::unexpected(std::move(opened.error()));
        // The optional is declared outside this block so the opened store is still there while the
        // send runs.
        records.emplace(std::move(*opened));
    }
    RoomSendRequest request;
    request.http = http_.get();
    request.homeserver = &homeserver_;
    request.timeout = timeout_;
    request.access_token = &*token;
    request.room = &room;
    request.type = std::move(type);
    request.content = std::move(content);
    request.txn_id = std::move(txn_id);
    request.now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Turns false on a shut-down and on any change of machine. With machine null it stays true
    // while there is still none, so a machine opened during the send ends it too.
    request.alive = [this, machine] { return !shut_down_ && megolm_.get() == machine; };
    // Without a machine the encryptor and transport are null, and the records alone are passed.
    auto sent = co_await send_room_event(
        std::move(request), std::move(view), machine ? machine->store() : *records,
        machine ? &machine->encryptor() : nullptr, machine ? &machine->transport() : nullptr);
    // This replaces the result even when the send succeeded, so the caller cannot take the error
    // as proof that the event was not sent.
    if (shut_down_)
        co_return std::unexpected(shut_down_error());
    co_return sent;
}

std::shared_ptr<RoomStore> Client::rooms() const {
    return rooms_;
}

// Points into session_, so a logout, restore or shut-down makes it stale or changes what it shows.
// Code that waits should copy what it needs first.
const MatrixSession* Client::session() const {
    return session_ ? &*session_ : nullptr;
}

boost::asio::awaitable<std::expected<WhoAmI, Error>> Client::whoami() {
    if (auto ok = usable(); !ok)
        co_return std::unexpected(std::move(ok.error()));
    if (!session_)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "no session"));
    const auto self = shared_from_this();
    // Our own copy: a logout or shut-down while the request is out must not pull it away.
    const auto token = SecretBuffer::copy_of(session_->access_token.bytes());
    auto who = co_await request_whoami(*http_, homeserver_, timeout_, token);
    if (shut_down_)
        co_return std::unexpected(shut_down_error());
    co_return who;
}

// Tests the shut-down first because shut_down also clears the session; the other way round, a
// closed client would report a missing session.
std::expected<SecretBuffer, Error> Client::token_copy() const {
    if (auto ok = usable(); !ok)
        return std::unexpected(std::move(ok.error()));
    if (!session_)
        return std::unexpected(Error::make(ErrorKind::invalid_input, "no session"));
    // Our own copy: a logout or shut-down while the request is out must not pull it away.
    return SecretBuffer::copy_of(session_->access_token.bytes());
}

boost::asio::awaitable<std::expected<MediaConfig, Error>> Client::media_config() {
    auto token = token_copy();
    if (!token)
        co_return std::unexpected(std::move(token.error()));
    const auto self = shared_from_this();
    auto config = co_await request_media_config(*http_, homeserver_, timeout_, *token);
    if (shut_down_)
        co_return std::unexpected(shut_down_error());
    co_return config;
}

boost::asio::awaitable<std::expected<DownloadedMedia, Error>>
Client::download_media(const MediaSource& source, MediaTransferLimits limits) {
    auto token = token_copy();
    if (!token)
        co_return std::unexpected(std::move(token.error()));
    const auto self = shared_from_this();
    // Held by value: the source may belong to a caller that goes on while this waits.
    const MediaSource held = source;
    // The mx:: is needed because the member of the same name hides the free function.
    auto media = co_await mx::download_media(*http_, homeserver_, *token, media_uri(held), limits);
    if (shut_down_)
        co_return std::unexpected(shut_down_error());
    if (!media)
        co_return media;
    // Only an encrypted source is decrypted, and just the bytes are replaced; the other fields
    // stay as downloaded. If decryption fails, its error is returned and the encrypted bytes are
    // dropped.
    if (const auto* file = std::get_if<EncryptedFile>(&held)) {
        auto plain = decrypt_attachment(*file, media->bytes);
        if (!plain)
            co_return std::unexpected(std::move(plain.error()));
        media->bytes = std::move(*plain);
    }
    co_return media;
}

// Takes a bare content URI, which carries no key, so the bytes come back as the server sent them.
boost::asio::awaitable<std::expected<DownloadedMedia, Error>>
Client::download_thumbnail(const ContentUri& uri, ThumbnailSpec spec, MediaTransferLimits limits) {
    auto token = token_copy();
    if (!token)
        co_return std::unexpected(std::move(token.error()));
    const auto self = shared_from_this();
    const ContentUri held = uri;
    auto media = co_await mx::download_thumbnail(*http_, homeserver_, *token, held, spec, limits);
    if (shut_down_)
        co_return std::unexpected(shut_down_error());
    co_return media;
}

// Type and file name are owned by this frame, whereas bytes is a view of the caller's memory. The
// time-out is the default of MediaTransferLimits, not the client's request time-out.
boost::asio::awaitable<std::expected<ContentUri, Error>>
Client::upload_media(std::span<const std::uint8_t> bytes, std::string content_type,
                     std::optional<std::string> file_name) {
    auto token = token_copy();
    if (!token)
        co_return std::unexpected(std::move(token.error()));
    const auto self = shared_from_this();
    auto uri = co_await mx::upload_media(*http_, homeserver_, *token, bytes, content_type,
                                         file_name, MediaTransferLimits{}.timeout);
    if (shut_down_)
        co_return std::unexpected(shut_down_error());
    co_return uri;
}

boost::asio::awaitable<std::expected<UserProfile, Error>> Client::profile(const UserId& user) {
    auto token = token_copy();
    if (!token)
        co_return std::unexpected(std::move(token.error()));
    const auto self = shared_from_this();
    auto profile = co_await request_profile(*http_, homeserver_, timeout_, *token, user);
    if (shut_down_)
        co_return std::unexpected(shut_down_error());
    co_return profile;
}

boost::asio::awaitable<std::expected<nlohmann::json, Error>> Client::call(MatrixRequest request) {
    auto token = token_copy();
    if (!token)
        co_return std::unexpected(std::move(token.error()));
    const auto self = shared_from_this();
    // A request that brings its own time-out keeps it; an unset one gets the client's.
    if (!request.timeout)
        request.timeout = timeout_;
    auto calling = matrix_call(*http_, homeserver_, &*token, std::move(request));
    auto answer = co_await std::move(calling);
    if (shut_down_)
        co_return std::unexpected(shut_down_error());
    co_return answer;
}

// Adds no checks of its own: call tests the session and the shut-down, and its errors pass through
// unchanged.
boost::asio::awaitable<std::expected<void, Error>> Client::call_done(MatrixRequest request) {
    auto calling = call(std::move(request));
    auto answer = co_await std::move(calling);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, Error>{};
}

boost::asio::awaitable<std::expected<void, Error>> Client::logout() {
    if (auto ok = usable(); !ok)
        co_return std::unexpected(std::move(ok.error()));
    if (!session_)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "no session"));
    const auto self = shared_from_this();
    const auto token = SecretBuffer::copy_of(session_->access_token.bytes());
    auto done = co_await request_logout(*http_, homeserver_, timeout_, token);
    // On a failure the session stays in memory and in the store, so the logout can be tried again.
    if (!done)
        co_return done;
    // Must come before clear_session: a shut-down has moved the stores away.
    if (shut_down_)
        co_return std::unexpected(shut_down_error());
    // A session restored while the request was out is not the one that ended; it stays, and so does
    // its stored copy.
    if (!session_ || !session_->access_token.equals(token))
        co_return std::expected<void, Error>{};
    // Reached when the held token is still the one just logged out. Tokens are compared, not
    // devices, so a new token for the same device counts as another session. The store is cleared
    // last, so if that fails the error is returned with the session already gone from memory.
    session_.reset();
    close_crypto();
    co_return stores_.state->clear_session();
}

std::expected<void, Error> Client::subscribe_event_cache() {
    if (auto ok = usable(); !ok)
        return ok;
    // A repeated call keeps the existing cache and what it holds. The cache gets a weak reference,
    // since the client owns it and a shared one would keep both alive for good.
    if (!event_cache_) {
        event_cache_ = std::make_shared<EventCache>(weak_from_this());
        if (rooms_)
            rooms_->set_event_cache(event_cache_);
        // With no session yet there is no hook to set; open_crypto sets it when the machine is
        // made.
        if (megolm_)
            event_cache_->set_decryption_hook(megolm_->decryption_hook(), executor_);
    }
    event_cache_subscribed_ = true;
    return {};
}

std::shared_ptr<EventCache> Client::event_cache() const {
    return event_cache_subscribed_ ? event_cache_ : nullptr;
}

bool Client::event_cache_subscribed() const {
    return event_cache_subscribed_;
}

// Unlike logout, this sends nothing to the server and leaves the stored session alone, so a later
// build on the same stores finds it again. The flag is set first, so whatever runs during the
// steps below already sees the client as closed. The rooms are kept but detached from the event
// cache.
void Client::shut_down() {
    shut_down_ = true;
    if (send_queue_)
        send_queue_->shut_down();
    event_cache_subscribed_ = false;
    if (rooms_)
        rooms_->set_event_cache(nullptr);
    event_cache_.reset();
    session_.reset();
    // Before the stores: the machine writes to the crypto store.
    close_crypto();
    // Closes the four connections now, not whenever the last holder of the client lets go.
    const StoreSet released = std::move(stores_);
}

} // namespace pomeli::mx
