// The single-line text model: UTF-16 offsets over UTF-8 text, the refusals that leave it as
// it was, the editing keys, input-method compositions, and the wiping of every buffer it lets go.
#include "dezazo-rurodir/src/signin/credential_input.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace pomeli {
namespace {

// U+1F600 takes two UTF-16 units and four bytes.
constexpr std::string_view grin = "\xF0\x9F\x98\x80";

// A snapshot of what the tests can observe of an input, compared as one value so that a case also
// catches a field it did not mean to change. The constructor lets a case leave out the
// composition, as in {"abcde", {0, 0}, 0}.
struct State {
    State(std::string text, Utf16Range selection, std::uint64_t cursor,
          std::optional<Utf16Range> marked = std::nullopt)
        : text(std::move(text)), selection(selection), cursor(cursor), marked(marked) {}

    std::string text;
    Utf16Range selection;
    // Held apart from the selection because it is the end that moves. After two shift+left from
    // the end of "abcde" the selection is (3, 5) and the cursor 3, while extending forward to the
    // same (3, 5) leaves the cursor at 5.
    std::uint64_t cursor = 0;
    // Absent and empty are different states: (2, 2) is a composition that holds no text yet still
    // blocks the keys, nullopt is no composition at all.
    std::optional<Utf16Range> marked;

