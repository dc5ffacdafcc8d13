// The outbox task's start-up, its loop over requests, send-queue updates and the retry deadline,
// and the sending of one request.
#include "zidaru-zozado/src/outbox/outbox_task.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/characters.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "matrix-domain/src/overloaded.hpp"
#include "zidaru-zozado/src/channel/channel_await.hpp"
#include "zidaru-zozado/src/outbox/message_content.hpp"
#include "zidaru-zozado/src/outbox/send_checks.hpp"
#include "zidaru-zozado/src/worker/deadline.hpp"
#include "zidaru-zozado/src/worker/until_stopped.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace pomeli::engine {
namespace {

namespace up = mx::send_queue_update;
using nlohmann::json;

// Once stopping, the loop looks again this often whether its last sends are through.
constexpr auto loop_tick = std::chrono::milliseconds(25);

// The stop flag as a source of a wait: ready once it is set, woken by the setting itself, so
// an idle outbox sleeps until there is something to do.
class StopSignal {
  public:
    using value_type = std::monostate;

    explicit StopSignal(WorkerFlag stop) : stop_(std::move(stop)) {}

    SourcePoll<value_type> poll(const Waker& waker) {
        if (stop_.is_set())
            return Ready<value_type>{};
        if (!watch_)
            watch_ = stop_.watch([parked = waker.clone()]() mutable { std::move(parked).wake(); });
        return Pending{};
    }
    void abandon() { watch_.reset(); }

  private:
    WorkerFlag stop_;
    std::unique_ptr<WorkerFlag::Watch> watch_;
};

// The reports of attachments settled apart from the loop, as a source of a wait: ready once
// one is there, woken by the attachment's own completion.
class SettledAttachments {
  public:
    using value_type = std::monostate;

    explicit SettledAttachments(std::shared_ptr<PendingSends> pending)
        : pending_(std::move(pending)) {}

    SourcePoll<value_type> poll(const Waker& waker) {
        std::lock_guard lock(pending_->mutex);
        if (!pending_->settled_attachments.empty())
            return Ready<value_type>{};
        pending_->settled_waker = waker.clone();
        return Pending{};
    }
    void abandon() {
        std::lock_guard lock(pending_->mutex);
        pending_->settled_waker.reset();
    }

  private:
    std::shared_ptr<PendingSends> pending_;
};

// The send queue's updates as a source of a wait: kept in arrival order until taken.
class SendQueueUpdates {
  public:
    using value_type = mx::SendQueueUpdate;

    SendQueueUpdates(mx::SendQueue& queue, const asio::any_io_executor& executor)
        : state_(std::make_shared<State>()) {
        subscription_ =
            queue.updates().subscribe(executor, [state = state_](const mx::SendQueueUpdate& u) {
                Waker parked;
                {
                    std::lock_guard lock(state->mutex);
                    state->pending.push_back(u);
                    parked = std::move(state->parked);
                }
                std::move(parked).wake();
            });
    }

    SourcePoll<value_type> poll(const Waker& waker) {
        std::lock_guard lock(state_->mutex);
        if (!state_->pending.empty()) {
            auto update = std::move(state_->pending.front());
            state_->pending.pop_front();
            return Ready<value_type>{std::move(update)};
        }
        state_->parked = waker.clone();
        return Pending{};
    }
    void abandon() {
        std::lock_guard lock(state_->mutex);
        state_->parked = {};
    }

  private:
    struct State {
        std::mutex mutex;
        std::deque<mx::SendQueueUpdate> pending;
        Waker parked;
    };
    std::shared_ptr<State> state_;
    mx::Subscription subscription_;
};

bool is_blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (!mx::is_white_space(mx::next_code_point_or_replacement(text, i)))
            return false;
    return true;
}

outbox_report::Outcome failed(const OutboxRequest& request, SendFailureKind kind) {
    return {request.room, request.transaction_id, send_outcome::Failed{kind}};
}

