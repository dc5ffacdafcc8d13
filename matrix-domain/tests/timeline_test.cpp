// The local echo model: its whole state table, the contradictions of `Sent`, and the unread
// notification label.
#include "matrix-domain/src/timeline.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace pomeli::domain {
namespace {

namespace up = outbox_update;
using result = OutboxUpdateResult;

const RoomKey room{"!stanza:example.org", 7};

// The echo of "t1" before the update: absent, or in one of the three states.
enum class Before { none, pending, failed, sent };

// A list holding a neighbour echo "t0" (pending) and, unless `before` is none, the echo of "t1"
// with body "ciao"; a sent echo is bound to "$e1".
LocalEchoList list_with(Before before) {
    LocalEchoList list{room, {}};
    EXPECT_EQ(apply_outbox_update(list, room, up::Queued{"t0", "vicino"}), result::applied);
    if (before == Before::none)
        return list;
    EXPECT_EQ(apply_outbox_update(list, room, up::Queued{"t1", "ciao"}), result::applied);
    if (before == Before::failed) {
        EXPECT_EQ(apply_outbox_update(list, room, up::Failed{"t1"}), result::applied);
    }
    if (before == Before::sent) {
        EXPECT_EQ(apply_outbox_update(list, room, up::Sent{"t1", "$e1"}), result::applied);
    }
    return list;
}

// What the echo of "t1" looks like afterwards; none when it is absent.
struct EchoAfter {
    EchoState state;
    EchoKeyKind key_kind;
    std::string_view key_id;
    std::string_view body;
};

struct Case {
    std::string_view name;
    Before before;
    OutboxUpdate update;
    OutboxUpdateResult want;
    std::optional<EchoAfter> after;
};

constexpr auto local = EchoKeyKind::local;
constexpr auto remote = EchoKeyKind::remote;

TEST(LocalEchoTest, EveryStateMeetsEveryUpdate) {
    const Case cases[] = {
        // No echo yet: only `Queued` finds anything to do.
        {"none + queued", Before::none, up::Queued{"t1", "ciao"}, result::applied,
         EchoAfter{EchoState::pending, local, "t1", "ciao"}},
        {"none + failed", Before::none, up::Failed{"t1"}, result::no_such_transaction, {}},
        {"none + retried", Before::none, up::Retried{"t1"}, result::no_such_transaction, {}},
        {"none + sent", Before::none, up::Sent{"t1", "$e1"}, result::no_such_transaction, {}},
        {"none + cancelled", Before::none, up::Cancelled{"t1"}, result::no_such_transaction, {}},
        {"none + edited", Before::none, up::Edited{"t1", "nuovo"}, result::no_such_transaction, {}},
        // Pending.
        {"pending + queued same body", Before::pending, up::Queued{"t1", "ciao"}, result::applied,
         EchoAfter{EchoState::pending, local, "t1", "ciao"}},
        {"pending + queued other body", Before::pending, up::Queued{"t1", "altro"},
         result::conflict, EchoAfter{EchoState::pending, local, "t1", "ciao"}},
        {"pending + failed", Before::pending, up::Failed{"t1"}, result::applied,
         EchoAfter{EchoState::failed, local, "t1", "ciao"}},
        {"pending + retried", Before::pending, up::Retried{"t1"}, result::refused,
         EchoAfter{EchoState::pending, local, "t1", "ciao"}},
        {"pending + sent", Before::pending, up::Sent{"t1", "$e1"}, result::applied,
         EchoAfter{EchoState::sent, remote, "$e1", "ciao"}},
        {"pending + cancelled", Before::pending, up::Cancelled{"t1"}, result::applied, {}},
        {"pending + edited", Before::pending, up::Edited{"t1", "nuovo"}, result::applied,
         EchoAfter{EchoState::pending, local, "t1", "nuovo"}},
        // Failed.
        {"failed + queued same body", Before::failed, up::Queued{"t1", "ciao"}, result::applied,
         EchoAfter{EchoState::failed, local, "t1", "ciao"}},
        {"failed + queued other body", Before::failed, up::Queued{"t1", "altro"}, result::conflict,
         EchoAfter{EchoState::failed, local, "t1", "ciao"}},
        {"failed + failed", Before::failed, up::Failed{"t1"}, result::applied,
         EchoAfter{EchoState::failed, local, "t1", "ciao"}},
        {"failed + retried", Before::failed, up::Retried{"t1"}, result::applied,
         EchoAfter{EchoState::pending, local, "t1", "ciao"}},
        {"failed + sent", Before::failed, up::Sent{"t1", "$e1"}, result::applied,
         EchoAfter{EchoState::sent, remote, "$e1", "ciao"}},
        {"failed + cancelled", Before::failed, up::Cancelled{"t1"}, result::applied, {}},
        {"failed + edited", Before::failed, up::Edited{"t1", "nuovo"}, result::applied,
         EchoAfter{EchoState::failed, local, "t1", "nuovo"}},
        // Sent: only the same confirmation again is accepted.
        {"sent + queued same body", Before::sent, up::Queued{"t1", "ciao"}, result::applied,
         EchoAfter{EchoState::sent, remote, "$e1", "ciao"}},
        {"sent + queued other body", Before::sent, up::Queued{"t1", "altro"}, result::conflict,
         EchoAfter{EchoState::sent, remote, "$e1", "ciao"}},
        {"sent + failed", Before::sent, up::Failed{"t1"}, result::refused,
         EchoAfter{EchoState::sent, remote, "$e1", "ciao"}},
        {"sent + retried", Before::sent, up::Retried{"t1"}, result::refused,
         EchoAfter{EchoState::sent, remote, "$e1", "ciao"}},
        {"sent + same sent again", Before::sent, up::Sent{"t1", "$e1"}, result::applied,
         EchoAfter{EchoState::sent, remote, "$e1", "ciao"}},
        {"sent + sent with another event", Before::sent, up::Sent{"t1", "$e2"}, result::conflict,
         EchoAfter{EchoState::sent, remote, "$e1", "ciao"}},
        {"sent + cancelled", Before::sent, up::Cancelled{"t1"}, result::refused,
         EchoAfter{EchoState::sent, remote, "$e1", "ciao"}},
        {"sent + edited", Before::sent, up::Edited{"t1", "nuovo"}, result::refused,
         EchoAfter{EchoState::sent, remote, "$e1", "ciao"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalEchoList list = list_with(c.before);
        const LocalEcho neighbour = list.items.front();

        EXPECT_EQ(apply_outbox_update(list, room, c.update), c.want);

        ASSERT_FALSE(list.items.empty());
        EXPECT_EQ(list.items.front(), neighbour) << "the other echo must never change";
        const LocalEcho* echo = find_local_echo(list, "t1");
        if (!c.after) {
            EXPECT_EQ(echo, nullptr);
            EXPECT_EQ(list.items.size(), 1u);
            continue;
        }
        ASSERT_NE(echo, nullptr);
        EXPECT_EQ(list.items.size(), 2u) << "an echo is never duplicated";
        EXPECT_EQ(echo->state, c.after->state);
        EXPECT_EQ(echo->key_kind, c.after->key_kind);
        EXPECT_EQ(echo->key_id, c.after->key_id);
        EXPECT_EQ(echo->body, c.after->body);
        EXPECT_EQ(echo->key_room, room);
        EXPECT_EQ(echo->transaction_id, std::optional<std::string>("t1"));
    }
}

TEST(LocalEchoTest, AnotherAccountsRoomWithTheSameIdChangesNothing) {
    LocalEchoList list = list_with(Before::pending);
    const LocalEchoList before = list;
    const RoomKey other_account{room.room_id, room.account_id + 1};
    const RoomKey other_room{"!altra:example.org", room.account_id};
    for (const auto& key : {other_account, other_room}) {
        EXPECT_EQ(apply_outbox_update(list, key, up::Failed{"t1"}), result::other_room);
        EXPECT_EQ(apply_outbox_update(list, key, up::Queued{"t9", "x"}), result::other_room);
    }
    EXPECT_EQ(list, before);
}

TEST(LocalEchoTest, SentRefusesAnEventIdAlreadyBoundToAnotherTransaction) {
    LocalEchoList list = list_with(Before::sent); // t1 is bound to $e1
    const LocalEchoList before = list;
    EXPECT_EQ(apply_outbox_update(list, room, up::Sent{"t0", "$e1"}), result::conflict);
    EXPECT_EQ(list, before);
    EXPECT_EQ(apply_outbox_update(list, room, up::Sent{"t0", "$e0"}), result::applied);
    EXPECT_EQ(find_local_echo(list, "t0")->state, EchoState::sent);
}

TEST(LocalEchoTest, CancelRemovesEveryEchoOfTheTransactionAndKeepsOrder) {
    LocalEchoList list{room, {}};
    for (const auto* txn : {"a", "b", "c"})
        ASSERT_EQ(apply_outbox_update(list, room, up::Queued{txn, txn}), result::applied);
    // An echo list may be restored from elsewhere with a repeated transaction ID.
    append_local_echo(list,
                      LocalEcho{EchoKeyKind::local, "b", room, "b2", "b", EchoState::pending});
    EXPECT_EQ(apply_outbox_update(list, room, up::Cancelled{"b"}), result::applied);
    ASSERT_EQ(list.items.size(), 2u);
    EXPECT_EQ(list.items[0].key_id, "a");
    EXPECT_EQ(list.items[1].key_id, "c");
}

TEST(LocalEchoTest, CancelIsRefusedWhenAnyEchoOfTheTransactionIsSent) {
    LocalEchoList list = list_with(Before::pending);
    append_local_echo(list,
                      LocalEcho{EchoKeyKind::remote, "$e9", room, "x", "t1", EchoState::sent});
    const LocalEchoList before = list;
    EXPECT_EQ(apply_outbox_update(list, room, up::Cancelled{"t1"}), result::refused);
    EXPECT_EQ(list, before);
}

TEST(UnreadLabelTest, GivesTheItalianTexts) {
    struct Case {
        std::optional<std::uint64_t> count;
        std::string_view want;
    };
    const Case cases[] = {
        {std::nullopt, "Nuovi messaggi"}, {0, "0 nuovi messaggi"},
        {1, "1 nuovo messaggio"},         {2, "2 nuovi messaggi"},
        {42, "42 nuovi messaggi"},        {99, "99 nuovi messaggi"},
        {100, "99+ nuovi messaggi"},      {UINT64_MAX, "99+ nuovi messaggi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(unread_label(c.count), c.want);
    }
}

} // namespace
} // namespace pomeli::domain