    friend bool operator==(const State&, const State&) = default;
};

// GoogleTest finds this through the namespace of State and uses it for failure messages. The
// marked range is printed only when present, so an empty composition can be told from a missing
// one.
std::ostream& operator<<(std::ostream& out, const State& s) {
    out << '"' << s.text << "\" sel (" << s.selection.start << ", " << s.selection.end
        << ") cursor " << s.cursor;
    if (s.marked)
        out << " marked (" << s.marked->start << ", " << s.marked->end << ')';
    return out;
}

// The text is copied into a string of its own, so the snapshot stays valid after the input is
// edited, wiped or moved from.
State state_of(const CredentialInput& input) {
    return {std::string(input.text().view()), input.selected_range(), input.cursor(),
            input.marked_range()};
}

// Fills an empty input through the ordinary commit path, which leaves the caret after the last
// unit; the cases count on that starting point. A refused text is reported but does not stop the
// test, since a fatal assertion cannot be used in a function that returns a value.
CredentialInput with_text(std::string_view text, bool masked = false) {
    CredentialInput input(masked);
    EXPECT_TRUE(input.commit_field_text(std::nullopt, text));
    return input;
}

// An aggregate, so the flags in the tables go by position: {"a", true} is control+a and {"left",
// false, true} is shift+left.
struct Key {
    std::string_view name;
    bool control = false;
    bool shift = false;
};

// Keys pressed after the text was typed (the caret at the end), then the key under test.
TEST(CredentialInput, EditingKeys) {
    struct Case {
        const char* name;
        std::string_view text;
        // Setup only: each of these keys must report itself handled, or the test stops.
        std::vector<Key> before;
        Key key;
        // Handled does not mean changed. Backspace at the start returns true and leaves the state
        // alone, while control+left returns false.
        bool handled;
        State want;
    };
    // Four UTF-16 units in six bytes: 'a' is unit 0, the astral character units 1 and 2, 'b' unit
    // 3. Offset 2 falls between the surrogates, so caret steps have to go from 1 to 3 and back.
    const std::string mixed = std::string("a") + std::string(grin) + "b";
    // The shifted cases pin down the anchor. In the shift+home then shift+end case two lefts put
    // the caret at 3, shift+home selects (0, 3) with the cursor at 0, and shift+end then swings
    // round the anchor 3 to give (3, 5) with the cursor at 5. Had the anchor followed the cursor,
    // the result would be (0, 5).
    const Case cases[] = {
        {"home moves to the start", "abcde", {}, {"home"}, true, {"abcde", {0, 0}, 0}},
        {"end moves to the end", "abcde", {{"home"}}, {"end"}, true, {"abcde", {5, 5}, 5}},
        {"left one step", "abcde", {}, {"left"}, true, {"abcde", {4, 4}, 4}},
        {"right at the end stays", "abcde", {}, {"right"}, true, {"abcde", {5, 5}, 5}},
        {"shift+left twice",
         "abcde",
         {{"left", false, true}},
         {"left", false, true},
         true,
         {"abcde", {3, 5}, 3}},
        {"then shift+right shrinks from the moving end",
         "abcde",
         {{"left", false, true}, {"left", false, true}},
         {"right", false, true},
         true,
         {"abcde", {4, 5}, 4}},
        {"left collapses a selection to its start",
         "abcde",
         {{"home"},
          {"right"},
          {"right", false, true},
          {"right", false, true},
          {"right", false, true}},
         {"left"},
         true,
         {"abcde", {1, 1}, 1}},
        {"right collapses a selection to its end",
         "abcde",
         {{"home"},
          {"right"},
          {"right", false, true},
          {"right", false, true},
          {"right", false, true}},
         {"right"},
         true,
         {"abcde", {4, 4}, 4}},
        {"shift+home selects back to the start",
         "abcde",
         {{"left"}},
         {"home", false, true},
         true,
         {"abcde", {0, 4}, 0}},
        {"shift+end after shift+home keeps the old caret as anchor",
         "abcde",
         {{"left"}, {"left"}, {"home", false, true}},
         {"end", false, true},
         true,
         {"abcde", {3, 5}, 5}},
        {"backspace deletes before the caret",
         "abcde",
         {{"left"}},
         {"backspace"},
         true,
         {"abce", {3, 3}, 3}},
        {"backspace at the start changes nothing",
         "abcde",
         {{"home"}},
         {"backspace"},
         true,
         {"abcde", {0, 0}, 0}},
        {"delete after the caret", "abcde", {{"home"}}, {"delete"}, true, {"bcde", {0, 0}, 0}},
        {"delete at the end changes nothing", "abcde", {}, {"delete"}, true, {"abcde", {5, 5}, 5}},
        {"backspace deletes a selection",
         "abcde",
         {{"left", false, true}, {"left", false, true}},
         {"backspace"},
         true,
         {"abc", {3, 3}, 3}},
        {"delete deletes a selection",
         "abcde",
         {{"home", false, true}},
         {"delete"},
         true,
         {"", {0, 0}, 0}},
        {"backspace takes a whole astral character",
         mixed,
         {{"left"}},
         {"backspace"},
         true,
         {"ab", {1, 1}, 1}},
        {"left steps over an astral character",
         mixed,
         {{"left"}},
         {"left"},
         true,
         {mixed, {1, 1}, 1}},
        {"right steps over an astral character",
         mixed,
         {{"home"}, {"right"}},
         {"right"},
         true,
         {mixed, {3, 3}, 3}},
        {"delete takes a whole astral character",
         mixed,
         {{"home"}, {"right"}},
         {"delete"},
         true,
         {"ab", {1, 1}, 1}},
        {"control+a selects all", "abcde", {{"home"}}, {"a", true}, true, {"abcde", {0, 5}, 5}},
        {"control+shift+a selects all", "abcde", {}, {"a", true, true}, true, {"abcde", {0, 5}, 5}},
        {"control+left is not handled", "abcde", {}, {"left", true}, false, {"abcde", {5, 5}, 5}},
        {"control+c is not handled", "abcde", {}, {"c", true}, false, {"abcde", {5, 5}, 5}},
        {"other keys are not handled", "abcde", {}, {"tab"}, false, {"abcde", {5, 5}, 5}},
        {"enter is not handled", "abcde", {}, {"enter"}, false, {"abcde", {5, 5}, 5}},
        {"keys on an empty text", "", {}, {"backspace"}, true, {"", {0, 0}, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CredentialInput input = with_text(c.text);
        // A fatal check, because the key under test would otherwise start from the wrong caret and
        // its own failure would mislead.
        for (const Key& k : c.before)
            ASSERT_TRUE(input.handle_field_key(k.name, k.control, k.shift));
        EXPECT_EQ(input.handle_field_key(c.key.name, c.key.control, c.key.shift), c.handled);
        // Compared for unhandled keys too: returning false must also mean that text, selection and
        // cursor are untouched.
        EXPECT_EQ(state_of(input), c.want);
    }
}

TEST(CredentialInput, InsertionsAndTheirRefusals) {
    struct Case {
        const char* name;
        std::string before;
        // With nullopt the insertion goes to the current selection, which here is the bare caret
        // at the end of the starting text.
        std::optional<Utf16Range> range;
        std::string insert;
        bool accepted;
        std::string want_text;
        // An accepted edit leaves a bare caret at the range's start plus the inserted units: "X"
        // over (1, 3) gives 2. A refused one keeps the caret where the starting text left it.
        Utf16Range want_selection;
    };
    // Six bytes below the 4096 limit. Seven more make 4097 and are refused, while sixteen over a
    // range of ten give 4090 - 10 + 16 = 4096 and fit, so the limit applies to the result and not
    // to the length before the removal.
    const std::string a4090(4090, 'a');
    const std::string mixed = std::string("a") + std::string(grin) + "b";
    // Several cases sit on either side of a boundary: U+009F is the last C1 control and is
    // refused, U+00A0 is the next code point and passes; 4096 bytes fit and 4097 do not. The
    // refusals expect the old text whole, never a shortened or filtered insertion.
    const Case cases[] = {
        {"insertion at the caret", "ab", std::nullopt, "cd", true, "abcd", {4, 4}},
        {"replacing a range", "abcde", Utf16Range{1, 3}, "X", true, "aXde", {2, 2}},
        {"an empty insertion deletes the range", "abcde", Utf16Range{0, 5}, "", true, "", {0, 0}},
        {"a line feed refuses the whole insertion",
         "x",
         std::nullopt,
         "ab\ncd",
         false,
         "x",
         {1, 1}},
        {"carriage return refused", "", std::nullopt, "a\rb", false, "", {0, 0}},
        {"tab refused", "", std::nullopt, "a\tb", false, "", {0, 0}},
        {"DEL refused", "", std::nullopt, "a\x7f", false, "", {0, 0}},
        {"U+009F refused", "", std::nullopt, "\xC2\x9F", false, "", {0, 0}},
        {"U+00A0 accepted", "", std::nullopt, "\xC2\xA0", true, "\xC2\xA0", {1, 1}},
        {"a broken byte sequence refused", "", std::nullopt, "a\xC3", false, "", {0, 0}},
        {"an encoded surrogate refused", "", std::nullopt, "\xED\xA0\x80", false, "", {0, 0}},
        {"exactly 4096 bytes fit",
         "",
         std::nullopt,
         std::string(4096, 'b'),
         true,
         std::string(4096, 'b'),
         {4096, 4096}},
        {"4097 bytes refused", "", std::nullopt, std::string(4097, 'b'), false, "", {0, 0}},
        {"a result over the limit refused whole, not cut",
         a4090,
         std::nullopt,
         "1234567",
         false,
         a4090,
         {4090, 4090}},
        {"a replacement that frees room fits",
         a4090,
         Utf16Range{0, 10},
         "1234567890123456",
         true,
         "1234567890123456" + std::string(4080, 'a'),
         {16, 16}},
        {"an astral insertion counts two units",
         "ab",
         Utf16Range{1, 1},
         std::string(grin),
         true,
         mixed,
         {3, 3}},
        {"a range inside an astral character refused",
         mixed,
         Utf16Range{2, 3},
         "x",
         false,
         mixed,
         {4, 4}},
        {"a reversed range refused", "abc", Utf16Range{2, 1}, "x", false, "abc", {3, 3}},
        {"a range past the end refused", "abc", Utf16Range{3, 4}, "x", false, "abc", {3, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CredentialInput input = with_text(c.before);
        // Nothing has been composed yet, so this is an absent range, and the comparison below
        // checks that neither an accepted nor a refused commit starts a composition.
        const std::optional<Utf16Range> marked = input.marked_range();
        EXPECT_EQ(input.commit_field_text(c.range, c.insert), c.accepted);
        EXPECT_EQ(input.text().view(), c.want_text);
        EXPECT_EQ(input.selected_range(), c.want_selection);
        // The expected selections are all bare carets, so the cursor can be checked against the
        // end without a column of its own.
        EXPECT_EQ(input.cursor(), c.want_selection.end);
        EXPECT_EQ(input.marked_range(), marked);
        // Every accepted edit leaves a buffer of exactly the text's length.
        EXPECT_EQ(input.text().capacity(), input.text().size());
    }
}

TEST(CredentialInput, OffsetsAndTheDisplayText) {
    const std::string mixed = std::string("a") + std::string(grin) + "b";
    struct Case {
        const char* name;
        bool masked;
        std::uint64_t start;
        std::uint64_t end;
        // nullopt stands for a refused range, an empty string for a valid range of no length, such
        // as (4, 4) at the end of the text.
        std::optional<std::string> want;
    };
    // The same offsets give different answers by mode. Plain text cannot be cut at offset 2,
    // inside the surrogate pair, so (1, 2) is refused; the masked display has one bullet for each
    // UTF-16 unit, so (1, 2) is simply one bullet. Bounds and order are checked in both modes.
    const Case cases[] = {
        {"plain whole text", false, 0, 4, mixed},
        {"plain astral character", false, 1, 3, std::string(grin)},
        {"plain range ending inside a character", false, 1, 2, std::nullopt},
        {"plain range starting inside a character", false, 2, 3, std::nullopt},
        {"plain reversed range", false, 3, 1, std::nullopt},
        {"plain past the end", false, 0, 5, std::nullopt},
        {"plain empty range at the end", false, 4, 4, std::string()},
        {"masked half a character is one bullet", true, 1, 2, "\u2022"},
        {"masked whole text", true, 0, 4, "\u2022\u2022\u2022\u2022"},
        {"masked past the end", true, 3, 5, std::nullopt},
        {"masked reversed", true, 2, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CredentialInput input = with_text(mixed, c.masked);
        EXPECT_EQ(input.text_for_utf16_range(c.start, c.end), c.want);
    }

    CredentialInput plain = with_text(mixed);
    CredentialInput masked = with_text(mixed, true);
    EXPECT_EQ(plain.utf16_length(), 4u);
    EXPECT_EQ(plain.field_display_text(), mixed);
    // Four bullets for three characters: counting units keeps the offsets of the masked display
    // equal to those of the text behind it.
    EXPECT_EQ(masked.field_display_text(), "\u2022\u2022\u2022\u2022");

    // Three refusals in a row, for a split character, a reversed range and an end past the text;
    // the check after them shows that none moved the selection from (4, 4).
    EXPECT_FALSE(plain.select_utf16_range(2, 3));
    EXPECT_FALSE(plain.select_utf16_range(3, 1));
    EXPECT_FALSE(plain.select_utf16_range(0, 5));
    EXPECT_EQ(plain.selected_range(), (Utf16Range{4, 4}));
    EXPECT_TRUE(plain.select_utf16_range(1, 3));
    EXPECT_EQ(plain.selected_range(), (Utf16Range{1, 3}));
    // Selecting is a step of other operations: the cursor stays where it was.
    EXPECT_EQ(plain.cursor(), 4u);
}

// A composition as input methods drive it: each step is a replace-and-mark, a commit or an
// unmark, or a key that must be refused while a composition lasts.
TEST(CredentialInput, Compositions) {
    enum class Op { mark, commit, unmark, key };
    struct Step {
        // The defaults keep ordinary steps short, as in {Op::mark, "k"}; a step spells out the
        // later arguments when it gives a range or expects a refusal.
        Step(Op op, std::string text = {}, std::optional<Utf16Range> range = std::nullopt,
             std::optional<Utf16Range> selection = std::nullopt, bool want_result = true)
            : op(op), text(std::move(text)), range(range), selection(selection),
              want_result(want_result) {}

        Op op;
        // For a key step this holds the key's name rather than text to insert.
        std::string text;
        // Without a range, a step replaces the running composition if there is one and the
        // selection otherwise. That is why marking "k" and then "ka" after "ab" builds "abka" and
        // not "abkka".
        std::optional<Utf16Range> range;
        // Counted from the start of the composed text, not of the field: (1, 2) within "xyz"
        // marked at 2 becomes the selection (3, 4).
        std::optional<Utf16Range> selection;
        // Not looked at for an unmark step, which has no result to compare.
        bool want_result;
    };
    struct Case {
        const char* name;
        std::string start;
        std::vector<Step> steps;
        State want;
    };
    // A commit with its own range leaves the composed text standing: "abcd" with "xy" marked is
    // "abcdxy", and "Z" over (0, 1) makes it "Zbcdxy" with the caret at 1 and no composition. The
    // refused steps expect text, selection and composition all as before, so a bad selection must
    // be found before the text is replaced.
    const Case cases[] = {
        {"a composition grows and is committed",
         "ab",
         {{Op::mark, "k"}, {Op::mark, "ka"}, {Op::commit, "か"}},
         {"abか", {3, 3}, 3, std::nullopt}},
        {"the composition sits where the caret was",
         "ab",
         {{Op::key, "home"}, {Op::key, "right"}, {Op::mark, "xy"}},
         {"axyb", {3, 3}, 3, Utf16Range{1, 3}}},
        {"keys are refused during a composition, select-all included",
         "ab",
         {{Op::mark, "x"},
          {Op::key, "left", {}, {}, false},
          {Op::key, "backspace", {}, {}, false},
          {Op::key, "a", {}, {}, false}},
         {"abx", {3, 3}, 3, Utf16Range{2, 3}}},
        {"a new selection inside the composed text",
         "ab",
         {{Op::mark, "xyz", std::nullopt, Utf16Range{1, 2}}},
         {"abxyz", {3, 4}, 4, Utf16Range{2, 5}}},
        {"a new selection beyond the composed text refuses the whole step",
         "ab",
         {{Op::mark, "xy", std::nullopt, Utf16Range{0, 3}, false}},
         {"ab", {2, 2}, 2, std::nullopt}},
        {"a reversed new selection is refused",
         "ab",
         {{Op::mark, "xy", std::nullopt, Utf16Range{2, 1}, false}},
         {"ab", {2, 2}, 2, std::nullopt}},
        {"a new selection inside an astral character is refused",
         "",
         {{Op::mark, std::string(grin), std::nullopt, Utf16Range{1, 1}, false}},
         {"", {0, 0}, 0, std::nullopt}},
        {"an empty composed text leaves an empty, present composition",
         "ab",
         {{Op::mark, "x"}, {Op::mark, ""}, {Op::key, "left", {}, {}, false}},
         {"ab", {2, 2}, 2, Utf16Range{2, 2}}},
        {"unmark keeps the composed text and frees the keys",
         "ab",
         {{Op::mark, "xy"}, {Op::unmark}, {Op::key, "left"}},
         {"abxy", {3, 3}, 3, std::nullopt}},
        {"a composition replaces the selection",
         "abcd",
         {{Op::key, "a"}, {Op::mark, "Q"}},
         {"Q", {1, 1}, 1, Utf16Range{0, 1}}},
        {"a composition over a given range",
         "abcd",
         {{Op::mark, "X", Utf16Range{1, 3}}},
         {"aXd", {2, 2}, 2, Utf16Range{1, 2}}},
        {"a commit over a given range ends the composition",
         "abcd",
         {{Op::mark, "xy"}, {Op::commit, "Z", Utf16Range{0, 1}}},
         {"Zbcdxy", {1, 1}, 1, std::nullopt}},
        {"a refused composed text changes nothing",
         "ab",
         {{Op::mark, "x"}, {Op::mark, "y\n", std::nullopt, std::nullopt, false}},
         {"abx", {3, 3}, 3, Utf16Range{2, 3}}},
        {"an astral composition counts two units",
         "",
         {{Op::mark, std::string(grin)}},
         {std::string(grin), {2, 2}, 2, Utf16Range{0, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CredentialInput input = with_text(c.start);
        // Each step's result is checked as it happens, but the state only after the last one, so
        // the expected state covers the sequence as a whole.
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.text);
            switch (step.op) {
            case Op::mark:
                EXPECT_EQ(input.replace_and_mark_field_text(step.range, step.text, step.selection),
                          step.want_result);
                break;
            case Op::commit:
                EXPECT_EQ(input.commit_field_text(step.range, step.text), step.want_result);
                break;
            case Op::unmark:
                input.unmark();
                break;
            case Op::key:
                // The name "a" is sent with control held, so in these tables it stands for
                // select-all; the other keys go without modifiers.
                EXPECT_EQ(input.handle_field_key(step.text, step.text == "a", false),
                          step.want_result);
                break;
            }
        }
        EXPECT_EQ(state_of(input), c.want);
    }
}

TEST(CredentialInput, TakingWipingAndMoving) {
    CredentialInput input = with_text("secret", false);
    // Leaves a composition open on purpose, so that the check after take_text shows that the
    // marked range goes along with the text.
    input.replace_and_mark_field_text(std::nullopt, "x", std::nullopt);
    // Read after the last edit, because an edit puts the text in a new buffer and an earlier
    // address would no longer be the one handed over.
    const std::uint8_t* held = input.text().data();
    mx::SecretBuffer taken = input.take_text();
    EXPECT_EQ(taken.view(), "secretx");
    EXPECT_EQ(taken.data(), held) << "the buffer itself moves out, no copy is made";
    EXPECT_EQ(state_of(input), (State{"", {0, 0}, 0, std::nullopt}));
    EXPECT_FALSE(input.masked()) << "taking the text keeps the masking";

    CredentialInput plain = with_text("abc");
    // Wiping turns masking on even though this input began unmasked; reset below clears the same
    // state but leaves the input unmasked.
    plain.wipe_field_input();
    EXPECT_EQ(state_of(plain), (State{"", {0, 0}, 0, std::nullopt}));
    EXPECT_TRUE(plain.masked());

    CredentialInput reset = with_text("abc");
    reset.reset();
    EXPECT_EQ(state_of(reset), (State{"", {0, 0}, 0, std::nullopt}));
    EXPECT_FALSE(reset.masked());

    CredentialInput source = with_text("pass", false);
    const std::uint8_t* source_bytes = source.text().data();
    CredentialInput moved(std::move(source));
    EXPECT_EQ(moved.text().view(), "pass");
    EXPECT_EQ(moved.text().data(), source_bytes);
    EXPECT_EQ(moved.cursor(), 4u);
    // Reading the source after the move is deliberate: its range, cursor and composition must be
    // cleared with the text, or they would point into text it no longer holds.
    EXPECT_EQ(state_of(source), (State{"", {0, 0}, 0, std::nullopt}));
    EXPECT_TRUE(source.masked()) << "an input moved out of leaves an empty masked one";
}

// Every buffer the model lets go of, as the observer saw it just before its release.
class ReleasedBuffers {
  public:
    // The observer holds a pointer to this object, so the object has to stay in place and outlive
    // the inputs it watches.
    ReleasedBuffers() {
        observe_released_credential_buffers([this](std::span<const std::uint8_t> buffer) {
            // Judged inside the callback, while the bytes can still be read; only the size and the
            // verdict are kept, not the span.
            const bool zero =
                std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; });
            released_.push_back({buffer.size(), zero});
        });
    }
    // Installs an empty observer. Without this, buffers released by later tests would call into a
    // destroyed object.
    ~ReleasedBuffers() { observe_released_credential_buffers({}); }

    struct Released {
        // The length of the span handed to the observer. The zero check runs over all of it, not
        // just the part the text filled.
        std::size_t capacity;
        bool zero;
        friend bool operator==(const Released&, const Released&) = default;
    };
    // Hands over the records and starts a new list, so each call covers what was released since
    // the one before.
    std::vector<Released> take() { return std::exchange(released_, {}); }

  private:
    std::vector<Released> released_;
};

// GoogleTest's printing hook for a type without a stream operator; it has to be in the type's own
// namespace to be found.
void PrintTo(const ReleasedBuffers::Released& r, std::ostream* out) {
    *out << "{capacity " << r.capacity << (r.zero ? ", zeroed}" : ", NOT zeroed}");
}

TEST(CredentialInput, EveryReleasedBufferIsZeroedOverItsWholeCapacity) {
    using Released = ReleasedBuffers::Released;
    // Declared before the inputs so that it is destroyed after them and records their last buffers
    // too.
    ReleasedBuffers released;
    struct Case {
        const char* name;
        std::function<void(CredentialInput&)> edit;
        // In order of release. The results of the edits themselves are not checked here, except
        // for the text that was taken.
        std::vector<Released> want;
    };
    // Each case starts from the masked text "hunter2" (7 bytes) with the caret at the end.
    const Case cases[] = {
        {"typing one character",
         [](CredentialInput& in) { in.commit_field_text(std::nullopt, "!"); },
         {{7, true}}},
        {"backspace",
         [](CredentialInput& in) { in.handle_field_key("backspace", false, false); },
         {{7, true}}},
        {"delete of a selection",
         [](CredentialInput& in) {
             // Selecting all releases nothing, so the single expected record belongs to the
             // delete.
             in.handle_field_key("a", true, false);
             in.handle_field_key("delete", false, false);
         },
         {{7, true}}},
        {"a composition step and its commit",
         [](CredentialInput& in) {
             // This swaps the 7-byte buffer for the 9 bytes of "hunter2ab"; the commit then swaps
             // those for the 8 of "hunter2c". Hence the records 7 and 9, with the last buffer
             // still held.
             in.replace_and_mark_field_text(std::nullopt, "ab", std::nullopt);
             in.commit_field_text(std::nullopt, "c");
         },
         {{7, true}, {9, true}}},
        {"a refused insertion releases nothing",
         [](CredentialInput& in) { in.commit_field_text(std::nullopt, "a\nb"); },
         {}},
        {"moving the caret releases nothing",
         [](CredentialInput& in) { in.handle_field_key("left", false, true); },
         {}},
        {"wiping", [](CredentialInput& in) { in.wipe_field_input(); }, {{7, true}}},
        {"resetting", [](CredentialInput& in) { in.reset(); }, {{7, true}}},
        {"taking the text moves the buffer without a release",
         [](CredentialInput& in) {
             // The taken buffer dies at the end of this lambda, before the records are read, and
             // still none is expected: the observer reports what the model releases, not a buffer
             // whose ownership has passed out.
             mx::SecretBuffer taken = in.take_text();
             EXPECT_EQ(taken.view(), "hunter2");
         },
         {}},
        {"assigning another input over it",
         [](CredentialInput& in) { in = CredentialInput(true); },
         {{7, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            CredentialInput input = with_text("hunter2", true);
            // Drops whatever was recorded while the input was being filled.
            released.take();
            c.edit(input);
            // Read while the input is still alive, so the buffer it releases on destruction does
            // not mix with those of the edit.
            EXPECT_EQ(released.take(), c.want);
        }
        // What is left is released, zeroed, when the input goes.
        for (const Released& r : released.take())
            EXPECT_TRUE(r.zero);
    }

    {
        CredentialInput input = with_text("hunter2", true);
        // After this the only thing left to record is the destruction at the end of the block,
        // which must give exactly one zeroed buffer of 7 bytes.
        released.take();
    }
    EXPECT_EQ(released.take(), (std::vector<Released>{{7, true}}));
}

} // namespace
} // namespace pomeli
