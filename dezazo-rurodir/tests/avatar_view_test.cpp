// The avatar store: the order in which avatars are asked for, the limit on requests in flight,
// the retry rules, which answers become pictures, and the timeline fed with its senders'.
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"

#include "dezazo-rurodir/src/app/shell_media.hpp"
#include "dezazo-rurodir/src/panels/new_room_dialog.hpp"
#include "zidaru-zozado/src/profile/avatar_loader.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/timeline_rows.hpp"

#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace pomeli {
namespace {

using namespace std::chrono_literals;

// An hour past the clock's epoch, so a default time point lies far more than the 30-second wait
// before any time used here.
const SteadyTime t0 = SteadyTime{} + 1h;

// Every URI a test names, kept for the whole run so views of them stay valid.
const std::vector<std::string> all_uris = [] {
    std::vector<std::string> out;
    for (int n = 0; n < 32; ++n)
        out.push_back("mxc://example.org/a" + std::to_string(n));
    return out;
}();

// The view points into all_uris. at() throws for 32 and above, and for a negative n too, which
// becomes a huge index.
std::string_view uri(int n) {
    return all_uris.at(static_cast<std::size_t>(n));
}

// The range is half open: uris(0, 16) names 0 to 15. Nothing checks the bounds, so `to` must not
// pass 32.
std::vector<std::string_view> uris(int from, int to) {
    return {all_uris.begin() + from, all_uris.begin() + to};
}

// Copies the views so that expected lists compare directly with the strings the loader recorded.
std::vector<std::string> strings(const std::vector<std::string_view>& views) {
    return {views.begin(), views.end()};
}

// The byte count is independent of the side, which lets a test build an answer whose pixels do not
// match its size. A matching one needs side * side * 4 bytes, such as image(2, 16).
engine::AvatarImage image(std::uint32_t side, std::size_t bytes) {
    return engine::AvatarImage{side, side, std::vector<std::uint8_t>(bytes, 0x80)};
}

// A loader in a real slot that records what it is asked for and answers when told to.
struct RecordingLoader {
    engine::AvatarLoaderSlot slot;
    // Every request in order, and those not yet looked at by the test.
    std::vector<std::pair<std::string, engine::AvatarReplySink>> requests;
    std::vector<std::string> asked;