// True exactly when a failure could not be delivered.
asio::awaitable<bool> send_outbox_report(ChannelSender<OutboxReport>& reports, WorkerFlag stop,
                                         OutboxReport report) {
    const auto* outcome = std::get_if<outbox_report::Outcome>(&report);
    const bool failure = outcome && std::holds_alternative<send_outcome::Failed>(outcome->outcome);
    auto sending = until_stopped(std::move(stop), reports.send(std::move(report)));
    auto sent = co_await std::move(sending);
    co_return failure && !(sent && *sent);
}

// Events travel in canonical JSON, which has no fractions: servers refuse a float anywhere in
// an event's content. The levels go out as the integers 0 to 1024 that voice messages carry.
json wire_waveform(const std::vector<float>& levels) {
    json out = json::array();
    for (const float level : levels) {
        const float clamped = std::isnan(level) ? 0.0f : std::clamp(level, 0.0f, 1.0f);
        out.push_back(static_cast<int>(std::lround(clamped * 1024.0f)));
    }
    return out;
}

// The event content of an attachment, without its link (the upload adds it).
json attachment_content(const OutboxRequest& request, const std::string& mime) {
    const auto& file = *request.attachment;
    json info = {{"mimetype", mime}};
    if (file.bytes.size() < (std::uint64_t{1} << 32))
        info["size"] = file.bytes.size();
    std::string msgtype = "m.file";
    json content = json::object();
    if (file.waveform) {
        msgtype = "m.audio";
        info["duration"] = file.duration_ms;
        content["org.matrix.msc1767.audio"] = {{"duration", file.duration_ms},
                                               {"waveform", wire_waveform(*file.waveform)}};
        content["org.matrix.msc3245.voice"] = json::object();
    } else if (mime.starts_with("image/")) {
        msgtype = "m.image";
        if (const auto size = probe_image_size(file.bytes)) {
            info["w"] = size->width;
            info["h"] = size->height;
        }
    } else if (mime.starts_with("video/") || mime.starts_with("audio/")) {
        // Other clients play these in place only when they are sent as what they are.
        const bool video = mime.starts_with("video/");
        msgtype = video ? "m.video" : "m.audio";
        const auto header = probe_media_header(file.bytes);
        if (header.duration_ms)
            info["duration"] = *header.duration_ms;
        if (video && header.size) {
            info["w"] = header.size->width;
            info["h"] = header.size->height;
        }
    }
    content["msgtype"] = msgtype;
    content["info"] = std::move(info);
    if (is_blank(request.text)) {
        content["body"] = file.file_name;
    } else {
        content["body"] = request.text;
        content["filename"] = file.file_name;
    }
    return content;
}

// Awaits a queued attachment's outcome, apart from the outbox task's loop.
asio::awaitable<std::optional<OutboxReport>>
settle_attachment(Outbox outbox, std::shared_ptr<mx::SendQueue> queue_handle, OutboxRequest request,
                  mx::UpdateStream<mx::SendQueueUpdate> updates) {
    auto& queue = *queue_handle;
    const auto& room_id = request.room.room_id;
    const auto& txn = request.transaction_id;
    auto waiting = await_send_outcome(updates, room_id, txn, deadline_after(attachment_send_limit));
    const auto outcome = co_await std::move(waiting);
    if (outcome)
        if (const auto* sent = std::get_if<up::Sent>(&*outcome))
            co_return outbox_report::Outcome{request.room, txn, send_outcome::Sent{sent->event_id}};
    auto kind = SendFailureKind::other;
    if (outcome)
        kind = classify_send_error(std::get<up::Failed>(*outcome).failure.error);
    auto aborting = queue.abort(room_id, txn);
    const auto aborted = co_await std::move(aborting);
    queue.set_enabled(true);
    switch (aborted.outcome) {
    case mx::AbortOutcome::sent:
        co_return outbox_report::Outcome{request.room, txn,
                                         send_outcome::Sent{aborted.event_id.value_or("")}};
    case mx::AbortOutcome::kept: {
        // The server may hold it, so it is sent again under its transaction ID rather than
        // reported failed: its outcome comes as an update, like a text's.
        std::lock_guard lock(outbox.pending->mutex);
        outbox.pending->by_key.insert_or_assign(
            txn, OutboxPendingSend{txn, QueueHandle{room_id, txn}, room_id, false});
        co_return std::nullopt;
    }
    case mx::AbortOutcome::cancelled:
    case mx::AbortOutcome::unknown:
        break;
    }
    co_return failed(request, kind);
}

