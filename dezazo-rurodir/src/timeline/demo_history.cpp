// The offline demonstration's deterministic fixture messages and its history operations.
#include "dezazo-rurodir/src/timeline/demo_history.hpp"

#include "dezazo-rurodir/src/room_list/demo_rooms.hpp"
#include "matrix-domain/src/invariant.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>

namespace pomeli {
namespace {

// Builds timeline rows that depend only on a room key and an index, and edits a RoomHistory in
// place with them. demo_fixture_messages makes a run of rows; the load and receive operations
// renumber such a run, then splice it in at the front or the back. The counters demo_loaded and
// demo_sent carry the numbering from one call to the next, so they must stay in step with the
// rows. The delivery operations find a row by identity and switch it between pending and failed.
constexpr std::string_view overflow_message = "demo count overflow";

std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int k = 0; k < times; ++k)
        out += piece;
    return out;
}

// The array is built on the first call and shared afterwards. Its size must match the modulus that
// fixture_message indexes it with.
const std::array<std::string, 5>& fixture_bodies() {
    static const std::array<std::string, 5> bodies = {
        "Una fixture offline, nessun messaggio di rete.",
        repeated("Un caffè in città: testo Unicode originale. Il core rimane indipendente dalla "
                 "UI. ",
                 7),
        "Prima riga esplicita.\nSeconda riga: niente homeserver connesso.\nTerza riga completa.",
        "[Anteprima locale: media non caricati]\nSpazio riservato nella fixture, nessun download.",
        "Link demo: https://docs.pomeli.example/docs?x=1&y=2\nNon apribile: javascript:alert(1)",
    };
    return bodies;
}

// The width is a minimum: 42 gives "00042", while 123456 keeps its six digits. The longest 64-bit
// number has 20 digits, so the buffer holds it.
std::string padded(std::uint64_t number) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%05llu", static_cast<unsigned long long>(number));
    return buffer;
}

std::string fixture_id(std::string_view prefix, std::uint64_t number) {
    return std::string(prefix) + std::to_string(number) + ":" + std::string(demo_server);
}

std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
    // Compared by subtraction before adding, because an unsigned sum would wrap silently. With a
    // one below the maximum and b = 2, the room left is 1 and the check fires.
    if (b > std::numeric_limits<std::uint64_t>::max() - a)
        domain::fatal(overflow_message);
    return a + b;
}

TimelineRow fixture_message(const domain::RoomKey& room, std::uint64_t i) {
    TimelineRow row;
    // IDs count from 1 while indices count from 0, so index 0 becomes "$demo-1:" plus the server.
    row.identity =
        RowIdentity{RowKind::event, fixture_id("$demo-", i + 1), room.room_id, room.account_id};
    // Bodies repeat every five messages: i = 7 gives "Evento 00008" followed by body 2.
    row.text = "Evento " + padded(i + 1) + " · " + fixture_bodies()[i % 5];
    char clock[16];
    // Messages are one minute apart. For i = 1505, 1505 / 60 = 25 wraps to hour 1 and the
    // remainder is 5, giving "01:05"; server_time does not wrap, so it still orders the rows
    // across days.
    std::snprintf(clock, sizeof clock, "%02llu:%02llu",
                  static_cast<unsigned long long>((i / 60) % 24),
                  static_cast<unsigned long long>(i % 60));
    row.meta_line = clock;
    row.server_time = i * 60000;
    // The own-message test comes first, so it wins over the bit test. Indices 0 to 5 give bruno,
    // own, anna, anna, own, bruno. Own rows get no sender here.
    if (i % 3 == 1) {
        row.own_message = true;
    } else if ((i & 2) != 0) {
        row.sender = RowSender{"@anna:" + std::string(demo_server), "Anna", std::nullopt};
    } else {
        row.sender = RowSender{"@bruno:" + std::string(demo_server), std::nullopt, std::nullopt};
    }
    row.confirmed = false;
    row.delivery_state = DeliveryState::on_server;
    return row;
}

// The result points into the vector, so it is good only until rows are added or removed.
TimelineRow* find_identity(std::vector<TimelineRow>& rows, const RowIdentity& identity) {
    for (auto& row : rows)
        if (row.identity == identity)
            return &row;
    return nullptr;
}

} // namespace

