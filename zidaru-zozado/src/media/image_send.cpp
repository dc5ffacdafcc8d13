// Checking a pasted picture, queueing it with its message and waiting for the send's outcome.
#include "zidaru-zozado/src/media/image_send.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "zidaru-zozado/src/media/image_decoding.hpp"
#include "zidaru-zozado/src/media/media_event.hpp"
#include "zidaru-zozado/src/outbox/outbox_task.hpp"
#include "zidaru-zozado/src/outbox/send_checks.hpp"
#include "zidaru-zozado/src/worker/deadline.hpp"

#include <boost/asio/this_coro.hpp>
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
namespace up = mx::send_queue_update;

constexpr std::string_view file_name = "image.png";
constexpr std::string_view media_type = "image/png";

MediaFailure send_failure(const mx::Error& error) {
    switch (classify_send_error(error)) {
    case SendFailureKind::encryption_failed:
        return MediaFailure::cancelled;
    case SendFailureKind::too_large:
        return MediaFailure::refused;
    case SendFailureKind::not_this_account:
    case SendFailureKind::nothing_to_send:
    case SendFailureKind::room_unavailable:
    case SendFailureKind::other:
        break;
    }
    return MediaFailure::other;
}

asio::awaitable<ImageSendOutcome> await_image(std::shared_ptr<mx::SendQueue> queue,
                                              mx::UpdateStream<mx::SendQueueUpdate> updates,
                                              std::string room_id, std::string txn,
                                              std::chrono::steady_clock::time_point deadline) {
    MediaFailure failure = MediaFailure::timed_out;
    for (;;) {
        auto waiting = await_send_outcome(updates, room_id, txn, deadline);
        const auto outcome = co_await std::move(waiting);
        if (outcome) {
            if (const auto* sent = std::get_if<up::Sent>(&*outcome))
                co_return std::expected<std::string, MediaFailure>(sent->event_id);
            const auto& failed = std::get<up::Failed>(*outcome);
            // The queue tries again by itself after no answer, a 5xx or a 429.
            if (failed.failure.recoverable)
                continue;
            failure = send_failure(failed.failure.error);
        } else if (std::chrono::steady_clock::now() < deadline) {
            failure = MediaFailure::other; // the queue is gone
        }
        break;
    }
    // Taken off the queue, so that a picture reported failed is never posted later; an attempt
    // that is out is awaited first, and one the server may hold already stays.
    auto aborting = queue->abort(room_id, txn);
    const auto aborted = co_await std::move(aborting);
    switch (aborted.outcome) {
    case mx::AbortOutcome::sent:
        co_return std::expected<std::string, MediaFailure>(aborted.event_id.value_or(""));
    case mx::AbortOutcome::cancelled:
    case mx::AbortOutcome::unknown:
        break;
    case mx::AbortOutcome::kept:
        // Asked again at once: a server that holds it answers with its event ID.
        queue->retry(room_id, txn);
        queue->set_enabled(true);
        co_return ImageStillQueued{std::move(queue), std::move(updates), std::move(room_id),
                                   std::move(txn)};
    }
    // The other rooms' messages go on.
    queue->set_enabled(true);
    co_return std::expected<std::string, MediaFailure>(std::unexpected(failure));
}

} // namespace

asio::awaitable<ImageSendOutcome> send_media_job(std::shared_ptr<mx::Client> client,
                                                 domain::AccountId session_account,
                                                 media_request::SendImage request,
                                                 asio::any_io_executor pool) {
    using Answer = std::expected<std::string, MediaFailure>;
    if (!client)
        co_return Answer(std::unexpected(MediaFailure::other));
    auto room = joined_media_room(*client, session_account, request.room);
    if (!room)
        co_return Answer(std::unexpected(room.error()));
    if (!send_image_text_acceptable(request.text))
        co_return Answer(std::unexpected(MediaFailure::refused));
    const auto deadline = deadline_after(send_image_limit);

    RequestTicket check;
    check.cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    auto decoding = with_deadline(deadline, decode_image(std::move(pool), request.bytes,
                                                         std::string(media_type), preview_bounds,
                                                         std::move(check)));
    auto decoded = co_await std::move(decoding);
    if (!decoded)
        co_return Answer(std::unexpected(MediaFailure::timed_out));
    if (!*decoded)
        co_return Answer(std::unexpected(decoded->error()));

    auto queue = client->send_queue();
    if (!queue)
        co_return Answer(std::unexpected(MediaFailure::other));
    // Subscribed before anything is queued, so the outcome cannot be missed.
    auto updates = queue->updates().subscribe(co_await asio::this_coro::executor);
    const std::string room_id = room->str();
    std::string txn = request.text;
    nlohmann::json content = {{"msgtype", "m.image"},
                              {"body", file_name},
                              {"info", {{"mimetype", media_type}, {"size", request.bytes.size()}}}};
    auto queued = queue->queue_attachment(
        room_id, "m.room.message", std::move(content),
        {std::string(file_name), std::string(media_type), std::move(request.bytes)}, txn);
    if (!queued) {
        // The window asks again for a picture whose transaction ID is known: one already posted
        // answers with its event, one still queued is sent again under that ID, never queued a
        // second time.
        const auto echo = queue->find_echo(room_id, txn);
        if (!echo)
            co_return Answer(std::unexpected(MediaFailure::other));
        if (echo->state == mx::SendState::sent && echo->event_id)
            co_return Answer(*echo->event_id);
        queue->retry(room_id, txn);
        queue->set_enabled(true);
    }
    auto waiting =
        await_image(std::move(queue), std::move(updates), room_id, std::move(txn), deadline);
    co_return co_await std::move(waiting);
}

asio::awaitable<std::expected<std::string, MediaFailure>>
follow_queued_image(ImageStillQueued queued) {
    for (;;) {
        auto waiting = queued.updates.next();
        auto next = co_await std::move(waiting);
        if (!next)
            co_return std::unexpected(MediaFailure::other); // the queue is gone
        if (const auto* sent = std::get_if<up::Sent>(&*next);
            sent && sent->room_id == queued.room_id && sent->transaction_id == queued.txn)
            co_return sent->event_id;
        if (const auto* gone = std::get_if<up::Cancelled>(&*next);
            gone && gone->room_id == queued.room_id && gone->transaction_id == queued.txn)
            co_return std::unexpected(MediaFailure::other);
    }
}

} // namespace pomeli::engine
