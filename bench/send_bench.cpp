// Sending a message from the window: from the composer's Enter (the draft in a ComposerBuffer
// handed to the window's send entry) to its local echo painted in the timeline, and to the
// server's confirmation painted on its row. The window runs on the offscreen platform over a
// real worker whose session talks to the fixture homeserver in this process.
//
// BM_EnterToEcho times the send entry, the next pump pass and the paint of the timeline; each
// message is then left to be confirmed, untimed, so the outbox never fills.
// BM_EnterToConfirmed times the whole way, the window's 16 ms pump cadence included, up to the
// window's own paint of the confirmed row; its
// counter client_ms is the CPU time that every thread of this process but the fixture
// homeserver's spent meanwhile: the client's own share, without the time spent waiting on the
// server or the network, and without the benchmark's own reading of those times.
#include "bench/support/thread_cpu.hpp"
#include "bench/support/widget_bench.hpp"
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"
#include "dezazo-rurodir/tests/support/restored_launch.hpp"
#include "zidaru-zozado/src/worker/restore_worker.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace pomeli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr AccountId account = 5;

using benchserver::thread_cpu_ns;
using benchserver::thread_ids;

// Nanoseconds the calling thread has run on a CPU.
std::uint64_t own_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// A signed-in window with the room "Gita" open, over a worker restored from the profile the
// harness signed in.
class SendRig {
  public:
    SendRig() {
        auto [link, params] = engine::backend_launch_state(h.root, h.trust_root(), nullptr);
        auto result =
            h.engine.start(engine::start_account_session(std::move(params), h.engine.runtime()));
        engine::test::ViewSide view(h.engine, std::move(link));
        if (!view.next_event() || !view.send(engine::test::passphrase_sign_in(h)) ||
            !h.engine.pump_until([&] { return result->has_value(); }))
            return;
        // The signed-in session holds the profile until it goes; the worker restores it after.
        result->reset();
        const auto ca_file = h.temp / "ca.pem";
        testing::write_file(ca_file, h.server.ca_pem());
        h.server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, h.user_id);
            const std::string bruno = anna.other_user("bruno", "Bruno");
            room = anna.named_room("Gita", {bruno}, 3);
        });
        // Every thread there is now serves the fixture homeserver or the finished sign-in; the
        // window's, the worker's and its pool's are the client.
        not_client = thread_ids();
        not_client.erase(static_cast<int>(getpid()));

        auto restored = testwidgets::restored_launch(h.root, ca_file, account);
        if (!restored)
            return;
        handle.emplace(std::move(restored->handle));
        window = std::make_unique<MainWindow>(std::move(restored->launch));
        window->resize(1120, 760);
        window->show();
        ready = wait_until([&] { return has_text("Messaggio 3") && has_text("Messaggio 1"); });
    }

    ~SendRig() {
        window.reset();
        if (handle)
            (void)engine::stop_worker(std::move(*handle));
    }

    // Runs the window's event loop, sleeping between its events, until `done` holds.
    template <class Done> bool wait_until(Done done, std::chrono::milliseconds bound = 30s) {
        const auto deadline = Clock::now() + bound;
        while (!done()) {
            if (Clock::now() > deadline)
                return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        return true;
    }

    bool has_text(std::string_view text) const {
        const auto& timeline = window->shell().timeline;
        return timeline && std::ranges::any_of(timeline->history.rows,
                                               [&](const auto& row) { return row.text == text; });
    }

    // The row of the message sent under `txn`, by its transaction ID.
    const TimelineRow* row_of(const std::string& txn) const {
        const auto& rows = window->shell().timeline->history.rows;
        const auto found = std::ranges::find_if(
            rows, [&](const TimelineRow& row) { return row.transaction_id == txn; });
        return found == rows.end() ? nullptr : &*found;
    }

    // What Enter in the composer does with a typed draft; the transaction ID the message got.
    std::optional<std::string> enter(std::string text) {
        ComposerBuffer composer;
        composer.selection = ComposerRange{text.size(), text.size()};
        composer.text = std::move(text);
        std::optional<ComposerAttachment> attachment;
        std::vector<Mention> mentions;
        if (!window->send_draft(composer, attachment, mentions))
            return std::nullopt;
        return window->shell().timeline->history.rows.back().transaction_id;
    }

    // Draws the window now, as the redraw the send asked for does, and paints the timeline.
    void paint() {
        window->render();
        window->chat_column().timeline_view().viewport()->repaint();
    }

    bool painted_last_row() {
        const auto painted = window->chat_column().timeline_view().painted_rows();
        const std::size_t last = window->shell().timeline->history.rows.size() - 1;
        return std::ranges::find(painted, last) != painted.end();
    }

    bool confirmed(const std::string& txn) const {
        const TimelineRow* row = row_of(txn);
        return row && row->delivery_state == DeliveryState::on_server;
    }

    // The CPU time of the client's threads but this one, which runs the window.
    std::uint64_t other_client_cpu_ns() const {
        const int self = static_cast<int>(gettid());
        std::uint64_t total = 0;
        for (const int tid : thread_ids())
            if (tid != self && !not_client.contains(tid))
                total += thread_cpu_ns(tid);
        return total;
    }

    engine::test::SignInHarness h;
    std::string room;
    std::set<int> not_client;
    std::optional<engine::WorkerHandle> handle;
    std::unique_ptr<MainWindow> window;
    bool ready = false;
};

