// The change detection of room summaries: only new and changed rooms are sent, then the rooms
// that left, and the remembered map is what was sent.
#include "zidaru-zozado/src/sync/room_summaries.hpp"

#include "matrix-client/src/rooms/room_info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pomeli::engine {
namespace {

namespace se = session_event;

// Two calls with the same arguments give equal records, so a case differs from its base only in
// what it sets itself. The name is built from the stored ID because the parameter has already been
// moved from.
RoomSummaryRecord summary(std::string room_id, std::uint64_t unread = 0) {
    RoomSummaryRecord r;
    r.room_id = std::move(room_id);
    r.account_id = 2;
    r.name = "Stanza " + r.room_id;
    r.unread_count = unread;
    return r;
}

SummaryMap map_of(std::vector<RoomSummaryRecord> records) {
    SummaryMap map;
    for (auto& r : records)
        map[r.room_id] = std::move(r);
    return map;
}

// Turns events into short texts that keep their order: "U !a" for an update, "R !m 2" for a
// removal with its account. Anything else becomes "?", so an unexpected event fails the comparison
// instead of vanishing.
std::vector<std::string> shape(const std::vector<SessionEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) {
        if (const auto* e = std::get_if<se::RoomUpdated>(&event))
            out.push_back("U " + e->summary.room_id);
        else if (const auto* e = std::get_if<se::RoomRemoved>(&event))
            out.push_back("R " + e->room_id + " " + std::to_string(e->account_id));
        else
            out.push_back("?");
    }
    return out;
}

using Shape = std::vector<std::string>;

