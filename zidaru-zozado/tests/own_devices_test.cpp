// The own devices' rows: what a server entry adds to a row, and the order rows are shown in.
#include "zidaru-zozado/src/session/own_devices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pomeli::engine {
namespace {

constexpr auto user = "@anna:localhost";

TEST(OwnDevices, ARowTakesOnlyWhatTheServerKnowsOfThatDevice) {
    // Two of the IDs differ only in case. The lookup for "Spaced" below must match neither, so its
    // row has no time, name or address.
    const std::vector<mx::ServerDevice> server = {
        {"BLANK", "   ", "\t", 5},
        {"SPACED", " Portatile ", " 10.0.0.1 ", 7},
        {"spaced", "other case", std::nullopt, 9},
    };
    struct Case {
        const char* name;
        const char* device;
        DeviceRow want;
    };
    // Blank text becomes absent, but other text keeps its outer spaces: the check for blankness
    // does not trim what it lets through. Without a server entry the row still exists, with the
    // user, the ID and the verified flag passed in.
    const Case cases[] = {
        {"blank name and address are absent",
         "BLANK",
         {5, user, "BLANK", std::nullopt, std::nullopt, true}},
        {"text with spaces around it is kept as given",
         "SPACED",
         {7, user, "SPACED", " Portatile ", " 10.0.0.1 ", true}},
        {"IDs match byte for byte", "Spaced", {std::nullopt, user, "Spaced", {}, {}, true}},
        {"no entry, nothing seen", "GONE", {std::nullopt, user, "GONE", {}, {}, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_device_row(user, server, c.device, true), c.want);
    }
}

TEST(OwnDevices, SeenDevicesComeFirstNewestFirstThenByDeviceID) {
    const auto row = [](const char* id, std::optional<std::uint64_t> seen) {
        return make_device_row(seen, user, id, std::nullopt, std::nullopt, false);
    };
    // The input is mixed on purpose. Times sort downwards (30, 20, 20, 10), the tie at 20 goes to
    // SAME-A by ID, and the two without a time follow, again by ID.
    std::vector<DeviceRow> rows = {
        row("UNSEEN-B", std::nullopt), row("OLD", 10),    row("SAME-B", 20),
        row("UNSEEN-A", std::nullopt), row("SAME-A", 20), row("NEW", 30)};
    sort_device_rows(rows);
    std::vector<std::string> order;
    for (const auto& r : rows)
        order.push_back(r.device_id);
    EXPECT_EQ(order,
              (std::vector<std::string>{"NEW", "SAME-A", "SAME-B", "OLD", "UNSEEN-A", "UNSEEN-B"}));
}

} // namespace
} // namespace pomeli::engine
