// Rejecting the requests of a session that never started.
#include "zidaru-zozado/src/worker/reject_pending.hpp"

#include "zidaru-zozado/src/channel/channel_await.hpp"

#include <variant>

namespace pomeli::engine {
namespace {

// Takes every queued message, destroying each; counts those `is_work` says carry user work.
template <class T, class IsWork>
asio::awaitable<bool> drain(ChannelReceiver<T>& receiver, IsWork is_work) {
    bool dropped_work = false;
    for (;;) {
        auto receive = receiver.recv();
        auto message = co_await std::move(receive);
        if (!message)
            co_return dropped_work;
        dropped_work = is_work(*message) || dropped_work;
    }
}

} // namespace

asio::awaitable<SessionExitCode>
reject_pending_requests(ChannelReceiver<OutboxRequest>& outbox_requests,
                        ChannelReceiver<Command>& commands,
                        ChannelReceiver<MediaRequest>& media_requests) {
    outbox_requests.close();
    commands.close();
    media_requests.close();
    auto outbox = drain(outbox_requests, [](const OutboxRequest&) { return true; });
    const bool outbox_work = co_await std::move(outbox);
    auto command = drain(commands, [](const Command& c) {
        return std::holds_alternative<command::MessageAction>(c);
    });
    const bool command_work = co_await std::move(command);
    auto media = drain(media_requests, [](const MediaRequest& r) {
        return std::holds_alternative<media_request::SendImage>(r);
    });
    const bool media_work = co_await std::move(media);
    co_return outbox_work || command_work || media_work ? SessionExitCode::work_lost
                                                        : SessionExitCode::clean;
}

} // namespace pomeli::engine