// Queues the attachment, in the store when this returns like any message, and leaves its
// outcome to a task of its own: the messages sent after it are taken, and kept, meanwhile.
asio::awaitable<std::optional<OutboxReport>>
send_attachment(const Outbox& outbox, std::shared_ptr<mx::SendQueue> queue, OutboxRequest request) {
    const auto mime = attachment_mime_type(request.attachment->file_name);
    auto content = attachment_content(request, mime);
    const auto executor = co_await asio::this_coro::executor;
    auto updates = queue->updates().subscribe(executor);
    auto queued = queue->queue_attachment(
        request.room.room_id, "m.room.message", std::move(content),
        {request.attachment->file_name, mime, std::move(request.attachment->bytes)},
        request.transaction_id);
    if (!queued)
        co_return failed(request, SendFailureKind::other);
    request.attachment.reset();
    {
        std::lock_guard lock(outbox.pending->mutex);
        ++outbox.pending->attachments_in_flight;
    }
    asio::co_spawn(
        executor,
        settle_attachment(outbox, std::move(queue), std::move(request), std::move(updates)),
        [pending = outbox.pending](std::exception_ptr, std::optional<OutboxReport> report) {
            std::optional<Waker> sleeper;
            {
                std::lock_guard lock(pending->mutex);
                --pending->attachments_in_flight;
                if (report)
                    pending->settled_attachments.push_back(std::move(*report));
                sleeper = std::exchange(pending->settled_waker, std::nullopt);
            }
            if (sleeper)
                std::move(*sleeper).wake();
        });
    co_return std::nullopt;
}

} // namespace

asio::awaitable<std::optional<mx::SendQueueUpdate>>
await_send_outcome(mx::UpdateStream<mx::SendQueueUpdate>& updates, const std::string& room_id,
                   const std::string& txn, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto waiting = with_deadline(deadline, updates.next());
        auto next = co_await std::move(waiting);
        if (!next || !*next)
            co_return std::nullopt; // out of time, or the queue is gone
        const auto& update = **next;
        if (const auto* sent = std::get_if<up::Sent>(&update);
            sent && sent->room_id == room_id && sent->transaction_id == txn)
            co_return update;
        if (const auto* failure = std::get_if<up::Failed>(&update);
            failure && failure->room_id == room_id && failure->transaction_id == txn)
            co_return update;
    }
}

