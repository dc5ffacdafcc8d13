// Threads for the window: the unread counts of thread roots among a page's rows, and opening
// one thread with its root and replies. Engine-side only (it pulls in Asio).
#pragma once

#include "zidaru-zozado/src/channel/commands.hpp"
#include "zidaru-zozado/src/channel/history_rows.hpp"
#include "zidaru-zozado/src/sync/timeline_cache.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {
class Client;
class Room;
} // namespace pomeli::mx

namespace pomeli::engine {

inline constexpr std::size_t thread_rows_at_least = 25;
inline constexpr int thread_count_paginations = 3;
inline constexpr std::chrono::milliseconds thread_count_pause{150};

// Gives every thread-root row its count of replies the account has not read: those after the
// account's last receipt in the thread, counted again from zero after each reply of its own.
// A row it cannot count keeps its count.
boost::asio::awaitable<void> load_thread_timeline(TimelineCache& timelines, const mx::Room& room,
                                                  std::vector<HistoryRow>& rows,
                                                  std::string_view own_user_id);

// The thread's root and its replies, filled back to `wanted` rows (at least 25), then marked
// read with the receipt the window chose.
boost::asio::awaitable<OrCode<ThreadPage>> open_thread(domain::AccountId account_id,
                                                       mx::Client& client, TimelineCache& timelines,
                                                       const command::OpenThread& command);

} // namespace pomeli::engine
