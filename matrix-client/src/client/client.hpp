// One account's Matrix client: the homeserver, the HTTP client every request goes through, the
// signed-in session and the four encrypted stores that keep it, made by ClientBuilder.
#pragma once

#include "matrix-client/src/auth/login.hpp"
#include "matrix-client/src/auth/matrix_session.hpp"
#include "matrix-client/src/auth/whoami.hpp"
#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/http/matrix_request.hpp"
#include "matrix-client/src/http/url.hpp"
#include "matrix-client/src/media/media_config.hpp"
#include "matrix-client/src/media/media_source.hpp"
#include "matrix-client/src/media/media_transfer.hpp"
#include "matrix-client/src/profile/profile.hpp"
#include "matrix-client/src/store/store_set.hpp"
#include "matrix-client/src/sync/sync_notifications.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace pomeli::mx {

class HttpClient;
class Client;
class EventCache;
class RoomStore;
class OlmMachine;
class MegolmMachine;
class EventId;
class VerificationMachine;
class RoomId;
class SendQueue;
struct SendQueueOptions;
struct SendReport;

class ClientBuilder {
  public:
    ClientBuilder& homeserver(Url url); // path ends in "/"
    ClientBuilder& http_client(std::shared_ptr<HttpClient> http);
    ClientBuilder& request_timeout(std::chrono::milliseconds timeout); // default 10 s
    ClientBuilder& sqlite_stores(std::filesystem::path dir,
                                 const SecretBuffer& passphrase); // copies
    // The stores' key opened ahead (open_store_key), which spares the opening its derivation.
    ClientBuilder& store_key(StoreKey key);
    ClientBuilder& blocking_executor(boost::asio::any_io_executor pool);
    // invalid_input when a setting is missing (or the homeserver is not https with a path ending in
    // "/", or the time-out is not positive); the store failures of open_store_set. A session kept
    // in the state store is the new client's.
    boost::asio::awaitable<std::expected<std::shared_ptr<Client>, Error>> build();

  private:
    std::optional<Url> homeserver_;
    std::shared_ptr<HttpClient> http_;
    std::chrono::milliseconds timeout_{10000};
    std::optional<std::filesystem::path> store_dir_;
    std::optional<SecretBuffer> passphrase_;
    std::optional<StoreKey> store_key_;
    std::optional<boost::asio::any_io_executor> blocking_;
};

// Every operation runs on the io_context of the coroutine that calls it, and every request goes out
// once, under the client's time-out, with no automatic retry.
class Client : public std::enable_shared_from_this<Client> {
    struct Made {}; // only ClientBuilder makes one

