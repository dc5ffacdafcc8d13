// Fixture rooms: six named rooms, then numbered ones that reuse their previews and colours.
#include "dezazo-rurodir/src/room_list/demo_rooms.hpp"

#include <array>
#include <cstdio>
#include <string>

namespace pomeli {
namespace {

// Builds room list entries from a fixed table, with no input but the index range and the account,
// so the same call gives the same rooms. demo_fixture_rooms turns each index into a room number
// one higher, and fixture_room picks the table row for that number. The first six rooms take name
// and initials from their row; later ones get generated names and initials and reuse only the
// preview, time and colour.
struct FixtureRoom {
    std::string_view name;
    std::string_view initials;
    std::string_view preview;
    std::string_view time;
    Rgb colour;
};

constexpr std::array<FixtureRoom, 6> fixture_rooms{{
    {"Laboratorio UI", "LU", "Una shell originale, senza rete", "10:46", 0x609BC2},
    {"Design desktop", "DD", "Spazi, colori e leggibilit\u00E0", "09:32", 0xA58AC4},
    {"Sviluppo rapido", "SR", "Core separato dalla presentazione", "Ieri", 0x6AA68E},
    {"Idee e appunti", "IA", "Piccoli dettagli, grandi differenze", "Ieri", 0xC99766},
    {"Percorsi locali", "PL", "Solo fixture deterministiche", "Lun", 0x8A99BC},
    {"Accessibilit\u00E0", "AC", "Un passo alla volta", "Lun", 0xB67D8E},
}};

std::string zero_padded(std::size_t value, int digits) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*zu", digits, value);
    return buffer;
}

RoomEntry fixture_room(std::size_t number, AccountId account) {
    // Numbers start at 1, because 0 - 1 would wrap round in an unsigned type. Number 6 takes row 5
    // and number 7 starts again at row 0.
    const FixtureRoom& row = fixture_rooms[(number - 1) % fixture_rooms.size()];
    RoomEntry entry;
    entry.summary.room_id =
        "!offline-demo-" + std::to_string(number) + ":" + std::string(demo_server);
    entry.summary.account_id = account;
    if (number <= fixture_rooms.size()) {
        entry.summary.name = row.name;
        entry.initials = row.initials;
    } else {
        entry.summary.name = "Stanza demo " + zero_padded(number, 3);
        // The remainder keeps the initials at two digits: room 107 is "Stanza demo 107" with the
        // initials "07".
        entry.initials = zero_padded(number % 100, 2);
    }
    entry.summary.preview = std::string(row.preview);
    entry.preview = row.preview;
    entry.time_label = row.time;
    entry.colour = row.colour;
    return entry;
}

} // namespace

std::vector<RoomEntry> demo_fixture_rooms(std::size_t first, std::size_t count, AccountId account) {
    std::vector<RoomEntry> rooms;
    rooms.reserve(count);
    for (std::size_t i = first; i < first + count; ++i)
        rooms.push_back(fixture_room(i + 1, account));
    return rooms;
}

} // namespace pomeli
