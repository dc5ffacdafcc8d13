// Timeline items built from real event shapes to the rows the window shows: every kind of
// message and state change, names and their fallbacks, and what yields no row.
#include "zidaru-zozado/src/sync/timeline_rows.hpp"

#include "matrix-client/src/rooms/room_info.hpp"
#include "matrix-client/src/timeline/timeline.hpp"
#include "zidaru-zozado/src/sync/row_texts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>

namespace pomeli::engine {
namespace {

using nlohmann::json;

// The account the rows are built for. item() compares senders with it to set the own flag, and
// room_source() hands it to the row builder.
constexpr std::string_view own = "@me:localhost";
// The default sender of event() and state(), so a case that names no sender is something Anna did.
constexpr std::string_view anna = "@anna:localhost";
constexpr std::string_view bruno = "@bruno:localhost";

// Every event gets the same ID and timestamp, which the message cases expect back unchanged in
// their rows. A test that needs distinct IDs sets event_id on the item afterwards.
json event(std::string type, json content, std::string sender = std::string(anna)) {
    return {{"event_id", "$e"},
            {"sender", std::move(sender)},
            {"origin_server_ts", 1700000000000},
            {"type", std::move(type)},
            {"content", std::move(content)}};
}

// A state event about `key`, sent by `sender`. Passing the same user as both makes a change people
// make to themselves, such as leaving. Leaving the sender out makes it something Anna did to
// someone else, such as a kick.
json state(std::string type, std::string key, json content, json prev = nullptr,
           std::string sender = std::string(anna)) {
    json e = event(std::move(type), std::move(content), std::move(sender));
    // Set even when it is empty: in Matrix the presence of the key, not its value, makes an event
    // a state event.
    e["state_key"] = std::move(key);
    // Without previous content the "unsigned" object is left out altogether, not filled with a
    // null, so the row builder sees a change with no known past.
    if (!prev.is_null())
        e["unsigned"] = {{"prev_content", std::move(prev)}};
    return e;
}

// Content of a membership event. Without a name the displayname key is absent, which makes the
// sentences fall back to the previous content, the member list or the user ID.
json member(std::string membership, std::optional<std::string> name = std::nullopt) {
    json c = {{"membership", std::move(membership)}};
    if (name)
        c["displayname"] = *name;
    return c;
}

// Adds the mark that item() looks for. Indexing creates "unsigned" when the event has none and
// keeps a prev_content that is already there.
json redacted(json e) {
    e["unsigned"]["redacted_because"] = {{"type", "m.room.redaction"}};
    return e;
}

// The item the client's timeline makes of the event, with what it reads straight from it.
mx::TimelineItem item(const json& e) {
    // An event that can't be read fails the test with its JSON. The default event used below then
    // lets the helper finish without reading an empty result.
    auto read = mx::read_timeline_event(e);
    EXPECT_TRUE(read) << e.dump();
    mx::TimelineItem item;
    // Every item has the same ID, so no expectation here may depend on telling items apart by it.
    item.id = 1;
    item.event = read ? *read : mx::TimelineEvent{};
    // Derived from the sender, so a test makes an own message just by passing `own` as the sender.
    // Tests of mismatched cases overwrite the flag.
    item.own = item.event.sender == own;
    item.redacted = item.event.unsigned_data.contains("redacted_because");
    // Redaction comes first: a redacted encrypted event is not also marked undecryptable.
    if (item.event.type == "m.room.encrypted" && !item.redacted)
        item.undecryptable = mx::UndecryptableInfo{"s", "k", "m.megolm.v1.aes-sha2"};
    // Only a thread relation gives a root. Annotations and replacements also name an event, but
    // must not turn their item into a thread reply.
    if (item.event.relation && item.event.relation->rel_type == "m.thread")
        item.thread_root = item.event.relation->event_id;
    return item;
}

// Anna and Bruno are members with names; everyone else is unknown to the room.
RowSource room_source(bool direct = false) {
    // Shared because the lookup below is copied into the returned source and outlives this
    // function. The transparent comparator lets it search by string_view without building a
    // string. Bruno has no avatar, so expected profiles of him end in nullopt. The last flag marks
    // an ambiguous name and is false for both.
    auto members = std::make_shared<std::map<std::string, mx::RoomMember, std::less<>>>();
    (*members)[std::string(anna)] = {std::string(anna), mx::Membership::joined, "Anna", "mxc://a/b",
                                     false};
    (*members)[std::string(bruno)] = {std::string(bruno), mx::Membership::joined, "Bruno",
                                      std::nullopt, false};
    // The source answers by callback: who the account is, who a member is, and whether the room is
    // a direct chat.
    return {std::string(own),
            [members](std::string_view id) -> std::optional<mx::RoomMember> {
                const auto found = members->find(id);
                // Unknown users, the own account among them, get no member, which is how the tests
                // reach the name fallbacks.
                if (found == members->end())
                    return std::nullopt;
                return found->second;
            },
            [direct] { return direct; }};
}

// Builds the rows of a single event. No value means the event makes no row. More than one row
// fails the test, though the first is still returned so that the caller's checks can run.
std::optional<HistoryRow> only_row(const json& e, const RowSource& source = room_source()) {
    const EventRows rows = rows_from_items({item(e)}, source);
    EXPECT_LE(rows.rows.size(), 1u);
    if (rows.rows.empty())
        return std::nullopt;
    return rows.rows.front();
}

// Each case goes through only_row(). The loop at the end checks the fields that all message rows
// share, and the case's own check looks at what is particular to its kind.
TEST(TimelineRows, MessageKindsGiveTheirTextsAndAttachments) {
    struct Case {
        std::string_view name;
        json event;
        std::string text;
        // Does nothing by default, so a case that is fully described by its text can leave it out.
        std::function<void(const HistoryRow&)> check = [](const HistoryRow&) {};
    };
    // Texts of media rows are built from the kind and the details known: an audio of 61500 ms
    // gives "1:01", a video of 5000 ms and 4096 bytes gives "0:05 · 4 KB", and a voice note
    // without a duration gives only its label. A redacted message keeps a row with a placeholder
    // text.
    const Case cases[] = {
        {"text", event("m.room.message", {{"msgtype", "m.text"}, {"body", "ciao"}}), "ciao"},
        {"formatted text keeps its ranges",
         event("m.room.message", {{"msgtype", "m.text"},
                                  {"body", "**ciao**"},
                                  {"format", "org.matrix.custom.html"},
                                  {"formatted_body", "<b>ciao</b>"}}),
         "ciao",
         [](const HistoryRow& r) {
             // The range covers the four letters of "ciao". The asterisks of the plain body appear
             // neither in the text nor in the range.
             EXPECT_EQ(r.heading_ranges, (std::vector<TextRange>{{0, 4, TextRangeKind::bold}}));
         }},
        {"notice", event("m.room.message", {{"msgtype", "m.notice"}, {"body", "avviso"}}),
         "avviso"},
        {"emote", event("m.room.message", {{"msgtype", "m.emote"}, {"body", "saluta"}}),
         "* saluta"},
        {"image with a caption and a path as file name",
         event("m.room.message", {{"msgtype", "m.image"},
                                  {"body", "una didascalia"},
                                  {"filename", "../../foto/.mare.png"},
                                  {"url", "mxc://x/y"},
                                  {"info", {{"size", 2048}}}}),
         "\uFFFCImmagine",
         [](const HistoryRow& r) {
             // Counted in bytes: the object replacement character takes three in UTF-8 and
             // "Immagine" eight.
             EXPECT_EQ(r.text.size(), 11u);
             // The directories go first, which leaves ".mare.png", and then the leading dot goes
             // too.
             EXPECT_EQ(r.attachment_name, "mare.png");
             EXPECT_EQ(r.attachment_size, 2048u);
             // The body counts as a caption because it differs from the file name. The next case
             // has both equal and expects none.
             EXPECT_EQ(r.caption, "una didascalia");
             // Images carry no media details, unlike the audio and video cases below.
             EXPECT_FALSE(r.media);
             EXPECT_TRUE(r.heading_ranges.empty());
         }},
        {"image named by its body has no caption",
         event("m.room.message", {{"msgtype", "m.image"},
                                  {"body", "mare.png"},
                                  {"filename", "mare.png"},
                                  {"url", "mxc://x/y"}}),
         "\uFFFCImmagine", [](const HistoryRow& r) { EXPECT_EQ(r.caption, std::nullopt); }},
        {"file named by its body",
         event("m.room.message", {{"msgtype", "m.file"},
                                  {"body", "relazione.pdf"},
                                  {"url", "mxc://x/y"},
                                  {"info", {{"size", 1572864}}}}),
         "File · relazione.pdf · 1.5 MB",
         [](const HistoryRow& r) {
             // With no filename key the body is the name, and so it is not a caption.
             EXPECT_EQ(r.attachment_name, "relazione.pdf");
             // The row keeps the exact bytes, while the text shows 1572864 / (1024 × 1024) = 1.5
             // MB.
             EXPECT_EQ(r.attachment_size, 1572864u);
         }},
        {"audio",
         event("m.room.message", {{"msgtype", "m.audio"},
                                  {"body", "canzone.ogg"},
                                  {"info", {{"duration", 61500}, {"size", 900}}}}),
         "Audio · 1:01",
         [](const HistoryRow& r) {
             // The details keep the full 61500 ms. The text drops the half second instead of
             // rounding up to 1:02, and leaves out the size of 900 bytes.
             EXPECT_EQ(r.media, (MediaDetails{61500, 900, std::nullopt}));
             EXPECT_EQ(r.attachment_name, "canzone.ogg");
         }},
        {"voice note without a duration",
         event("m.room.message", {{"msgtype", "m.audio"},
                                  {"body", "Voice message"},
                                  {"org.matrix.msc3245.voice", json::object()}}),
         "Nota vocale", [](const HistoryRow& r) { EXPECT_EQ(r.media, (MediaDetails{})); }},
        {"video with a thumbnail",
         event("m.room.message",
               {{"msgtype", "m.video"},
                {"body", "gita.mp4"},
                {"info", {{"duration", 5000}, {"size", 4096}, {"thumbnail_url", "mxc://x/t"}}}}),
         "Video · 0:05 · 4 KB",
         [](const HistoryRow& r) {
             // Guards the dereferences below. Inside this lambda it only ends the check, not the
             // whole test.
             ASSERT_TRUE(r.media);
             EXPECT_EQ(r.media->duration_ms, 5000u);
             // An unencrypted thumbnail is held as its plain mxc address.
             EXPECT_EQ(r.media->thumbnail, MediaSource(std::string("mxc://x/t")));
             EXPECT_EQ(r.attachment_size, 4096u);
         }},
        {"location",
         event("m.room.message",
               {{"msgtype", "m.location"}, {"body", "qui"}, {"geo_uri", "geo:45.4,9.2"}}),
         "Posizione"},
        {"sticker", event("m.sticker", {{"body", "gatto"}, {"url", "mxc://x/s"}}), "Sticker"},
        {"poll", event("m.poll.start", {{"m.poll", {{"question", {{"m.text", "Pizza?"}}}}}}),
         "Sondaggio"},
        {"unstable poll", event("org.matrix.msc3381.poll.start", json::object()), "Sondaggio"},
        {"redacted message", redacted(event("m.room.message", json::object())),
         "[Messaggio eliminato]", [](const HistoryRow& r) { EXPECT_TRUE(r.is_redacted); }},
        {"undecryptable",
         event(
             "m.room.encrypted",
             {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AwgA"}, {"session_id", "s"}}),
         "Cifrato · chiavi non disponibili",
         [](const HistoryRow& r) { EXPECT_FALSE(r.is_redacted); }},
        {"own message",
         event("m.room.message", {{"msgtype", "m.text"}, {"body", "io"}}, std::string(own)), "io",
         [](const HistoryRow& r) {
             EXPECT_TRUE(r.is_own);
             // The own account is not in the member list of room_source(), so its profile has the
             // ID alone.
             EXPECT_EQ(r.sender, (MemberProfile{std::string(own), {}, {}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto row = only_row(c.event);
        // Every case in this table must make a row. The first that does not ends the test, since
        // the checks below read it.
        ASSERT_TRUE(row);
        EXPECT_EQ(row->text, c.text);
        EXPECT_EQ(row->event_id, "$e");
        EXPECT_EQ(row->timestamp_ms, 1700000000000u);
        EXPECT_FALSE(row->is_state);
        // The own message is the one case not sent by Anna, and it checks its sender itself.
        if (c.event["sender"] == anna) {
            EXPECT_EQ(row->sender, (MemberProfile{std::string(anna), "Anna", "mxc://a/b"}));
            EXPECT_FALSE(row->is_own);
        }
        c.check(*row);
    }
}

// A reply points to its root through thread_root, and a root describes its thread through
// `thread`. Neither row may have both fields.
TEST(TimelineRows, ThreadRepliesAndRootsCarryTheirThreadFields) {
    // The reply also has the in-reply-to fallback that clients add for those without thread
    // support. It must still count as a thread reply.
    json reply = event("m.room.message", {{"msgtype", "m.text"},
                                          {"body", "risposta"},
                                          {"m.relates_to",
                                           {{"rel_type", "m.thread"},
                                            {"event_id", "$root"},
                                            {"is_falling_back", true},
                                            {"m.in_reply_to", {{"event_id", "$root"}}}}}});
    const auto reply_row = only_row(reply);
    ASSERT_TRUE(reply_row);
    EXPECT_EQ(reply_row->thread_root, "$root");
    EXPECT_FALSE(reply_row->thread);

    // The summary is put on the item by hand, because item() only reads what the event itself
    // says.
    mx::TimelineItem root =
        item(event("m.room.message", {{"msgtype", "m.text"}, {"body", "domanda"}}));
    mx::TimelineEvent latest;
    // Only the sender is set. The name "Bruno" expected below must therefore come from the member
    // list.
    latest.sender = bruno;
    root.thread_summary = mx::ThreadSummary{3, latest};
    const EventRows rows = rows_from_items({root}, room_source());
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_FALSE(rows.rows[0].thread_root);
    EXPECT_EQ(rows.rows[0].thread,
              (ThreadInfo{MemberProfile{std::string(bruno), "Bruno", std::nullopt}, 3, 0}));
    // The count of 3 stays when the latest reply is missing; only the sender becomes absent.
    root.thread_summary->latest_reply.reset();
    EXPECT_EQ(rows_from_items({root}, room_source()).rows[0].thread,
              (ThreadInfo{std::nullopt, 3, 0}))
        << "a latest reply not loaded has no sender";
}

// Edits and reactions sit on the item they change. Their own events make no rows, as the state
// table below checks.
TEST(TimelineRows, EditsShowTheirNewTextAndReactionsAreCountedPerKey) {
    // Kept untouched as the control: the checks at the end show that the edited flag and the
    // reactions come from the fields added to the copy.
    const mx::TimelineItem plain =
        item(event("m.room.message", {{"msgtype", "m.text"}, {"body", "primo"}}));
    mx::TimelineItem message = plain;
    // The event still says "primo", so the new text can only come from the edit's content.
    message.edit = mx::TimelineEdit{"$edit", {{"msgtype", "m.text"}, {"body", "corretto"}}, 2};
    using Sender = mx::ReactionGroup::Sender;
    // The flag after the senders says whether the own account is among them. The first group has
    // three senders with the own one in the middle, so its row must count 3 and carry "$r2", not
    // the first or last reaction.
    message.reactions = {
        {"👍",
         {Sender{"@a:x", "$r1", 1}, Sender{std::string(own), "$r2", 2}, Sender{"@c:x", "$r3", 3}},
         true},
        {"🎉", {Sender{"@a:x", "$r4", 4}}, false}};
    const EventRows rows = rows_from_items({message}, room_source());
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0].text, "corretto");
    EXPECT_TRUE(rows.rows[0].is_edited);
    EXPECT_EQ(rows.rows[0].reactions,
              (std::vector<ReactionCount>{{"👍", 3, "$r2"}, {"🎉", 1, std::nullopt}}))
        << "the account's own reaction is known by its event";
    const EventRows unedited = rows_from_items({plain}, room_source());
    ASSERT_EQ(unedited.rows.size(), 1u);
    EXPECT_FALSE(unedited.rows[0].is_edited);
    EXPECT_TRUE(unedited.rows[0].reactions.empty());
}

// Sender, state key and previous membership together pick the sentence. A "leave" by the member is
// a departure after "join" and a refusal after "invite". By someone else it is a kick after
// "join", a lifted ban after "ban" and a revoked invitation after "invite". A "ban" reads the same
// after "leave" and after "join".
TEST(TimelineRows, StateChangesGiveTheirSentences) {
    struct Case {
        std::string_view name;
        json event;
        std::optional<std::string> text; // none: no row
        // Membership rows belong to the member they are about, not to the one who acted: Anna
        // kicks Bruno, yet the row's sender is Bruno. Room changes belong to whoever made them,
        // hence the default.
        std::string_view row_sender = anna;
    };
    const std::string a(anna);
    const std::string b(bruno);
    const std::string carlo = "@carlo:localhost"; // not a member: the event names them
    // Names come from the event before the fallbacks. Carlo's name is in the new content when he
    // is invited and in the previous content when he refuses; with neither, the sentence says
    // "carlo" from his user ID. A rename starts from the old name in the event, so "Ann" appears
    // although the member list says Bruno. If name and avatar change together, only the name is
    // told, and a join that changes neither makes no row. A redacted room name makes none either,
    // unlike a redacted message.
    const Case cases[] = {
        {"join", state("m.room.member", b, member("join"), nullptr, b),
         "Bruno è entrato/a nella stanza", bruno},
        {"invitation accepted", state("m.room.member", b, member("join"), member("invite"), b),
         "Bruno è entrato/a nella stanza", bruno},
        {"left", state("m.room.member", b, member("leave"), member("join"), b),
         "Bruno è uscito/a dalla stanza", bruno},
        {"kicked", state("m.room.member", b, member("leave"), member("join")),
         "Anna ha rimosso Bruno dalla stanza", bruno},
        {"banned", state("m.room.member", b, member("ban"), member("leave")),
         "Anna ha bandito Bruno", bruno},
        {"kicked and banned", state("m.room.member", b, member("ban"), member("join")),
         "Anna ha bandito Bruno", bruno},
        {"unbanned", state("m.room.member", b, member("leave"), member("ban")),
         "Anna ha revocato il ban a Bruno", bruno},
        {"invited", state("m.room.member", carlo, member("invite", "Carlo")),
         "Anna ha invitato Carlo", carlo},
        {"invitation rejected",
         state("m.room.member", carlo, member("leave"), member("invite", "Carlo"), carlo),
         "Carlo ha rifiutato l'invito", carlo},
        {"invitation revoked", state("m.room.member", carlo, member("leave"), member("invite")),
         "Anna ha revocato l'invito a carlo", carlo},
        {"knock", state("m.room.member", carlo, member("knock"), nullptr, carlo), std::nullopt},
        {"display name changed",
         state("m.room.member", b, member("join", "Anna M."), member("join", "Ann"), b),
         "Ann ha cambiato il nome in Anna M.", bruno},
        {"first display name",
         state("m.room.member", carlo, member("join", "Carlo"), member("join"), carlo),
         "Carlo ha impostato il nome Carlo", carlo},
        {"display name removed",
         state("m.room.member", carlo, member("join"), member("join", "Carlo"), carlo),
         "Carlo ha rimosso il nome visualizzato", carlo},
        {"name and avatar changed give only the name",
         state("m.room.member", b,
               {{"membership", "join"}, {"displayname", "B"}, {"avatar_url", "mxc://n"}},
               member("join", "Bruno"), b),
         "Bruno ha cambiato il nome in B", bruno},
        {"avatar changed",
         state("m.room.member", b, {{"membership", "join"}, {"avatar_url", "mxc://n"}},
               member("join"), b),
         "Bruno ha cambiato l'avatar", bruno},
        {"profile unchanged",
         state("m.room.member", b, member("join", "B"), member("join", "B"), b), std::nullopt},
        {"room created", state("m.room.create", "", {{"creator", a}}),
         "Anna ha creato questa stanza."},
        {"room named", state("m.room.name", "", {{"name", "Gita"}}),
         "Anna ha cambiato il nome della stanza in «Gita»"},
        {"room name removed", state("m.room.name", "", {{"name", ""}}),
         "Anna ha rimosso il nome della stanza"},
        {"topic set", state("m.room.topic", "", {{"topic", "Montagna"}}),
         "Anna ha cambiato l'argomento della stanza in «Montagna»"},
        {"topic removed", state("m.room.topic", "", json::object()),
         "Anna ha rimosso l'argomento della stanza"},
        {"room avatar", state("m.room.avatar", "", {{"url", "mxc://r"}}),
         "Anna ha cambiato l'avatar della stanza"},
        {"redacted room name", redacted(state("m.room.name", "", json::object())), std::nullopt},
        {"other state", state("m.room.join_rules", "", {{"join_rule", "invite"}}), std::nullopt},
        {"a call", event("m.call.invite", {{"call_id", "c"}}), std::nullopt},
        {"a reaction",
         event("m.reaction", {{"m.relates_to",
                               {{"rel_type", "m.annotation"}, {"event_id", "$x"}, {"key", "👍"}}}}),
         std::nullopt},
        {"an edit",
         event("m.room.message",
               {{"msgtype", "m.text"},
                {"body", "* nuovo"},
                {"m.new_content", {{"msgtype", "m.text"}, {"body", "nuovo"}}},
                {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$x"}}}}),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto row = only_row(c.event);
        // Compares presence first, so an unwanted row fails as well as a missing one, and both
        // values can be read below.
        ASSERT_EQ(row.has_value(), c.text.has_value());
        if (!row)
            continue;
        EXPECT_EQ(row->text, *c.text);
        EXPECT_TRUE(row->is_state);
        // No case here is sent by the own account.
        EXPECT_FALSE(row->is_own);
        EXPECT_FALSE(row->is_redacted);
        EXPECT_FALSE(row->thread);
        // Tells the member acted upon from the one who acted, which the text alone would not show.
        EXPECT_EQ(row->sender.user_id, c.row_sender);
    }
}

// The same event type gives "Anna ha creato questa stanza." in the table above. Only the direct
// flag of the source differs in effect; the content is empty here, so the name comes from the
// event's sender.
TEST(TimelineRows, TheCreationOfADirectChatSaysSo) {
    const auto row = only_row(state("m.room.create", "", json::object()), room_source(true));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text, "Anna ha avviato questa conversazione diretta.");
}

// An echo makes a row only once it is sent, because only then does it have an event ID to show.
TEST(TimelineRows, LocalEchoesCountOnceSentAndTheStartMarkerSetsTheStart) {
    mx::TimelineItem echo =
        item(event("m.room.message", {{"msgtype", "m.text"}, {"body", "x"}}, std::string(anna)));
    // Without an ID of its own, the row can take "$sent" only from the echo.
    echo.event.event_id.clear();
    // Neither the sender nor this flag says the message is the account's own, so is_own below must
    // follow from the echo.
    echo.own = false;
    // Still being sent, with no event ID yet: no row.
    echo.local_echo = mx::LocalEcho{"txn1", mx::SendState::sending, std::nullopt};
    EXPECT_TRUE(rows_from_items({echo}, room_source()).rows.empty());
    echo.local_echo = mx::LocalEcho{"txn1", mx::SendState::sent, "$sent"};
    const EventRows sent = rows_from_items({echo}, room_source());
    ASSERT_EQ(sent.rows.size(), 1u);
    EXPECT_EQ(sent.rows[0].event_id, "$sent");
    EXPECT_TRUE(sent.rows[0].is_own);

    // The server's copy of what this device sent names its transaction; another's does not.
    auto copy =
        item(event("m.room.message", {{"msgtype", "m.text"}, {"body", "x"}}, std::string(own)));
    copy.event.unsigned_data["transaction_id"] = "txn1";
    const EventRows own_copy = rows_from_items({copy}, room_source());
    ASSERT_EQ(own_copy.rows.size(), 1u);
    EXPECT_EQ(own_copy.rows[0].transaction_id, "txn1");
    // The transaction ID is still in the event, but it is not passed on for an item that isn't the
    // account's own.
    copy.own = false;
    EXPECT_EQ(rows_from_items({copy}, room_source()).rows[0].transaction_id, std::nullopt);

    // No items at all is not the same as the start of the room: only the marker sets the flag.
    EXPECT_FALSE(rows_from_items({}, room_source()).reached_start);
    mx::TimelineItem start;
    start.kind = mx::TimelineItem::Kind::timeline_start;
    const EventRows only_start = rows_from_items({start}, room_source());
    // The marker sets the flag without making a row.
    EXPECT_TRUE(only_start.rows.empty());
    EXPECT_TRUE(only_start.reached_start);
}

// newest_rows_from_items() must agree with the end of what rows_from_items() gives, so the full
// result serves as the expectation in every case.
TEST(TimelineRows, TheNewestRowsAreTheTailOfAllRows) {
    mx::TimelineItem start;
    start.kind = mx::TimelineItem::Kind::timeline_start;
    const auto text = [](std::string body) {
        // The body is copied, not moved, because the event ID is made from it next. Distinct IDs
        // keep the rows apart when they are compared.
        auto message = item(event("m.room.message", {{"msgtype", "m.text"}, {"body", body}}));
        message.event.event_id = "$" + body;
        return message;
    };
    // Items that make no row of their own, among those that do.
    auto reaction = item(event(
        "m.reaction",
        {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$uno"}, {"key", "👍"}}}}));
    // An echo still being sent makes no row, as the test above shows.
    auto unsent = text("in coda");
    unsent.local_echo = mx::LocalEcho{"txn", mx::SendState::sending, std::nullopt};
    // Eight items but four rows: uno, due, tre and quattro.
    const std::vector<mx::TimelineItem> items = {
        start, text("uno"), reaction, text("due"), text("tre"), unsent, reaction, text("quattro")};
    struct Case {
        std::string_view name;
        std::vector<mx::TimelineItem> items;
        // Counts rows, not items.
        std::size_t newest;
    };
    // Asking for 10 or 4 keeps all four rows, asking for 2 keeps "tre" and "quattro", and asking
    // for 1 keeps "quattro". In the last case the reaction and the unsent message just above must
    // not pass for older rows; "tre" further up is what makes older_left_out true.
    const Case cases[] = {
        {"fewer rows than asked, from the start", items, 10},
        {"exactly the rows there are", items, 4},
        {"older rows left out", items, 2},
        {"no start marker", {items.begin() + 1, items.end()}, 10},
        {"items without rows above the ones asked", items, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EventRows all = rows_from_items(c.items, room_source());
        const NewestRows newest = newest_rows_from_items(c.items, room_source(), c.newest);
        // Limits the request to the rows there are, so the iterator below can't go before the
        // beginning.
        const std::size_t kept = std::min(c.newest, all.rows.size());
        EXPECT_EQ(newest.rows.rows, std::vector<HistoryRow>(all.rows.end() - kept, all.rows.end()));
        EXPECT_EQ(newest.older_left_out, kept < all.rows.size());
        // The start counts as reached only if no row was left out. With 2 asked, the marker is
        // among the items but the flag must stay false; with exactly 4 it must be true.
        EXPECT_EQ(newest.rows.reached_start, all.reached_start && kept == all.rows.size());
    }
}

TEST(MemberProfile, NamesAreTrimmedAndAmbiguousOnesCarryTheUserId) {
    struct Case {
        std::string_view name;
        std::optional<mx::RoomMember> member;
        MemberProfile want;
    };
    const std::string a(anna);
    // Trimming covers the no-break space and the tab as well as plain spaces, and a name with
    // nothing left counts as absent. An ambiguous name gets the user ID in brackets so that two
    // people called Anna can be told apart.
    const Case cases[] = {
        {"unknown member", std::nullopt, {a, {}, {}}},
        {"trimmed",
         mx::RoomMember{a, mx::Membership::joined, "\u00A0 Anna \t", "mxc://a", false},
         {a, "Anna", "mxc://a"}},
        {"blank is absent",
         mx::RoomMember{a, mx::Membership::joined, "  ", {}, false},
         {a, {}, {}}},
        {"ambiguous",
         mx::RoomMember{a, mx::Membership::joined, "Anna", {}, true},
         {a, "Anna (@anna:localhost)", {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(member_profile_of(a, c.member), c.want);
    }
}

// A usable display name wins, then the part of the user ID before the colon, then the whole ID,
// then a fixed word.
TEST(MemberDisplayName, FallsBackToTheLocalpartShortened) {
    struct Case {
        std::optional<std::string> display_name;
        std::string user_id;
        std::string want;
    };
    // A display name that only repeats the user ID in other letter case, the placeholder "Unknown
    // User" and blanks all count as no name. "@:x" has an empty localpart, so the whole ID is
    // shown. A localpart of 24 letters fits; one of 25 becomes 23 letters and an ellipsis, again
    // 24 characters. The last case shows that a chosen name of 40 letters is not shortened.
    const Case cases[] = {
        {"Anna", "@anna:x", "Anna"},
        {"@ANNA:x", "@anna:x", "anna"},
        {"Unknown User", "@anna:x", "anna"},
        {"   ", "@anna:x", "anna"},
        {std::nullopt, "@@anna:x", "anna"},
        {std::nullopt, "@:x", "@:x"},
        {std::nullopt, "", "Un utente"},
        {std::nullopt, "@abcdefghijklmnopqrstuvwxy:x", "abcdefghijklmnopqrstuvw…"},
        {std::nullopt, "@abcdefghijklmnopqrstuvwx:x", "abcdefghijklmnopqrstuvwx"},
        {std::string(40, 'n'), "@anna:x", std::string(40, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user_id);
        EXPECT_EQ(member_display_name(c.display_name, c.user_id), c.want);
    }
}

TEST(AttachmentDisplayName, KeepsASafeShortBaseName) {
    struct Case {
        std::string_view name;
        std::string input;
        std::string want;
    };
    // Both kinds of slash separate directories. Dots and blanks are dropped only at the front, so
    // "nascosto. " keeps its end. The control character literal is split after \x7F because the
    // "c" that follows is a hex digit and would join the escape. The limit counts characters, not
    // bytes: the last case starts with a two-byte letter and keeps 120 characters in 121 bytes.
    const Case cases[] = {
        {"plain", "foto.png", "foto.png"},
        {"unix path", "/home/a/foto.png", "foto.png"},
        {"windows path", "C:\\Users\\a\\foto.png", "foto.png"},
        {"dot and blank lead", "dir/. .nascosto. ", "nascosto. "},
        {"ends in a slash", "dir/", "allegato"},
        {"empty", "", "allegato"},
        {"control characters",
         "a\tb\x7F"
         "c\u0085d.txt",
         "abcd.txt"},
        {"long", std::string(130, 'x'), std::string(120, 'x')},
        {"long multibyte", std::string(130 / 2 * 2, 'x').replace(0, 0, "è"),
         "è" + std::string(119, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attachment_display_name(c.input), c.want);
    }
}

} // namespace
} // namespace pomeli::engine