TEST(RoomSummaryChangesTest, PassesSendOnlyWhatChanged) {
    struct Case {
        std::string name;
        SummaryMap remembered;
        SummaryMap fresh;
        Shape want;
    };
    // The three variants each differ from summary("!b") in a single field: the case of one letter,
    // one tag, and a topic that is empty instead of absent. Each of them has to count as a change.
    auto renamed = summary("!b");
    renamed.name = "stanza !b";
    auto retagged = summary("!b");
    retagged.tags = {"m.favourite"};
    auto topic_empty = summary("!b");
    topic_empty.topic = "";
    // Updates come first in ascending order of room ID, then the removals. With "!m" remembered
    // and "!z" and "!a" fresh, this gives "U !a", "U !z", "R !m 2".
    const Case cases[] = {
        {"first pass: every room, ascending",
         {},
         map_of({summary("!c"), summary("!a"), summary("!b")}),
         {"U !a", "U !b", "U !c"}},
        {"identical pass",
         map_of({summary("!a"), summary("!b")}),
         map_of({summary("!a"), summary("!b")}),
         {}},
        {"unread count only",
         map_of({summary("!a"), summary("!b")}),
         map_of({summary("!a"), summary("!b", 3)}),
         {"U !b"}},
        {"name letter case only",
         map_of({summary("!a"), summary("!b")}),
         map_of({summary("!a"), renamed}),
         {"U !b"}},
        {"one tag", map_of({summary("!b")}), map_of({retagged}), {"U !b"}},
        {"topic absent to empty", map_of({summary("!b")}), map_of({topic_empty}), {"U !b"}},
        {"two new, one gone: updates first",
         map_of({summary("!m")}),
         map_of({summary("!z"), summary("!a")}),
         {"U !a", "U !z", "R !m 2"}},
        {"empty pass removes everything",
         map_of({summary("!a"), summary("!b")}),
         {},
         {"R !a 2", "R !b 2"}},
        // Byte order: an upper-case letter sorts before a lower-case one, a prefix first.
        {"byte order of room IDs",
         {},
         map_of({summary("!ab"), summary("!a"), summary("!B")}),
         {"U !B", "U !a", "U !ab"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The detection rewrites the map it is given, and the cases are const, so each run works
        // on a copy.
        SummaryMap remembered = c.remembered;
        EXPECT_EQ(shape(detect_summary_changes(c.fresh, remembered)), c.want);
        // Holds for every case, the ones without events included: the next pass must compare with
        // exactly what this one saw.
        EXPECT_EQ(remembered, c.fresh);
    }
}

TEST(RoomSummaryChangesTest, AnUpdateCarriesTheWholeNewRecordAndARemovalTheOldKey) {
    SummaryMap remembered = map_of({summary("!a"), summary("!gone")});
    // An account different from the 2 used elsewhere shows that the removal takes it from the
    // remembered record. The fresh map has no entry left to read it from.
    remembered["!gone"].account_id = 9;
    auto changed = summary("!a", 4);
    changed.preview = "Immagine";
    const auto events = detect_summary_changes(map_of({changed}), remembered);
    ASSERT_EQ(events.size(), 2u);
    // The event carries the full record, with the unread count and the preview together, and not
    // just the fields that changed.
    EXPECT_EQ(std::get<se::RoomUpdated>(events[0]).summary, changed);
    EXPECT_EQ(std::get<se::RoomRemoved>(events[1]).account_id, 9u);
}

TEST(RoomSummaryChangesTest, ARoomThatLeavesAndComesBackIsRemovedThenUpdated) {
    SummaryMap remembered = map_of({summary("!a"), summary("!b")});
    EXPECT_EQ(shape(detect_summary_changes(map_of({summary("!a")}), remembered)),
              (Shape{"R !b 2"}));
    // Works on the map the first call left behind. "!b" was dropped from it there, so it counts as
    // new again, while the unchanged "!a" stays silent.
    EXPECT_EQ(shape(detect_summary_changes(map_of({summary("!a"), summary("!b")}), remembered)),
              (Shape{"U !b"}));
}

TEST(CollectSortedTest, TagNamesSortByBytes) {
    const std::map<std::string, int> tags{
        {"u.lavoro", 0}, {"m.lowpriority", 0}, {"m.favourite", 0}, {"Zeta", 0}};
    // Only the keys are collected, each through the given function; the mapped values play no
    // part. "Zeta" comes first because upper-case letters have smaller byte values than lower-case
    // ones.
    EXPECT_EQ(collect_sorted(tags, [](const std::string& k) { return k; }),
              (std::vector<std::string>{"Zeta", "m.favourite", "m.lowpriority", "u.lavoro"}));
    EXPECT_TRUE(collect_sorted(std::map<std::string, int>{}, [](const std::string& k) {
                    return k;
                }).empty());
}

TEST(RoomNameTextTest, NamesMadeFromMembersAreWordedInItalian) {
    using Kind = mx::RoomDisplayName::Kind;
    struct Case {
        mx::RoomDisplayName name;
        std::optional<std::string> want;
    };
    // A calculated name is worded anew from the list of names and the number of others, so the
    // English text does not show through. One other person becomes "un'altra persona", three
    // become "altre 3 persone". Set names and aliases pass unchanged, and a room that is simply
    // empty gives no text, which leaves the fallback to the caller.
    const std::vector<Case> cases = {
        {{Kind::named, "Giardino"}, "Giardino"},
        {{Kind::alias, "#orto:example.org"}, "#orto:example.org"},
        {{Kind::calculated, "Anna", {"Anna"}, 0}, "Anna"},
        {{Kind::calculated, "Anna and Bruno", {"Anna", "Bruno"}, 0}, "Anna e Bruno"},
        {{Kind::calculated, "Anna, Bruno and Carla", {"Anna", "Bruno", "Carla"}, 0},
         "Anna, Bruno e Carla"},
        {{Kind::calculated, "Anna, Bruno and 1 other", {"Anna", "Bruno"}, 1},
         "Anna, Bruno e un'altra persona"},
        {{Kind::calculated, "Anna and 3 others", {"Anna"}, 3}, "Anna e altre 3 persone"},
        {{Kind::empty_was, "Empty Room (was Anna and Bruno)", {"Anna", "Bruno"}, 0},
         "Conversazione vuota (prima con Anna e Bruno)"},
        {{Kind::empty, ""}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.text);
        EXPECT_EQ(room_name_text(c.name), c.want);
    }
}

} // namespace
} // namespace pomeli::engine