std::optional<OutboxReport> apply_send_queue_update(const Outbox& outbox,
                                                    const mx::SendQueueUpdate& update) {
    auto& pending = *outbox.pending;
    std::lock_guard lock(pending.mutex);
    const auto room_of = [&](const OutboxPendingSend& entry) {
        return domain::RoomKey{entry.room_id, outbox.account_id};
    };
    return std::visit(
        domain::overloaded{
            [&](const up::NewEcho&) -> std::optional<OutboxReport> { return std::nullopt; },
            [&](const up::Restored&) -> std::optional<OutboxReport> { return std::nullopt; },
            [&](const up::Cancelled& u) -> std::optional<OutboxReport> {
                const auto found = pending.by_key.find(u.transaction_id);
                if (found == pending.by_key.end())
                    return std::nullopt;
                OutboxReport report = outbox_report::Change{
                    room_of(found->second), found->second.transaction_id, echo_change::Cancelled{}};
                pending.by_key.erase(found);
                return report;
            },
            [&](const up::Edited& u) -> std::optional<OutboxReport> {
                const auto found = pending.by_key.find(u.transaction_id);
                if (found == pending.by_key.end())
                    return std::nullopt;
                const auto text = parse_queued_content("m.room.message", u.content);
                if (!text)
                    return std::nullopt;
                return outbox_report::Change{room_of(found->second), found->second.transaction_id,
                                             echo_change::Edited{text->body}};
            },
            [&](const up::Failed& u) -> std::optional<OutboxReport> {
                const auto found = pending.by_key.find(u.transaction_id);
                if (found == pending.by_key.end())
                    return std::nullopt;
                found->second.failed = true;
                return outbox_report::Outcome{
                    room_of(found->second), found->second.transaction_id,
                    send_outcome::Failed{classify_send_error(u.failure.error), u.maybe_on_server}};
            },
            [&](const up::Resending& u) -> std::optional<OutboxReport> {
                const auto found = pending.by_key.find(u.transaction_id);
                if (found == pending.by_key.end() || !found->second.failed)
                    return std::nullopt;
                found->second.failed = false;
                return outbox_report::Change{room_of(found->second), found->second.transaction_id,
                                             echo_change::Resending{}};
            },
            [&](const up::Sent& u) -> std::optional<OutboxReport> {
                const auto found = pending.by_key.find(u.transaction_id);
                if (found == pending.by_key.end())
                    return std::nullopt;
                OutboxReport report =
                    outbox_report::Outcome{room_of(found->second), found->second.transaction_id,
                                           send_outcome::Sent{u.event_id}};
                pending.by_key.erase(found);
                return report;
            },
        },
        update);
}

asio::awaitable<std::optional<OutboxReport>> send_upload(const Outbox& outbox, mx::Client& client,
                                                         OutboxRequest request) {
    auto room = resolve_send_room(client, outbox.account_id, request);
    if (!room)
        co_return failed(request, room.error());
    auto queue = client.send_queue();
    if (!queue)
        co_return failed(request, SendFailureKind::room_unavailable);
    if (request.attachment) {
        auto sending = send_attachment(outbox, std::move(queue), std::move(request));
        co_return co_await std::move(sending);
    }
    // Queued already under this transaction ID: the desktop asks for it again, so it is sent
    // again, never queued twice.
    if (const auto found = find_pending_send(*outbox.pending, request.transaction_id)) {
        queue->retry(found->second.room_id, found->second.transaction_id);
        queue->set_enabled(true);
        co_return std::nullopt;
    }
    auto content = compose_text_content(request.text, request.mentions);
    // The desktop's transaction ID is the one the server sees, so a retry after a lost answer
    // finds the first event instead of making a second.
    auto queued = queue->queue_event(request.room.room_id, "m.room.message", std::move(content),
                                     request.transaction_id);
    if (!queued)
        co_return failed(request, SendFailureKind::other);
    std::lock_guard lock(outbox.pending->mutex);
    outbox.pending->by_key.insert_or_assign(
        request.transaction_id,
        OutboxPendingSend{request.transaction_id,
                          QueueHandle{request.room.room_id, request.transaction_id},
                          request.room.room_id, false});
    co_return std::nullopt;
}

