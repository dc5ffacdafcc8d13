// Rejecting the requests of a session that never started.
#include "zidaru-zozado/src/worker/reject_pending.hpp"

#include "zidaru-zozado/src/worker/absent_task.hpp"

#include <variant>

namespace pomeli::engine {

bool outbox_request_is_work(const OutboxRequest&) {
    return true;
}

// Every other command is still drained, but its loss leaves the exit code `clean`.
bool command_is_work(const Command& command) {
    return std::holds_alternative<command::MessageAction>(command);
}

bool media_request_is_work(const MediaRequest& request) {
    return std::holds_alternative<media_request::SendImage>(request);
}

asio::awaitable<SessionExitCode>
reject_pending_requests(ChannelReceiver<OutboxRequest>& outbox_requests,
                        ChannelReceiver<Command>& commands,
                        ChannelReceiver<MediaRequest>& media_requests) {
    // All three are closed before the first co_await: a drain may suspend, and a channel still
    // open then could take in requests while another is being emptied.
    outbox_requests.close();
    commands.close();
    media_requests.close();
    auto outbox = drain_requests(outbox_requests, outbox_request_is_work);
    const bool outbox_work = co_await std::move(outbox);
    auto command = drain_requests(commands, command_is_work);
    const bool command_work = co_await std::move(command);
    auto media = drain_requests(media_requests, media_request_is_work);
    const bool media_work = co_await std::move(media);
    // The drains ran to their end above, outside this `||`, which would stop at the first true:
    // with an outgoing message found, the command and media channels would otherwise stay
    // undrained.
    co_return outbox_work || command_work || media_work ? SessionExitCode::work_lost
                                                        : SessionExitCode::clean;
}

} // namespace pomeli::engine
