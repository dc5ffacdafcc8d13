// Uploading and posting a pasted picture.
#include "zidaru-zozado/src/media/image_send.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/media/attachment_encryption.hpp"
#include "matrix-client/src/send/encrypted_send.hpp"
#include "zidaru-zozado/src/media/image_decoding.hpp"
#include "zidaru-zozado/src/media/media_event.hpp"
#include "zidaru-zozado/src/worker/deadline.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {
namespace {

namespace asio = boost::asio;

constexpr std::string_view file_name = "image.png";
constexpr std::string_view media_type = "image/png";

// The message's content once its file is on the server.
asio::awaitable<std::expected<nlohmann::json, MediaFailure>>
prepare_image(std::shared_ptr<mx::Client> client, mx::RoomId room, std::vector<std::uint8_t> bytes,
              asio::any_io_executor pool) {
    RequestTicket check;
    check.cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    auto decoding = decode_image(std::move(pool), bytes, std::string(media_type), preview_bounds,
                                 std::move(check));
    auto decoded = co_await std::move(decoding);
    if (!decoded)
        co_return std::unexpected(decoded.error());

    nlohmann::json content = {{"msgtype", "m.image"},
                              {"body", file_name},
                              {"info", {{"mimetype", media_type}, {"size", bytes.size()}}}};
    // A room written to encrypted gets the file encrypted too: the server must not see the
    // picture of a message it cannot read.
    const auto encrypted = client->sends_encrypted(room);
    if (!encrypted)
        co_return std::unexpected(MediaFailure::other);
    if (*encrypted) {
        auto sealed = mx::encrypt_attachment(bytes);
        if (!sealed)
            co_return std::unexpected(MediaFailure::other);
        auto uploading =
            client->upload_media(sealed->ciphertext, "application/octet-stream", std::nullopt);
        auto uri = co_await std::move(uploading);
        if (!uri)
            co_return std::unexpected(MediaFailure::other);
        content["file"] = mx::encrypted_file_json(*sealed, *uri);
        co_return content;
    }
    auto uploading = client->upload_media(bytes, std::string(media_type), std::string(file_name));
    auto uri = co_await std::move(uploading);
    if (!uri)
        co_return std::unexpected(MediaFailure::other);
    content["url"] = uri->str();
    co_return content;
}

// An answer that may never have come although the message was posted: the same transaction ID
// asked again tells, since the server posts once per transaction ID.
bool outcome_unknown(const mx::Error& error) {
    return error.kind == mx::ErrorKind::transport || error.kind == mx::ErrorKind::timeout ||
           (error.kind == mx::ErrorKind::http &&
            (error.http_status >= 500 || error.http_status == 429));
}

MediaFailure send_failure(const mx::Error& error) {
    if (error.kind == mx::ErrorKind::http && error.errcode == "M_TOO_LARGE")
        return MediaFailure::refused;
    return MediaFailure::other;
}

asio::awaitable<std::expected<std::string, MediaFailure>>
post_image(std::shared_ptr<mx::Client> client, mx::RoomId room, nlohmann::json content,
           std::string txn_id) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::chrono::milliseconds wait{500};
    const auto until = std::chrono::steady_clock::now() + send_outcome_limit;
    for (;;) {
        auto sending = client->send_event(room, "m.room.message", content, txn_id);
        auto sent = co_await std::move(sending);
        if (sent)
            co_return std::move(sent->event_id);
        if (!outcome_unknown(sent.error()))
            co_return std::unexpected(send_failure(sent.error()));
        if (sent.error().retry_after_ms)
            wait =
                std::chrono::milliseconds(std::max<std::int64_t>(*sent.error().retry_after_ms, 0));
        if (std::chrono::steady_clock::now() + wait >= until)
            co_return std::unexpected(MediaFailure::other);
        pause.expires_after(wait);
        boost::system::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(8));
    }
}

} // namespace

asio::awaitable<std::expected<std::string, MediaFailure>>
send_media_job(std::shared_ptr<mx::Client> client, domain::AccountId session_account,
               media_request::SendImage request, asio::any_io_executor pool) {
    if (!client)
        co_return std::unexpected(MediaFailure::other);
    auto room = joined_media_room(*client, session_account, request.room);
    if (!room)
        co_return std::unexpected(room.error());
    if (!send_image_text_acceptable(request.text))
        co_return std::unexpected(MediaFailure::refused);

    // Until the message is sent nothing can be posted, so cutting the job short here is safe:
    // the upload is abandoned and its file, never named in a message, stays unseen.
    auto preparing = with_timeout(send_image_limit,
                                  prepare_image(client, *room, std::move(request.bytes), pool));
    auto prepared = co_await std::move(preparing);
    if (!prepared)
        co_return std::unexpected(MediaFailure::timed_out);
    if (!*prepared)
        co_return std::unexpected(prepared->error());

    // From here the message may reach the room whatever this end sees, so it is never cut
    // short and reported failed while it may still be posted; a lost answer is asked for again.
    auto posting = post_image(std::move(client), std::move(*room), std::move(**prepared),
                              std::move(request.text));
    co_return co_await std::move(posting);
}

} // namespace pomeli::engine
