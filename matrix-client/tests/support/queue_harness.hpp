// A signed-in client of a fixture homeserver with its send queue, for tests that follow what the
// queue reports and what the server ends up holding. A second harness over the same directory is
// a restart.
#pragma once

#include "matrix-client/src/send/send_queue.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"
#include "matrix-client/tests/support/synced_client.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/run_awaitable.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace pomeli::testing {

// One update, short: "new", "restored", "cancelled", "edited", "failed" (a refusal),
// "failed-recoverable", "resending", "sent".
struct SeenUpdate {
    std::string transaction_id;
    std::string what;
    // When take() read the update, which can be later than when the queue reported it.
    std::chrono::steady_clock::time_point at;
    // The whole update, for details the short form leaves out.
    mx::SendQueueUpdate update;
};

// Joins a SyncedClient, its send queue and a subscription to the queue's updates. run_until drives
// the io_context and calls take(), which turns each waiting update into a SeenUpdate at the end of
// seen; settled, whats and last read that list, while echo asks the queue itself.
class QueueHarness {
  public:
    QueueHarness(FixtureHomeserver& server, boost::asio::io_context& io,
                 boost::asio::thread_pool& pool, const std::filesystem::path& dir,
                 const std::string& user_id, const std::string& password,
                 std::chrono::milliseconds request_timeout = std::chrono::seconds(10))
        : synced(server, io, pool, dir, user_id, password, request_timeout) {
        queue = synced.client->send_queue(
            {std::chrono::milliseconds(50), std::chrono::milliseconds(400)});
        updates.emplace(queue->updates().subscribe(io.get_executor()));
    }

    // Takes in what arrived; runs the io_context until `done` holds for what was seen.
    template <class Done>
    bool run_until(Done done, std::chrono::seconds bound = std::chrono::seconds(30)) {
        synced.io.restart(); // an io_context that ran out of work stays stopped until then
        return testing::run_until(
            synced.io,
            [&] {
                // Comes before the check, so done() judges a list that holds everything that has
                // arrived.
                take();
                return done();
            },
            std::chrono::steady_clock::now() + bound);
    }

    // Waits until the transaction has ended one way or another; "failed-recoverable" does not
    // count as an end. The whole of seen is searched, so an end recorded earlier satisfies it at
    // once, even if the transaction was resent since.
    bool settled(const std::string& txn) {
        return run_until([&] {
            for (const auto& seen : seen)
                if (seen.transaction_id == txn &&
                    (seen.what == "sent" || seen.what == "failed" || seen.what == "cancelled"))
                    return true;
            return false;
        });
    }

    // In the order the updates were read; empty for a transaction not seen.
    std::vector<std::string> whats(const std::string& txn) const {
        std::vector<std::string> out;
        for (const auto& s : seen)
            if (s.transaction_id == txn)
                out.push_back(s.what);
        return out;
    }

    // The loop runs to the end, so the latest match wins: of two "resending" updates the second is
    // returned. The pointer goes into seen and may dangle after the next take(), as push_back can
    // move the elements. Null when nothing matches.
    const SeenUpdate* last(const std::string& txn, std::string_view what) const {
        const SeenUpdate* found = nullptr;
        for (const auto& s : seen)
            if (s.transaction_id == txn && s.what == what)
                found = &s;
        return found;
    }

    // Reads the queue's present echoes, not the recorded updates, and returns a copy; nullopt when
    // the queue has no echo under that ID.
    std::optional<mx::QueuedEcho> echo(const std::string& txn) const {
        for (auto& echo : queue->echoes())
            if (echo.transaction_id == txn)
                return echo;
        return std::nullopt;
    }

    // Empties the stream without running the io_context, so it sees only what has already been
    // delivered.
    void take() {
        while (auto update = updates->try_next()) {
            SeenUpdate seen_update{{}, {}, std::chrono::steady_clock::now(), *update};
            std::visit(
                [&]<class U>(const U& u) {
                    namespace up = mx::send_queue_update;
                    if constexpr (std::is_same_v<U, up::NewEcho>) {
                        // This branch and the next rebuild the whole record, so they carry over
                        // the time taken above; the others fill in two fields.
                        seen_update = {u.echo.transaction_id, "new", seen_update.at, *update};
                    } else if constexpr (std::is_same_v<U, up::Restored>) {
                        seen_update = {u.echo.transaction_id, "restored", seen_update.at, *update};
                    } else if constexpr (std::is_same_v<U, up::Cancelled>) {
                        seen_update.transaction_id = u.transaction_id;
                        seen_update.what = "cancelled";
                    } else if constexpr (std::is_same_v<U, up::Edited>) {
                        seen_update.transaction_id = u.transaction_id;
                        seen_update.what = "edited";
                    } else if constexpr (std::is_same_v<U, up::Failed>) {
                        seen_update.transaction_id = u.transaction_id;
                        seen_update.what = u.failure.recoverable ? "failed-recoverable" : "failed";
                    } else if constexpr (std::is_same_v<U, up::Resending>) {
                        seen_update.transaction_id = u.transaction_id;
                        seen_update.what = "resending";
                    } else {
                        // The last branch accepts Sent alone, so a new kind of update stops the
                        // build here until it gets a name of its own.
                        static_assert(std::is_same_v<U, up::Sent>);
                        seen_update.transaction_id = u.transaction_id;
                        seen_update.what = "sent";
                    }
                },
                *update);
            seen.push_back(std::move(seen_update));
        }
    }

    // Declared first and so destroyed last: the stream and this reference to the queue go before
    // the client shuts down.
    SyncedClient synced;
    std::shared_ptr<mx::SendQueue> queue;
    // Optional because the stream can be had only once the constructor has the queue.
    std::optional<mx::UpdateStream<mx::SendQueueUpdate>> updates;
    std::vector<SeenUpdate> seen;
};

// The events the server holds in the room that were sent under `txn`, oldest first.
inline std::vector<nlohmann::json>
events_under(FixtureHomeserver& server, const std::string& room_id, const std::string& txn) {
    std::vector<nlohmann::json> out;
    // Events are copied out within the callback, so the result does not refer to server state.
    // More than one entry means that a resend was stored as a second event.
    server.with_state([&](HomeserverState& state) {
        for (const auto& stored : state.data.rooms.at(room_id).events)
            if (stored.txn_id == txn)
                out.push_back(stored.event);
    });
    return out;
}

inline nlohmann::json text(std::string_view body) {
    return {{"msgtype", "m.text"}, {"body", body}};
}

} // namespace pomeli::testing
