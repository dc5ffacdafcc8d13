// The channel set of one worker, described once: the session event channel and the five
// request and reply pairs, each with its messages and capacity. The worker handle, the session
// inputs, the UI's link and spawn_worker are made from these descriptions, so a capacity or a
// message type is written in one place only. No Asio in here: the UI includes it.
#pragma once

#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/commands.hpp"
#include "zidaru-zozado/src/channel/device_messages.hpp"
#include "zidaru-zozado/src/channel/live_history_messages.hpp"
#include "zidaru-zozado/src/channel/media_messages.hpp"
#include "zidaru-zozado/src/channel/outbox_messages.hpp"
#include "zidaru-zozado/src/channel/session_events.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace pomeli::engine {

namespace worker_channel {

// Engine to UI: the session's unprompted news; the only channel without a request side.
struct SessionEvents {
    using Message = SessionEvent;
    static constexpr std::uint64_t capacity = 64;
};

// A request channel from the UI and the reply channel back, both of one capacity: one session
// task serves the pair on the worker side, one kind of pending request uses it on the UI side.
template <class RequestMessage, class ReplyMessage, std::uint64_t Capacity> struct RequestReply {
    using Request = RequestMessage;
    using Reply = ReplyMessage;
    static constexpr std::uint64_t capacity = Capacity;
};

// Served by the room-sync loop.
using LiveHistory = RequestReply<LiveHistoryRequest, LiveHistoryUpdate, 8>;
// Served by the outbox task.
using Outbox = RequestReply<OutboxRequest, OutboxReport, 8>;
// Served by the command loop.
using Commands = RequestReply<Command, CommandResult, 8>;
// Served by the verification flow.
using Verification = RequestReply<DeviceRequest, DeviceReply, 8>;
// Served by the media loop; the UI keeps one pending request per media slot, so two each way
// is room enough.
using Media = RequestReply<MediaRequest, MediaResult, 2>;

} // namespace worker_channel

// The UI's ends of one request and reply pair: it sends requests and receives replies.
template <class Channel> struct RequestPair {
    ChannelSender<typename Channel::Request> requests;
    ChannelReceiver<typename Channel::Reply> replies;
};
using MediaPair = RequestPair<worker_channel::Media>;
using VerificationPair = RequestPair<worker_channel::Verification>;
using CommandPair = RequestPair<worker_channel::Commands>;
using OutboxPair = RequestPair<worker_channel::Outbox>;
using HistoryPair = RequestPair<worker_channel::LiveHistory>;

// The worker's ends of the same pair: it receives requests and sends replies.
template <class Channel> struct ServedPair {
    ChannelReceiver<typename Channel::Request> requests;
    ChannelSender<typename Channel::Reply> replies;
};

// Both sides of a fresh pair, its request channel made before its reply channel.
template <class Channel> struct OpenedPair {
    RequestPair<Channel> ui;
    ServedPair<Channel> worker;
};

template <class Channel> OpenedPair<Channel> open_pair() {
    auto [requests_tx, requests_rx] = make_channel<typename Channel::Request>(Channel::capacity);
    auto [replies_tx, replies_rx] = make_channel<typename Channel::Reply>(Channel::capacity);
    return OpenedPair<Channel>{
        .ui = {.requests = std::move(requests_tx), .replies = std::move(replies_rx)},
        .worker = {.requests = std::move(requests_rx), .replies = std::move(replies_tx)},
    };
}

// Destroys a pair's UI ends, the request sender first, then the reply receiver.
template <class Channel> void drop_pair(std::optional<RequestPair<Channel>>& pair) {
    if (!pair)
        return;
    pair->requests = ChannelSender<typename Channel::Request>();
    pair->replies = ChannelReceiver<typename Channel::Reply>();
    pair.reset();
}

} // namespace pomeli::engine
