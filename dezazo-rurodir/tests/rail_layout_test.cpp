// rail-layout.json and the rail order: what survives of a damaged file, the one written form,
// the round trip through the configuration directory, and the two edits of the edit panel.
#include "dezazo-rurodir/src/room_list/rail_layout.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace pomeli {
namespace {

using domain::RoomKey;

// A file that cannot be opened gives an empty string, so a comparison with expected text fails
// instead of the helper reporting it.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The unnamed stream is closed at the end of the statement, so the bytes are in the file before
// the next line loads it.
void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The hidden list becomes a set: its order and any repeats are lost, while the order list is kept
// exactly as given.
RailLayout layout(std::vector<std::string> order, std::vector<std::string> hidden) {
    return RailLayout{std::move(order), {hidden.begin(), hidden.end()}};
}

// Damage costs as much as it encloses. Text that is not exactly one JSON object yields no accounts
// at all, while inside a good object a bad list empties that list alone and a bad member falls
// back to the default layout.
TEST(RailLayoutFile, WhatSurvivesOfAFile) {
    struct Case {
        std::string_view name;
        std::string_view text;
        RailLayouts want;
    };
    // Member names are read as unsigned 64-bit account numbers: 18446744073709551615 is the
    // largest that fits, and one more is skipped rather than wrapped to 0. Different spellings can
    // meet in one account, as 007, 7 and 0007 all give 7, and then the last order replaces the
    // earlier ones instead of being joined to them.
    const Case cases[] = {
        {"empty file", "", {}},
        {"a JSON array", R"([{"order":[],"hidden":[]}])", {}},
        {"a string", R"("1")", {}},
        {"a number", "7", {}},
        {"a trailing comma", R"({"1":{"order":["!a"],"hidden":[]},})", {}},
        {"a second value after the first", R"({"1":{"order":[],"hidden":[]}}{})", {}},
        {"trailing spaces and newlines accepted",
         "{\"1\":{\"order\":[\"!a\"],\"hidden\":[]}}  \n\n",
         {{1, layout({"!a"}, {})}}},
        {"an order naming one room twice is empty, hidden still read",
         R"({"1":{"order":["!a","!b","!a"],"hidden":["!b"]}})",
         {{1, layout({}, {"!b"})}}},
        {"a number among the order's strings empties it",
         R"({"1":{"order":["!a",3],"hidden":["!c"]}})",
         {{1, layout({}, {"!c"})}}},
        {"a hidden list that is no array is empty, order still read",
         R"({"1":{"order":["!a"],"hidden":"!a"}})",
         {{1, layout({"!a"}, {})}}},
        {"a member that is no object gives the default layout", R"({"4":12})", {{4, RailLayout{}}}},
        {"members named one and -1 skipped, +2 is account 2",
         R"({"one":{"order":["!x"]},"-1":{"order":["!y"]},"+2":{"order":["!z"]}})",
         {{2, layout({"!z"}, {})}}},
        {"empty, lone plus, spaces and overflow skipped",
         R"({"":{},"+":{},"1 ":{},"18446744073709551616":{},"18446744073709551615":{}})",
         {{18446744073709551615ull, RailLayout{}}}},
        {"7 then +7: the later member wins",
         R"({"7":{"order":["!first"]},"+7":{"order":["!second"]}})",
         {{7, layout({"!second"}, {})}}},
        {"leading zeros name the same account; the later wins",
         R"({"007":{"order":["!a"]},"7":{"order":["!b"]},"0007":{"order":["!c"]}})",
         {{7, layout({"!c"}, {})}}},
        {"unknown members of a layout ignored",
         R"({"3":{"order":["!a"],"hidden":[],"version":1}})",
         {{3, layout({"!a"}, {})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole maps are compared, so a skipped member must leave no entry, whereas the member
        // holding 12 must leave account 4 with an empty layout.
        EXPECT_EQ(parse_rail_layouts(c.text), c.want);
    }
}

TEST(RailLayoutFile, WrittenCompactAccountsAscendingHiddenSorted) {
    EXPECT_EQ(serialize_rail_layouts({}), "{}");
    RailLayouts layouts;
    // Account 3 goes in before 1, and its layout is empty: it must still be written, with both
    // lists present.
    layouts[3] = RailLayout{};
    // The hidden set filled with B then A is written A, B; the order stays the user's.
    layouts[1] = layout({"!zeta:x", "!alfa:x"}, {"!b", "!a", "!a:x"});
    layouts[20] = layout({"!\"quoted\""}, {});
    // Accounts sort as numbers, giving 1, 3, 20; sorted as text, 20 would come before 3. Among the
    // hidden names "!a" precedes "!a:x" because a prefix sorts first.
    EXPECT_EQ(serialize_rail_layouts(layouts),
              R"({"1":{"order":["!zeta:x","!alfa:x"],"hidden":["!a","!a:x","!b"]},)"
              R"("3":{"order":[],"hidden":[]},"20":{"order":["!\"quoted\""],"hidden":[]}})");
}

TEST(RailLayoutFile, SavedAndLoadedBackEqualInAPrivateFile) {
    pomeli::testing::TempDir dir;
    // Neither of these two directory levels exists yet, so the save has to create both.
    const auto config = dir.path() / "config" / "pomeli";
    RailLayouts layouts;
    // One room may stand in both lists: hiding "!a:x" does not take away its place in the order.
    layouts[1] = layout({"!c:x", "!a:x"}, {"!a:x", "!b:x"});
    layouts[9] = layout({}, {"!q:x"});
    ASSERT_TRUE(save_rail_layouts(layouts, config));
    EXPECT_EQ(load_rail_layouts(config), layouts);

    struct stat info {};
    ASSERT_EQ(::stat((config / "rail-layout.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(config.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Nothing of the writer is left beside the file.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(config))
        ++files;
    EXPECT_EQ(files, 1u);
}

TEST(RailLayoutFile, AMissingOrDamagedFileGivesAnEmptyMapAndStaysAsItIs) {
    pomeli::testing::TempDir dir;
    EXPECT_TRUE(load_rail_layouts(dir.path() / "missing").empty());
    // The text breaks off inside the order list, and not even account 1 is kept from it.
    write_text(dir.path() / "rail-layout.json", R"({"1":{"order":[)");
    EXPECT_TRUE(load_rail_layouts(dir.path()).empty());
    EXPECT_EQ(read_text(dir.path() / "rail-layout.json"), R"({"1":{"order":[)");
    std::filesystem::remove(dir.path() / "rail-layout.json");
    // A directory in the file's place cannot be read as text; loading must treat that like a
    // missing file too.
    std::filesystem::create_directory(dir.path() / "rail-layout.json");
    EXPECT_TRUE(load_rail_layouts(dir.path()).empty());
}

TEST(RailLayoutFile, AFailedSaveReportsAndKeepsTheUsersFile) {
    pomeli::testing::TempDir dir;
    write_text(dir.path() / "rail-layout.json", R"({"1":{"order":["!a"],"hidden":[]}})");
    // Without write permission on the directory no file can be created or renamed in it, though an
    // existing file could still be overwritten in place.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    RailLayouts layouts;
    layouts[1] = layout({"!b"}, {});
    // The result is stored and checked later, so that the directory is writable again before the
    // test can end and its contents can be deleted.
    const bool refused = !save_rail_layouts(layouts, dir.path());
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    // Permission bits do not hold root back: the save would succeed and both checks below would
    // fail.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into a read-only directory";
    EXPECT_TRUE(refused);
    EXPECT_EQ(read_text(dir.path() / "rail-layout.json"), R"({"1":{"order":["!a"],"hidden":[]}})");
}

SpaceChoice space(std::string id) {
    SpaceChoice choice;
    // The caption copies the id before the next line moves it away; swapped, the caption would be
    // taken from a moved-from string.
    choice.caption = id;
    choice.key = RoomKey{std::move(id), 1};
    return choice;
}

// Reduces the entries to their room IDs for comparison; an entry without a key appears as "all".
std::vector<std::string> rail_order(const std::vector<RailEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries)
        names.push_back(entry.choice.key ? entry.choice.key->room_id : "all");
    return names;
}

TEST(RailOrder, NamedSpacesFirstInTheUsersOrderTheRestAsTheyCame) {
    SpaceChoice all;
    all.caption = "Tutte";
    const std::vector<SpaceChoice> choices{all, space("A"), space("B"), space("C")};
    struct Case {
        std::string_view name;
        RailLayout layout;
        std::vector<std::string> want;
    };
    // The entry without a key stays in front whatever the order names. With C, A the named spaces
    // follow as C, A, and B, which is not named, comes last.
    const Case cases[] = {
        {"empty order", {}, {"all", "A", "B", "C"}},
        {"order C, A", layout({"C", "A"}, {}), {"all", "C", "A", "B"}},
        {"names of departed spaces never match", layout({"gone", "B"}, {}), {"all", "B", "A", "C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rail_order(sort_rail_entries(c.layout, choices)), c.want);
    }
    // Hidden entries are marked, not dropped, so with an empty order the indexes stay 0 all, 1 A,
    // 2 B, 3 C.
    const auto entries = sort_rail_entries(layout({}, {"B"}), choices);
    EXPECT_FALSE(entries[0].hidden);
    EXPECT_TRUE(entries[2].hidden);
    EXPECT_FALSE(entries[3].hidden);
}

TEST(RailOrder, MovesReplaceTheOrderOnlyWhenSomethingMoves) {
    const std::vector<std::string> keys{"A", "B", "C"};
    struct Case {
        std::string_view name;
        std::string_view key;
        std::size_t target;
        bool moved;
        std::vector<std::string> order;
    };
    // The target is the index in the finished list: taking A out leaves B, C, and index 2 then
    // puts it last. With three keys the highest target is 2, so 3 is refused.
    const Case cases[] = {
        {"A to the end", "A", 2, true, {"B", "C", "A"}},
        {"C to the front", "C", 0, true, {"C", "A", "B"}},
        {"B to its own place", "B", 1, false, {"old"}},
        {"past the end", "A", 3, false, {"old"}},
        {"a key not in the rail", "D", 0, false, {"old"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "old" is not among the keys, so finding it afterwards proves the order was left
        // untouched. A real move writes the new order from the keys and "old" disappears; the
        // hidden set stays the same either way.
        RailLayout l = layout({"old"}, {"A"});
        EXPECT_EQ(move_rail_entry(l, keys, c.key, c.target), c.moved);
        EXPECT_EQ(l.order, c.order);
        EXPECT_EQ(l.hidden, (std::unordered_set<std::string>{"A"}));
    }
}

// A is hidden from the start and must stay so while B is added and taken out again.
TEST(RailOrder, TogglingTwiceLeavesTheHiddenSetAsItWas) {
    RailLayout l = layout({}, {"A"});
    toggle_rail_hidden(l, "B");
    EXPECT_EQ(l.hidden, (std::unordered_set<std::string>{"A", "B"}));
    toggle_rail_hidden(l, "B");
    EXPECT_EQ(l, layout({}, {"A"}));
    EXPECT_EQ(rail_layout_for_account({{2, l}}, 2), l);
    // An account without a stored layout gets the default one, not an error and not another
    // account's.
    EXPECT_EQ(rail_layout_for_account({{2, l}}, 3), RailLayout{});
}

} // namespace
} // namespace pomeli