    // The callback captures this object's address, so a RecordingLoader has to stay where it was
    // built while its slot is in use.
    RecordingLoader() {
        slot.fill(std::make_shared<engine::AvatarLoader>(
            [this](std::string uri, engine::AvatarReplySink sink) {
                // Copied before the next line moves the string away.
                asked.push_back(uri);
                requests.emplace_back(std::move(uri), std::move(sink));
            }));
    }
    // Answers the request made n-th (from 0).
    void answer(std::size_t n, std::optional<engine::AvatarImage> picture, bool retry = false) {
        // Sinks stay in the list, so requests can be answered in any order, or after the slot has
        // been emptied. at() throws if the n-th request was never made.
        auto& [uri, sink] = requests.at(n);
        sink(engine::AvatarReply{uri, std::move(picture), retry});
    }
    // Empties the list of URIs but not `requests`, so the index given to answer() keeps counting
    // from the start of the test.
    std::vector<std::string> take_asked() { return std::exchange(asked, {}); }
};

// The wanted list 1, 2, 1, 3, 2 becomes the requests 1, 2, 3: the first mention sets the place and
// later ones add nothing. The update returns false because no picture has arrived yet.
TEST(AvatarStore, AsksInTheWantedOrderAndOnceForAUriWantedTwice) {
    RecordingLoader loader;
    AvatarStore store = new_avatar_store();
    // The timeline and the room list both show the first avatar.
    const std::vector<std::string_view> wanted{uri(1), uri(2), uri(1), uri(3), uri(2)};
    EXPECT_FALSE(update_avatar_store(store, loader.slot, wanted, t0));
    EXPECT_EQ(loader.take_asked(), strings({uri(1), uri(2), uri(3)}));
    // Still in flight: not asked again.
    update_avatar_store(store, loader.slot, wanted, t0 + 1s);
    EXPECT_TRUE(loader.take_asked().empty());
}

TEST(AvatarStore, KeepsAtMostSixteenInFlightAndAsksTheRestAsAnswersArriveOrAfterThirtySeconds) {
    RecordingLoader loader;
    AvatarStore store = new_avatar_store();
    // Twenty are wanted, so 0 to 15 fill the sixteen places and 16 to 19 wait.
    const auto wanted = uris(0, 20);
    update_avatar_store(store, loader.slot, wanted, t0);
    EXPECT_EQ(loader.take_asked(), strings(uris(0, 16)));
    update_avatar_store(store, loader.slot, wanted, t0 + 1s);
    EXPECT_TRUE(loader.asked.empty());

    // Two answers free two places, taken by the next wanted in order.
    loader.answer(0, image(2, 16));
    loader.answer(1, std::nullopt, /*retry=*/true);
    EXPECT_TRUE(update_avatar_store(store, loader.slot, wanted, t0 + 2s));
    EXPECT_EQ(loader.take_asked(), strings(uris(16, 18)));

    // 29.9 s after the first requests they are still awaited.
    update_avatar_store(store, loader.slot, wanted, t0 + 29s + 900ms);
    EXPECT_TRUE(loader.take_asked().empty());
    // At 30 s the unanswered first requests are forgotten and asked again, in order; the two
    // asked at 2 s still count, so the last two wanted keep waiting.
    update_avatar_store(store, loader.slot, wanted, t0 + 30s);
    // Fourteen requests from t0, 2 to 15, expire and are asked again. With 16 and 17 still awaited
    // that makes sixteen, so 18 and 19 get no place. URI 1 failed in the pass at 2 s and stays out
    // until 32 s.
    EXPECT_EQ(loader.take_asked(), strings(uris(2, 16)));
}

// What follows an answer depends on two things, whether it holds a usable picture and whether it
// allows a retry. Each case gets its own store, so no wait carries over.
TEST(AvatarStore, RetryRulesFollowTheAnswer) {
    struct Case {
        const char* name;
        std::optional<engine::AvatarImage> picture;
        bool retry;
        bool has_picture;
        // Asked again once 30 s have passed since the answer (never before).
        bool asked_again;
    };
    // A 96 by 96 picture needs 36,864 bytes. With 36,863 the answer is treated as a final failure,
    // not as a reason to ask again.
    const Case cases[] = {
        {"a picture is kept for good", image(96, 96 * 96 * 4), false, true, false},
        {"a retryable failure waits 30 s", std::nullopt, true, false, true},
        {"a final failure is never asked again", std::nullopt, false, false, false},
        {"too few pixel bytes count as no picture", image(96, 96 * 96 * 4 - 1), false, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLoader loader;
        AvatarStore store = new_avatar_store();
        const std::vector<std::string_view> wanted{uri(1)};
        update_avatar_store(store, loader.slot, wanted, t0);
        ASSERT_EQ(loader.take_asked().size(), 1u);
        loader.answer(0, c.picture, c.retry);
        // The answer is taken in by the pass at this time, one second after the request. The check
        // at 29.999 s from here is already 30.999 s after t0, so a wait counted from the request
        // would ask too early and fail.
        const SteadyTime answered = t0 + 1s;
        EXPECT_EQ(update_avatar_store(store, loader.slot, wanted, answered), c.has_picture);
        EXPECT_EQ(avatar_image(store, uri(1)) != nullptr, c.has_picture);
        update_avatar_store(store, loader.slot, wanted, answered + 29s + 999ms);
        EXPECT_TRUE(loader.take_asked().empty());
        update_avatar_store(store, loader.slot, wanted, answered + 30s);
        EXPECT_EQ(loader.take_asked().size(), c.asked_again ? 1u : 0u);
        if (!c.asked_again) {
            // Two hours on, a longer wait would have run out too, so silence here means the URI is
            // settled.
            update_avatar_store(store, loader.slot, wanted, answered + 2h);
            EXPECT_TRUE(loader.take_asked().empty());
        }
    }
}

// The byte count is a minimum: 2 by 3 needs 24 bytes and accepts 100. An empty size is refused
// even though its 0 bytes are all there.
TEST(AvatarStore, APictureNeedsWidthTimesHeightTimesFourBytes) {
    struct Case {
        const char* name;
        std::uint32_t width;
        std::uint32_t height;
        std::size_t bytes;
        bool picture;
    };
    // The product must not wrap: in 32 bits, huge * huge * 4 comes out as 4, and the 64 bytes
    // given would then look like enough.
    constexpr auto huge = std::numeric_limits<std::uint32_t>::max();
    const Case cases[] = {
        {"exactly enough", 96, 96, 36864, true},
        {"one byte short", 96, 96, 36863, false},
        {"more than enough", 2, 3, 100, true},
        {"no pixels", 0, 0, 0, false},
        {"a size whose byte count overflows", huge, huge, 64, false},
        {"a row longer than any image", huge, 1, 64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null result stands for refusal, so one comparison covers both outcomes and the size is
        // read just when there is a picture.
        const auto picture =
            rgba_picture(c.width, c.height, std::vector<std::uint8_t>(c.bytes, 0x40));
        ASSERT_EQ(picture != nullptr, c.picture);
        if (picture) {
            EXPECT_EQ(picture->width(), static_cast<int>(c.width));
            EXPECT_EQ(picture->height(), static_cast<int>(c.height));
        }
    }
}

TEST(AvatarStore, KeepsTheColourOrderOfThePixels) {
    // Red, opaque; a swapped channel order would show it blue.
    const auto picture = rgba_picture(1, 1, {0xff, 0x00, 0x00, 0xff});
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->pixelColor(0, 0), QColor(255, 0, 0));
}

TEST(AvatarStore, WithoutALoaderNothingIsAskedButAnswersStillArriveAndPicturesStay) {
    RecordingLoader loader;
    AvatarStore store = new_avatar_store();
    update_avatar_store(store, loader.slot, {uri(1), uri(2)}, t0);
    // This answer is made while the loader is still there but taken in by the next pass, after the
    // slot has been emptied.
    loader.answer(0, image(4, 64));
    // Signed out: the slot is empty.
    loader.slot.empty();
    EXPECT_TRUE(update_avatar_store(store, loader.slot, {uri(1), uri(2), uri(3)}, t0 + 1s));
    EXPECT_TRUE(avatar_image(store, uri(1)));
    // A late answer of the ended session is still taken.
    loader.answer(1, image(4, 64));
    EXPECT_TRUE(update_avatar_store(store, loader.slot, {uri(3)}, t0 + 2s));
    EXPECT_TRUE(avatar_image(store, uri(2)));
    // take_asked() is not called in this test, so this is the total: 1 and 2 from the first pass,
    // and nothing once the slot was empty.
    EXPECT_EQ(loader.asked.size(), 2u);
    // A URI that could not be asked must not hold a place in flight, or it would be passed over
    // until its 30 seconds ran out even with a new loader.
    EXPECT_FALSE(store.in_flight.contains(uri(3)));
}

TEST(AvatarStore, ABusySlotIsNotWaitedFor) {
    RecordingLoader loader;
    AvatarStore store = new_avatar_store();
    std::promise<void> holding;
    std::promise<void> release;
    // The worker stays inside the slot's callback until released, which keeps the slot busy for
    // the whole update below.
    std::thread worker([&] {
        loader.slot.with([&](engine::AvatarLoader&) {
            holding.set_value();
            release.get_future().wait();
        });
    });
    // Waiting for the worker to be inside first makes the slot busy for certain; without it the
    // update could get there before the thread.
    holding.get_future().wait();
    update_avatar_store(store, loader.slot, {uri(1)}, t0);
    // The release comes after the update returns, so an update that waited for the slot would hang
    // here for good.
    release.set_value();
    worker.join();
    EXPECT_TRUE(loader.take_asked().empty());
    // Nothing was marked in flight, so the next pass asks.
    update_avatar_store(store, loader.slot, {uri(1)}, t0 + 16ms);
    EXPECT_EQ(loader.take_asked(), strings({uri(1)}));
}

class AvatarShell : public ::testing::Test {
  protected:
    AvatarShell() : shell(make_shell()) {}

    // Static, so that the constructor can use it to initialise `shell`; the table test also calls
    // it to start each case from a fresh shell.
    static Shell make_shell() {
        ShellLaunch launch;
        launch.has_account = true;
        launch.account_id = 7;
        return new_shell(launch, {});
    }
    // Rooms are appended, so the order of the calls gives the indexes that the sidebar's visible
    // list refers to. A room without an avatar still takes an index.
    void add_room(std::string id, std::optional<std::string_view> avatar, bool space = false,
                  bool invite = false) {
        RoomSummary summary = testrooms::joined_room(7, std::move(id), "Stanza");
        if (avatar)
            summary.avatar_url = std::string(*avatar);
        summary.is_space = space;
        summary.is_invite = invite;
        RoomEntry entry;
        entry.summary = std::move(summary);
        shell.nav.sidebar.rooms.push_back(std::move(entry));
    }
    // Puts a new timeline in place of the old one, with one message and no pictures yet, as when
    // another room is opened.
    void open_timeline_with_sender(std::string_view avatar) {
        shell.timeline =
            std::make_shared<TimelineState>(new_timeline_state(testrows::empty_history(), true));
        auto row = testrows::item("$1", 1000);
        row.sender = engine::MemberProfile{"@anna:example.org", "Anna", std::string(avatar)};
        timeline_apply_page(*shell.timeline, {row});
    }

    Shell shell;
};

TEST_F(AvatarShell, WantsWhatIsOnScreenFirstThenSendersThenSpacesThenShownRoomsThenEveryRoom) {
    enum class Details : std::uint8_t { closed, list, profile, profile_loading };
    struct Case {
        const char* name;
        bool own_avatar;
        Details details;
        bool search;
        std::vector<std::string_view> want;
    };
    // The rooms and the timeline are the same in every case; 9 is the timeline's sender.
    const std::vector<std::string_view> rooms{uri(2), uri(4), uri(1), uri(1),
                                              uri(2), uri(3), uri(4)};
    // Takes the avatars on screen by value and appends the sender and then the rooms, so each case
    // spells out just the part that differs.
    const auto then_rooms = [&](std::vector<std::string_view> first) {
        first.push_back(uri(9));
        first.insert(first.end(), rooms.begin(), rooms.end());
        return first;
    };
    // The groups run own avatar, member panel, search results. With a profile open, 13 takes the
    // place of the listed 10 and 11. While it loads, neither the list nor the profile gives
    // anything, and with the panel closed the members are left out although they are loaded.
    const Case cases[] = {
        {"own profile, listed members, search results", true, Details::list, true,
         then_rooms({uri(20), uri(10), uri(11), uri(12)})},
        {"a member profile shown in place of the list", true, Details::profile, true,
         then_rooms({uri(20), uri(13), uri(12)})},
        {"a member profile still loading has no avatar yet", false, Details::profile_loading, false,
         then_rooms({})},
        {"a closed panel asks for no member", false, Details::closed, true, then_rooms({uri(12)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell = make_shell();
        add_room("!a:x", uri(1));
        add_room("!b:x", uri(2), /*space=*/true);
        add_room("!c:x", uri(3), /*space=*/true, /*invite=*/true);
        add_room("!d:x", std::nullopt);
        add_room("!e:x", uri(4));
        // This gives the fixed tail 2, 4, 1, 1, 2, 3, 4. First comes the joined space 2, without
        // the invited space 3; then the visible rooms 4, 3 and 0, which give 4, nothing and 1;
        // then every room in order, 1, 2, 3, 4. Repeats stay in the list, since the store asks
        // once for each URI.
        shell.nav.sidebar.visible = {4, 3, 0};
        open_timeline_with_sender(uri(9));
        shell.active.identity = SessionIdentity{"@io:example.org", "Io"};
        if (c.own_avatar)
            shell.active.identity->avatar_url = std::string(uri(20));
        shell.nav.details_open = c.details != Details::closed;
        shell.members = {RoomMember{"@anna:x", "Anna", std::string(uri(10))},
                         RoomMember{"@bruno:x", "Bruno", std::nullopt},
                         RoomMember{"@carla:x", "Carla", std::string(uri(11))}};
        // Ties the members to the room that is open, so the list counts as that room's.
        shell.members_room = shell.nav.open_room;
        if (c.details == Details::profile)
            shell.member_profile =
                MemberProfile{MemberProfile::Kind::loaded, "@dario:x",
                              engine::ProfileDetails{"@dario:x", "Dario", std::string(uri(13))}};
        if (c.details == Details::profile_loading)
            shell.member_profile = MemberProfile{MemberProfile::Kind::loading, "@dario:x", {}};
        if (c.search) {
            shell.new_room = new_room_dialog(NewRoomMode::chat, 1);
            shell.new_room->lookup.state = engine::user_search_status::Results{
                {{"@elena:x", "Elena", std::string(uri(12))}, {"@fabio:x", "Fabio", std::nullopt}},
                std::nullopt};
        }
        const auto senders = timeline_avatar_requests(*shell.timeline);
        EXPECT_EQ(wanted_avatars(shell, senders), c.want);
    }
}

TEST_F(AvatarShell, TheTimelineGetsItsSendersPicturesOnceReady) {
    RecordingLoader loader;
    // The slot was filled when the loader was built, so the shell's copy leads to the same
    // recording callback.
    shell.active.link.avatar_slot = loader.slot;
    open_timeline_with_sender(uri(9));
    EXPECT_FALSE(request_avatars(shell, t0));
    ASSERT_EQ(loader.asked, strings({uri(9)}));
    EXPECT_TRUE(shell.timeline->avatars.empty());

    loader.answer(0, image(8, 256));
    EXPECT_TRUE(request_avatars(shell, t0 + 16ms));
    ASSERT_TRUE(shell.timeline->avatars.contains(std::string(uri(9))));
    // Nothing new: the next pass changes nothing.
    EXPECT_FALSE(request_avatars(shell, t0 + 32ms));

    // A room opened later gets the ready picture at once, without asking again.
    open_timeline_with_sender(uri(9));
    // The result is true although no answer came in: it reports a change in the timeline too, and
    // the new one has just received the picture the store already had.
    EXPECT_TRUE(request_avatars(shell, t0 + 48ms));
    EXPECT_TRUE(shell.timeline->avatars.contains(std::string(uri(9))));
    EXPECT_EQ(loader.asked.size(), 1u);
}

} // namespace
} // namespace pomeli