// Tells whether the timeline's viewport has painted a frame in which `shown` held: the
// window's own paint, with no paint of the benchmark's.
class PaintWatch : public QObject {
  public:
    template <class Shown> PaintWatch(QWidget* viewport, Shown shown) : shown_(std::move(shown)) {
        viewport->installEventFilter(this);
    }
    bool painted() const { return painted_; }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && shown_())
            painted_ = true;
        return false;
    }

  private:
    std::function<bool()> shown_;
    bool painted_ = false;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_EnterToEcho(benchmark::State& state) {
    SendRig rig;
    if (!rig.ready) {
        state.SkipWithError("the room did not open");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto txn = rig.enter("eco " + std::to_string(n++));
        if (!txn) {
            state.SkipWithError("the send was refused");
            return;
        }
        rig.window->pump_pass();
        rig.paint();
        state.SetIterationTime(seconds_since(start));
        if (!rig.painted_last_row() || rig.row_of(*txn)->delivery_state == DeliveryState::failed) {
            state.SkipWithError("the echo was not painted");
            return;
        }
        if (!rig.wait_until([&] { return rig.confirmed(*txn); })) {
            state.SkipWithError("the server never confirmed the message");
            return;
        }
    }
}
BENCHMARK(BM_EnterToEcho)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(100);

void BM_EnterToConfirmed(benchmark::State& state) {
    SendRig rig;
    if (!rig.ready) {
        state.SkipWithError("the room did not open");
        return;
    }
    int n = 0;
    double client_ms = 0.0;
    double others_ms = 0.0;
    for (auto _ : state) {
        // This thread's time is read last before the round and first after it, so the reading
        // of the other threads' times through /proc counts for nobody.
        const std::uint64_t others_before = rig.other_client_cpu_ns();
        const std::uint64_t self_before = own_cpu_ns();
        const auto start = Clock::now();
        const auto txn = rig.enter("conferma " + std::to_string(n++));
        if (!txn) {
            state.SkipWithError("the send was refused");
            return;
        }
        PaintWatch watch(rig.window->chat_column().timeline_view().viewport(),
                         [&] { return rig.confirmed(*txn); });
        if (!rig.wait_until([&] { return watch.painted(); })) {
            state.SkipWithError("the window never painted the confirmation");
            return;
        }
        state.SetIterationTime(seconds_since(start));
        const std::uint64_t self_after = own_cpu_ns();
        const std::uint64_t others_after = rig.other_client_cpu_ns();
        // A client thread that ended takes its time with it; such a round counts nothing.
        if (others_after >= others_before) {
            client_ms +=
                static_cast<double>(self_after - self_before + others_after - others_before) / 1e6;
            others_ms += static_cast<double>(others_after - others_before) / 1e6;
        }
    }
    state.counters["client_ms"] = benchmark::Counter(client_ms, benchmark::Counter::kAvgIterations);
    // The share of the threads but the window's: the worker's and its pool's.
    state.counters["worker_ms"] = benchmark::Counter(others_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EnterToConfirmed)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(100);

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::benchwidgets::run_widget_benchmarks(argc, argv);
}