std::size_t demo_event_count() {
    const char* value = std::getenv("DEZAZO_RURODIR_DEMO_EVENTS");
    // The null test must come first, since a string_view cannot be made from a null pointer.
    if (value != nullptr && std::string_view(value) == "10000")
        return demo_large_events;
    return demo_default_events;
}

std::vector<TimelineRow> demo_fixture_messages(const domain::RoomKey& room, std::size_t first,
                                               std::size_t count) {
    std::vector<TimelineRow> rows;
    rows.reserve(count);
    for (std::size_t i = first; i < first + count; ++i)
        rows.push_back(fixture_message(room, i));
    return rows;
}

RoomHistory demo_room_history(const domain::RoomKey& room, std::size_t events) {
    RoomHistory history;
    history.room = room;
    history.rows = demo_fixture_messages(room, 0, events);
    return history;
}

std::uint64_t demo_load_history(RoomHistory& history, std::uint64_t count) {
    // The new total is checked before any row is built and stored only after the insertion.
    const std::uint64_t total = checked_add(history.demo_loaded, count);
    auto rows = demo_fixture_messages(history.room, 0, count);
    for (std::uint64_t k = 0; k < rows.size(); ++k) {
        // Numbers fall from the top of the page, so the oldest row has the highest. With 25 loaded
        // and 25 more asked for, the new rows run from 50 down to 26 and sit ahead of 25 to 1.
        const std::uint64_t number = total - k;
        rows[k].identity.id = fixture_id("$older-", number);
        // The fixture text stays behind the new label, so that page's first row starts "Storico
        // 00050 · Evento 00001".
        rows[k].text = "Storico " + padded(number) + " · " + rows[k].text;
    }
    history.rows.insert(history.rows.begin(), std::make_move_iterator(rows.begin()),
                        std::make_move_iterator(rows.end()));
    history.demo_loaded = total;
    return total;
}

void demo_simulate_received(RoomHistory& history, std::uint64_t count) {
    const std::uint64_t shown = history.rows.size();
    // Every row that was not paged in counts, local messages too: 2000 fixtures and one local row
    // make the next received number 2002. The comparison keeps the unsigned subtraction from
    // wrapping.
    const std::uint64_t base = shown > history.demo_loaded ? shown - history.demo_loaded : 0;
    // Only the check matters here; base + count is the highest number the loop below will give
    // out.
    checked_add(base, count);
    auto rows = demo_fixture_messages(history.room, 0, count);
    for (std::uint64_t k = 0; k < rows.size(); ++k) {
        const std::uint64_t number = base + k + 1;
        rows[k].identity.id = fixture_id("$demo-", number);
        rows[k].text = "Ricezione simulata " + padded(number) + " · " + rows[k].text;
    }
    history.rows.insert(history.rows.end(), std::make_move_iterator(rows.begin()),
                        std::make_move_iterator(rows.end()));
}

void demo_append(RoomHistory& history, std::string_view text) {
    // Numbers come from the counter, not from the rows present, so the first local message is 1
    // and each append takes a fresh one.
    const std::uint64_t k = checked_add(history.demo_sent, 1);
    history.demo_sent = k;
    TimelineRow row;
    row.identity = RowIdentity{RowKind::local, "demo-local-" + std::to_string(k),
                               history.room.room_id, history.room.account_id};
    row.text = std::string(text);
    row.meta_line = std::string(meta_local);
    row.own_message = true;
    row.confirmed = false;
    row.delivery_state = DeliveryState::pending;
    history.rows.push_back(std::move(row));
}

bool demo_mark_failed(std::vector<TimelineRow>& rows, const RowIdentity& identity) {
    TimelineRow* row = find_identity(rows, identity);
    // Only a pending row can fail. An unknown identity or another state, such as a fixture row's
    // on_server, changes nothing and returns false.
    if (!row || row->delivery_state != DeliveryState::pending)
        return false;
    row->delivery_state = DeliveryState::failed;
    return true;
}

bool demo_mark_pending(std::vector<TimelineRow>& rows, const RowIdentity& identity) {
    TimelineRow* row = find_identity(rows, identity);
    // The reverse step for a retry: it accepts failed rows only, so a row already pending returns
    // false.
    if (!row || row->delivery_state != DeliveryState::failed)
        return false;
    row->delivery_state = DeliveryState::pending;
    return true;
}

} // namespace pomeli
