// After a start that produced no session: the request channels whose tasks never started are
// closed and drained, and the exit code says whether user work was dropped unanswered.
#pragma once

#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/commands.hpp"
#include "zidaru-zozado/src/channel/media_messages.hpp"
#include "zidaru-zozado/src/channel/outbox_messages.hpp"
#include "zidaru-zozado/src/worker/exit_code.hpp"

#include <boost/asio/awaitable.hpp>

namespace pomeli::engine {

// The requests that carry user work, whose loss unanswered the exit code reports: any outgoing
// message, any message action, a picture to send.
bool outbox_request_is_work(const OutboxRequest& request);
bool command_is_work(const Command& command);
bool media_request_is_work(const MediaRequest& request);

// Closes the outbox, command and media request channels (in this order), then drains them in
// the same order without replying. `work_lost` when any outgoing message, message action or
// picture to send was among them; `clean` otherwise.
boost::asio::awaitable<SessionExitCode>
reject_pending_requests(ChannelReceiver<OutboxRequest>& outbox_requests,
                        ChannelReceiver<Command>& commands,
                        ChannelReceiver<MediaRequest>& media_requests);

} // namespace pomeli::engine
