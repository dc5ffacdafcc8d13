// The outbox control's operations, each a task on the session's runtime.
#include "zidaru-zozado/src/outbox/outbox_control.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/characters.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "matrix-client/src/send/send_queue.hpp"
#include "zidaru-zozado/src/outbox/message_content.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace pomeli::engine {
namespace {

namespace asio = boost::asio;

// Null once the client is gone, so each task tests the result and then does nothing. The returned
// pointer shares ownership of the queue, while the client itself is held only during this call.
std::shared_ptr<mx::SendQueue> queue_of(const std::weak_ptr<mx::Client>& weak) {
    auto client = weak.lock();
    return client ? client->send_queue() : nullptr;
}

// The parameters are taken by value because the coroutine can run after outbox_retry has returned,
// when references to its locals would dangle.
asio::awaitable<void> retry_task(std::weak_ptr<mx::Client> client, QueueHandle handle) {
    if (auto queue = queue_of(client)) {
        queue->retry(handle.room_id, handle.transaction_id);
        queue->set_enabled(true);
    }
    co_return;
}

asio::awaitable<void> cancel_task(std::weak_ptr<mx::Client> client, QueueHandle handle) {
    // An attempt that is out is not pulled back; its outcome is reported as it comes.
    if (auto queue = queue_of(client)) {
        // The result is dropped here: a cancellation reaches the desktop through the queue's
        // Cancelled update, on which apply_send_queue_update erases the entry and makes the
        // report.
        auto aborting = queue->abort(handle.room_id, handle.transaction_id);
        (void)co_await std::move(aborting);
    }
}

asio::awaitable<void> edit_task(std::weak_ptr<mx::Client> client, QueueHandle handle,
                                nlohmann::json content) {
    if (auto queue = queue_of(client))
        (void)queue->edit(handle.room_id, handle.transaction_id, std::move(content));
    co_return;
}

bool is_blank(std::string_view text) {
    // The decoding call moves i forward, so the loop has no increment of its own. Empty text
    // counts as blank.
    for (std::size_t i = 0; i < text.size();)
        if (!mx::is_white_space(mx::next_code_point_or_replacement(text, i)))
            return false;
    return true;
}

} // namespace

// True means the entry was found and the task started, not that the message went out: it may
// settle before the task runs.
bool OutboxControl::outbox_retry(std::string_view transaction_id) {
    const auto found = find_pending_send(*outbox_.pending, transaction_id);
    if (!found)
        return false;
    asio::co_spawn(outbox_.runtime, retry_task(outbox_.client, found->second), asio::detached);
    return true;
}

bool OutboxControl::outbox_cancel(std::string_view transaction_id) {
    const auto found = find_pending_send(*outbox_.pending, transaction_id);
    if (!found)
        return false;
    asio::co_spawn(outbox_.runtime, cancel_task(outbox_.client, found->second), asio::detached);
    return true;
}

bool OutboxControl::outbox_edit(std::string_view transaction_id, std::string_view text,
                                std::vector<Mention> mentions) {
    if (is_blank(text))
        return false;
    const auto found = find_pending_send(*outbox_.pending, transaction_id);
    if (!found)
        return false;
    // Composed before the task starts, because text is a view that need not outlive this call; the
    // task owns the finished JSON.
    auto content = compose_text_content(text, mentions);
    asio::co_spawn(outbox_.runtime, edit_task(outbox_.client, found->second, std::move(content)),
                   asio::detached);
    return true;
}

} // namespace pomeli::engine