asio::awaitable<bool> outbox_retry_loop(OutboxTaskInputs in) {
    const auto executor = co_await asio::this_coro::executor;
    auto queue = in.client ? in.client->send_queue() : nullptr;
    if (!queue)
        co_return true;
    // Subscribed before anything can be sent, so no outcome is missed.
    SendQueueUpdates updates(*queue, executor);
    bool clean = true;

    std::vector<OutboxReport> reports;
    if (auto restored = queue->restore()) {
        for (const auto& echo : *restored) {
            const auto text = parse_queued_content(echo.type, echo.content);
            if (!text || !text->plain_text)
                continue;
            const bool failed_before = echo.state == mx::SendState::failed;
            {
                std::lock_guard lock(in.outbox.pending->mutex);
                in.outbox.pending->by_key.insert_or_assign(
                    echo.transaction_id,
                    OutboxPendingSend{echo.transaction_id,
                                      QueueHandle{echo.room_id, echo.transaction_id}, echo.room_id,
                                      failed_before});
            }
            reports.push_back(outbox_report::Change{
                {echo.room_id, in.outbox.account_id},
                echo.transaction_id,
                echo_change::Restored{text->body, failed_before, echo.maybe_on_server}});
        }
    }
    for (auto& report : reports) {
        auto sending = send_outbox_report(in.reports, in.stop, std::move(report));
        if (co_await std::move(sending))
            clean = false;
    }

    auto backoff = std::chrono::steady_clock::duration(first_queue_retry);
    std::optional<std::chrono::steady_clock::time_point> retry_at;
    bool requests_open = true;
    for (;;) {
        if (in.stop.is_set()) {
            // Closed, not dropped: what the desktop queued before the stop is still taken.
            in.requests.close();
            // A send still pending may already be on the server, its answer on the way: it is
            // waited for even when the desktop is gone, as the stop's grace allows, so a message
            // the server holds is not counted as lost. One that fails unheard clears `clean`.
            if (count_pending_sends(in.outbox) == 0 && !requests_open)
                co_return clean;
        }
        reports.clear();
        RecvSource<OutboxRequest> request_source(in.requests);
        Deadline retry(executor, retry_at.value_or(std::chrono::steady_clock::time_point::max()));
        const bool stopping = in.stop.is_set();
        Deadline tick(executor, stopping ? deadline_after(loop_tick)
                                         : std::chrono::steady_clock::time_point::max());
        StopSignal stop_signal(in.stop);
        SettledAttachments settled_attachments(in.outbox.pending);
        auto waiting =
            first_ready({requests_open, true, retry_at.has_value(), stopping, !stopping, true},
                        request_source, updates, retry, tick, stop_signal, settled_attachments);
        auto ready = co_await std::move(waiting);
        switch (ready.index()) {
        case 1: {
            auto& request = std::get<1>(ready);
            if (!request) {
                requests_open = false;
                break;
            }
            auto sending = send_upload(in.outbox, *in.client, std::move(*request));
            if (auto report = co_await std::move(sending))
                reports.push_back(std::move(*report));
            break;
        }
        case 2: {
            const auto& update = std::get<2>(ready);
            if (const auto* failure = std::get_if<up::Failed>(&update);
                failure && failure->failure.recoverable && !retry_at)
                retry_at = deadline_after(backoff);
            if (auto report = apply_send_queue_update(in.outbox, update))
                reports.push_back(std::move(*report));
            break;
        }
        case 3: {
            retry_at.reset();
            backoff =
                std::min<std::chrono::steady_clock::duration>(backoff * 2, longest_queue_retry);
            // Failed rows stay failed here: the queue reports each as resending when its attempt
            // really starts, which a server's retry_after may put well past this pause, and a
            // refusal never without the user.
            queue->set_enabled(true);
            break;
        }
        default:
            break;
        }
        {
            std::lock_guard lock(in.outbox.pending->mutex);
            auto& settled = in.outbox.pending->settled_attachments;
            std::ranges::move(settled, std::back_inserter(reports));
            settled.clear();
        }
        for (auto& report : reports) {
            if (const auto* outcome = std::get_if<outbox_report::Outcome>(&report);
                outcome && std::holds_alternative<send_outcome::Sent>(outcome->outcome))
                backoff = first_queue_retry;
            auto sending = send_outbox_report(in.reports, in.stop, std::move(report));
            if (co_await std::move(sending))
                clean = false;
        }
    }
}

} // namespace pomeli::engine
