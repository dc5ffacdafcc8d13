// Where cached events go: appended at the live end, paginated into gaps, moved rather than
// copied when they arrive again, and a gap closing where paginated history meets cached history.
#include "matrix-client/src/timeline/linked_chunks.hpp"

#include "matrix-client/src/timeline/event_cache_room.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

// The tests build small events, feed them to LinkedChunks through append, push_gap and fill_gap,
// and compare the outcome with a written-out layout. Most of them name events by single letters,
// so that a layout such as "ab|t1|c" shows order, gaps and moves in one string. The later tests
// turn to storage: runs split at a capacity, a list rebuilt from its own chunks, and the value
// written for a changed chunk. In that last test the dirty chunk IDs and the kept heads have to be
// taken after every change, since together they decide what is written and how much of it is
// reused.
CachedEvent event(const std::string& id, std::string type = "m.room.message") {
    CachedEvent cached;
    cached.event.event_id = id;
    cached.event.sender = "@a:x";
    cached.event.type = std::move(type);
    // A Matrix event counts as a state event when it has a state_key at all, so the create event
    // gets one even though it is empty.
    if (cached.event.type == "m.room.create")
        cached.event.state_key = "";
    return cached;
}

std::vector<CachedEvent> events(std::initializer_list<const char*> ids) {
    std::vector<CachedEvent> out;
    for (const auto* id : ids)
        out.push_back(event(id));
    return out;
}

// The list written out: event IDs, with "|token|" for a gap.
std::string layout(const LinkedChunks& chunks) {
    std::string out;
    // Boundaries between neighbouring runs of events leave no mark, so "abxyc" says nothing about
    // how many chunks hold those five events.
    for (const auto& chunk : chunks.chunks()) {
        if (chunk.gap) {
            out += "|" + chunk.prev_batch + "|";
            continue;
        }
        for (const auto& cached : chunk.events)
            out += cached.event.event_id;
    }
    return out;
}

// The return value counts events the list did not hold yet. In the second call "b" is known and
// moves behind "c", the first "d" is new and the second "d" is already there, so the count is 1
// and the order becomes a, c, b, d.
TEST(LinkedChunks, AnEventArrivingAgainMovesInsteadOfBeingCopied) {
    LinkedChunks chunks;
    chunks.push_gap("t0");
    EXPECT_EQ(chunks.append(events({"a", "b", "c"})), 3u);
    EXPECT_EQ(chunks.append(events({"b", "d", "d"})), 1u);
    EXPECT_EQ(layout(chunks), "|t0|acbd");
}

// Every case starts from "ab|t1|c" and fills the one gap. The page goes where the gap stood, and a
// further token leaves a new gap in front of it. With page a, b, x the cached "a" and "b" are met,
// so only "x" is new, the gap closes and "t2" is dropped although it was given. With page x, c the
// known event lies after the gap, so it moves and history is not counted as met.
TEST(LinkedChunks, FillingAGap) {
    struct Case {
        const char* name;
        std::vector<CachedEvent> page; // oldest first
        std::optional<std::string> next;
        std::string want;
        std::size_t new_events;
        bool met;
    };
    const Case cases[] = {
        {"a page with a further token leaves a gap before it", events({"x", "y"}), "t2",
         "ab|t2|xyc", 2, false},
        {"no further token: the start", events({"x", "y"}), std::nullopt, "abxyc", 2, false},
        {"the create event is the start whatever the token",
         {event("x", "m.room.create"), event("y")},
         "t2",
         "abxyc",
         2,
         false},
        {"meeting cached history closes the gap and drops what is older", events({"a", "b", "x"}),
         "t2", "abxc", 1, true},
        {"an event cached after the gap moves into it", events({"x", "c"}), "t2", "ab|t2|xc", 1,
         false},
        {"an empty page without token closes the gap", {}, std::nullopt, "abc", 0, false},
    };
    // The list is built anew for each case, because filling the gap changes it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkedChunks chunks;
        chunks.append(events({"a", "b"}));
        chunks.push_gap("t1");
        chunks.append(events({"c"}));
        ASSERT_EQ(layout(chunks), "ab|t1|c");
        const auto gap = chunks.latest_gap();
        ASSERT_TRUE(gap);
        const auto filled = chunks.fill_gap(*gap, c.page, c.next);
        EXPECT_EQ(layout(chunks), c.want);
        EXPECT_EQ(filled.new_events, c.new_events);
        EXPECT_EQ(filled.met_cached, c.met);
    }
}

TEST(LinkedChunks, AnAnswerForAGapThatIsGoneChangesNothing) {
    LinkedChunks chunks;
    chunks.push_gap("t1");
    chunks.append(events({"c"}));
    // The gap is copied out before the first fill, so the same value can be used again once that
    // fill, having no further token, has removed the gap.
    const auto gap = *chunks.latest_gap();
    chunks.fill_gap(gap, events({"b"}), std::nullopt);
    // The late answer brings both a new event and a token; neither "a" nor "|t0|" may turn up in
    // the layout.
    const auto again = chunks.fill_gap(gap, events({"a"}), "t0");
    EXPECT_EQ(again.new_events, 0u);
    EXPECT_EQ(layout(chunks), "bc");
}