  public:
    Client(Made, Url homeserver, std::shared_ptr<HttpClient> http,
           std::chrono::milliseconds timeout, StoreSet stores, std::optional<MatrixSession> session,
           std::shared_ptr<RoomStore> rooms, boost::asio::any_io_executor blocking);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    const Url& homeserver() const;
    std::chrono::milliseconds request_timeout() const;
    // Where the client's CPU-heavy work runs (key derivation, key agreement), off the caller's
    // io_context.
    const boost::asio::any_io_executor& blocking_executor() const;
    StoreSet& stores();
    // The transport every request of the client goes through; nothing once shut down.
    std::shared_ptr<HttpClient> http_client() const;
    // Each sync answer's room updates, and a session the server stopped accepting.
    ClientNotifications& notifications() { return notifications_; }
    boost::asio::awaitable<std::expected<LoginFlows, Error>> login_flows(); // GET /v3/login
    // POST /v3/login, m.login.password with an m.id.user identifier, no device ID proposed, no
    // refresh token asked for. On success the session is the client's and is saved in the state
    // store; when only the saving fails, the session is still the client's (so the caller can log
    // the new device out) and the store's error is returned. invalid_input, with nothing sent,
    // while the client already has a session or another login is out: logging in over it would
    // strand a device on the server.
    boost::asio::awaitable<std::expected<void, Error>>
    login_password(const UserId& user, const SecretBuffer& password,
                   std::string_view initial_device_display_name);
    // Takes a stored session over (and saves it in the state store), replacing any other.
    // invalid_input for a session without device ID or access token; the store's error when it
    // cannot be saved, and then the client keeps what it had.
    std::expected<void, Error> restore_session(MatrixSession session);
    const MatrixSession* session() const; // nothing before login/restore, after logout
    // The rooms kept in the state store, loaded when the client was built; the handles it gives
    // out stay readable after a shut-down.
    std::shared_ptr<RoomStore> rooms() const;
    // The crypto machine of the session's device, made with the session (its account loaded
    // from the crypto store, or made for a new device); nothing without a session.
    std::shared_ptr<OlmMachine> crypto() const;
    // Room encryption over the crypto machine; nothing without a session.
    MegolmMachine* room_encryption() const;
    // Verification of other devices over the crypto machine; nothing without a session.
    std::shared_ptr<VerificationMachine> verification() const;
    // PUT /v3/rooms/{roomId}/send/{eventType}/{txnId}, with the caller's transaction ID so a retry
    // never sends twice. A room that is or ever was encrypted gets the event encrypted, after its
    // room key went to every member's device that can take it (the others are reported); nothing
    // is ever sent there in the clear, and a room whose encryption is not known yet gets nothing.
    // Failures: the E2EE kinds, invalid_input (no session, shut down), the network's.
    boost::asio::awaitable<std::expected<SendReport, Error>>
    send_event(const RoomId& room, std::string type, nlohmann::json content, std::string txn_id);
    // PUT /v3/rooms/{roomId}/redact/{eventId}/{txnId}: the redaction's event ID. Redactions stay
    // in the clear, also in encrypted rooms. Failures: invalid_input (no session, shut down),
    // the network's.
    boost::asio::awaitable<std::expected<std::string, Error>>
    redact_event(const RoomId& room, const EventId& target, std::optional<std::string> reason,
                 std::string txn_id);
    // The account's send queue, made on first use on the client's io_context (nothing is sent
    // before its restore); its echoes show in the rooms' live timelines. `options` count only
    // when it is made. Nothing once shut down.
    std::shared_ptr<SendQueue> send_queue();
    std::shared_ptr<SendQueue> send_queue(const SendQueueOptions& options);
    boost::asio::awaitable<std::expected<WhoAmI, Error>> whoami(); // GET /v3/account/whoami
    // GET /v1/media/config, with the session's token.
    boost::asio::awaitable<std::expected<MediaConfig, Error>> media_config();
    // GET /v1/media/download with the session's token: the file of a media source, an encrypted
    // one decrypted once its hash matched (bad_response when it does not).
    boost::asio::awaitable<std::expected<DownloadedMedia, Error>>
    download_media(const MediaSource& source, MediaTransferLimits limits);
    // GET /v1/media/thumbnail with the session's token.
    boost::asio::awaitable<std::expected<DownloadedMedia, Error>>
    download_thumbnail(const ContentUri& uri, ThumbnailSpec spec, MediaTransferLimits limits);
    // POST /v3/upload with the session's token; the bytes must outlive the call.
    boost::asio::awaitable<std::expected<ContentUri, Error>>
    upload_media(std::span<const std::uint8_t> bytes, std::string content_type,
                 std::optional<std::string> file_name);
    // GET /v3/profile/{userId}, with the session's token.
    boost::asio::awaitable<std::expected<UserProfile, Error>> profile(const UserId& user);
    // Any client-server request with the session's token, under the client's time-out unless
    // the request sets its own: the answer's JSON, or the failure. invalid_input without a
    // session or once shut down.
    boost::asio::awaitable<std::expected<nlohmann::json, Error>> call(MatrixRequest request);
    // The same for a request whose answer holds nothing to keep: success or the failure.
    boost::asio::awaitable<std::expected<void, Error>> call_done(MatrixRequest request);
    // POST /v3/logout with the session's token; on success the session is forgotten and cleared
    // from the state store. An M_UNKNOWN_TOKEN answer is returned as the error it is (callers
    // decide).
    boost::asio::awaitable<std::expected<void, Error>> logout();
    // Starts the event cache: from then on every sync stores the rooms' events in it, and the
    // rooms' timelines read from it. invalid_input once the client was shut down.
    std::expected<void, Error> subscribe_event_cache();
    bool event_cache_subscribed() const;
    // Nothing before subscribe_event_cache and after a shut-down.
    std::shared_ptr<EventCache> event_cache() const;
    // Releases the stores and forgets the session in memory; later calls fail with invalid_input,
    // and so do calls still waiting for an answer when it happens.
    void shut_down();

  private:
    friend class ClientBuilder;

    std::expected<void, Error> usable() const;
    // A copy of the session's access token for one request; invalid_input without a session.
    std::expected<SecretBuffer, Error> token_copy() const;
    // Opens the crypto machine for the session now held, unless it is already the one of its
    // device; the old one, if any, is closed.
    std::expected<void, Error> open_crypto();
    void close_crypto();

    Url homeserver_;
    std::shared_ptr<HttpClient> http_;
    std::chrono::milliseconds timeout_;
    boost::asio::any_io_executor blocking_;
    StoreSet stores_;
    std::optional<MatrixSession> session_;
    std::shared_ptr<RoomStore> rooms_;
    std::shared_ptr<OlmMachine> crypto_;
    std::unique_ptr<MegolmMachine> megolm_;
    std::shared_ptr<VerificationMachine> verification_;
    // The io_context the client was built on: room key arrivals reach the timelines there.
    boost::asio::any_io_executor executor_;
    ClientNotifications notifications_;
    // A second login while one is out would strand the device the first one makes.
    bool logging_in_ = false;
    bool event_cache_subscribed_ = false;
    std::shared_ptr<EventCache> event_cache_;
    std::shared_ptr<SendQueue> send_queue_;
    bool shut_down_ = false;
};

} // namespace pomeli::mx