// Before the last append the list reads "|t1|a|t2|". Moving "a" to the end leaves nothing between
// the two gaps, and of the pair only "t2" survives.
TEST(LinkedChunks, GapsLeftSideBySideKeepOnlyTheLaterOne) {
    LinkedChunks chunks;
    chunks.push_gap("t1");
    chunks.append(events({"a"}));
    chunks.push_gap("t2");
    // "a" comes again after a second gap: the run it stood in empties and goes.
    chunks.append(events({"a"}));
    EXPECT_EQ(layout(chunks), "|t2|a");
}

TEST(LinkedChunks, LongRunsSplitAndStoredChunksComeBackAsTheyWere) {
    LinkedChunks chunks;
    // Two full runs hold 2 * 128 = 256 events, too few for 300, so a third is needed; with the gap
    // in front that makes four chunks.
    std::vector<CachedEvent> many;
    for (int i = 0; i < 300; ++i)
        many.push_back(event("$" + std::to_string(i)));
    chunks.push_gap("t");
    chunks.append(many);
    ASSERT_EQ(chunks.chunks().size(), 4u); // the gap and three runs of at most 128
    for (const auto& chunk : chunks.chunks())
        EXPECT_LE(chunk.events.size(), LinkedChunks::chunk_capacity);
    // Nothing has been taken from this list before, so all four chunks still count as changed.
    const auto dirty = chunks.take_dirty();
    EXPECT_EQ(dirty.size(), 4u);

    // A list built from chunks alone must also find events by ID again, which the lookup of
    // "$299", the last event added, checks.
    LinkedChunks reloaded(chunks.chunks());
    EXPECT_EQ(layout(reloaded), layout(chunks));
    ASSERT_NE(reloaded.find("$299"), nullptr);
    // New chunks never reuse a stored chunk's number.
    reloaded.append(events({"new"}));
    // insert reports false in its second member when the ID is already in the set, so two chunks
    // sharing a number fail here.
    std::set<std::int64_t> ids;
    for (const auto& chunk : reloaded.chunks())
        EXPECT_TRUE(ids.insert(chunk.id).second);
}

TEST(LinkedChunks, AChunkWrittenFromKeptEncodingsIsTheChunkWrittenWhole) {
    LinkedChunks chunks;
    // One EncodedChunk serves every step and every chunk, so encodings left from an earlier write
    // are still in it at the next one. That is the situation in which a stale encoding could show.
    EncodedChunk encoded;
    // Each step changes the list, after which every changed chunk is written as the store
    // would get it; the kept encodings must never show.
    const auto write_changed = [&](const char* step) {
        const auto dirty = chunks.take_dirty();
        const auto kept = chunks.take_kept_heads();
        for (const auto& chunk : chunks.chunks()) {
            if (!dirty.contains(chunk.id))
                continue;
            // A chunk without an entry among the kept heads is written with 0. The one-argument
            // chunk_value does without the kept encodings and serves as the reference.
            const auto head = kept.find(chunk.id);
            EXPECT_EQ(event_cache_detail::chunk_value(chunk, encoded,
                                                      head == kept.end() ? 0 : head->second),
                      event_cache_detail::chunk_value(chunk))
                << step;
        }
    };
    for (int i = 0; i < 140; ++i) { // past one chunk's capacity
        auto cached = event("$" + std::to_string(i));
        cached.event.content = {{"body", "messaggio " + std::to_string(i)}};
        chunks.append({std::move(cached)});
        write_changed("one more message");
    }
    // "$135" has four later messages behind it, "$136" to "$139", so this change falls inside the
    // list and not at its end. The replacement is matched by event ID and carries no content.
    auto redacted = event("$135");
    redacted.event.unsigned_data = {{"redacted_because", {{"event_id", "$r"}}}};
    ASSERT_TRUE(chunks.replace(redacted));
    write_changed("a message redacted in place");
    redacted.event.unsigned_data["redacted_because"]["event_id"] = "$r2";
    ASSERT_TRUE(chunks.replace(redacted));
    // Two changes fall between two writes here. What is kept has to end before "$135", the earlier
    // of the two, and not merely before the newly appended event.
    chunks.append(events({"$more"}));
    write_changed("a message redacted as another arrives");
    // "$131" stands ahead of the redacted "$135", so taking it out shifts every event behind it
    // one place forward, and encodings kept by position no longer fit from there on.
    chunks.append(events({"$131", "$new"})); // one moves to the end
    write_changed("a message arriving again");
    chunks.append(events({"$last"}));
    write_changed("a message after them");
}

} // namespace
} // namespace pomeli::mx
