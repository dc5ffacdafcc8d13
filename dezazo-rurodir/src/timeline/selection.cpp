// The text selection's moves, in whole characters of the owner row's UTF-8 text.
#include "dezazo-rurodir/src/timeline/selection.hpp"

#include "matrix-client/src/core/utf8.hpp"
#include "matrix-domain/src/invariant.hpp"

#include <algorithm>
#include <atomic>

namespace pomeli {
namespace {

// The counter is shared by the whole process instead of being kept in each selection, so new,
// cleared and collapsed selections all draw from one sequence.
std::atomic<std::uint64_t> selection_generations{0};

// Characters are the decoder's, a broken sequence being one, so that a selection's ends fall
// where the painted text's characters start.
std::uint64_t previous_char_start(std::string_view text, std::uint64_t offset) {
    // Zero returns early because the unsigned subtraction below would wrap around.
    if (offset == 0)
        return 0;
    // One byte back lies inside the previous character, whose start is the answer: in "aé", three
    // bytes long, offset 3 looks at byte 2, the second byte of "é", and gives 1.
    return mx::char_start(text, std::min<std::uint64_t>(offset, text.size()) - 1);
}

std::uint64_t next_char_end(std::string_view text, std::uint64_t offset) {
    return mx::char_end(text, offset);
}

bool is_empty(const TextSelection& selection) {
    return selection.anchor == selection.head;
}

} // namespace

std::uint64_t next_selection_generation() {
    return domain::next_or_exhausted(selection_generations, "selection generation");
}

std::uint64_t snap_to_char_start(std::string_view text, std::uint64_t offset) {
    return mx::char_start(text, offset);
}

bool is_char_boundary(std::string_view text, std::uint64_t offset) {
    if (offset > text.size())
        return false;
    return mx::char_start(text, offset) == offset;
}

TextSelection new_selection() {
    TextSelection selection;
    selection.generation = next_selection_generation();
    return selection;
}

void clear_selection(TextSelection& selection) {
    selection.owner = RowIdentity{};
    selection.text.clear();
    selection.anchor = 0;
    selection.head = 0;
    selection.generation = next_selection_generation();
}

void set_selection(TextSelection& selection, const RowIdentity& owner, std::string_view text,
                   std::uint64_t offset) {
    // Clearing first takes a new generation, so setting the caret counts as a move even when it
    // lands where it was.
    clear_selection(selection);
    selection.owner = owner;
    selection.text = std::string(text);
    selection.anchor = selection.head = snap_to_char_start(text, offset);
}

bool selection_belongs_to(const TextSelection& selection, const RowIdentity& owner,
                          std::string_view text) {
    // The text is compared as well as the row, because the offsets are only meaningful in the text
    // they were taken from. A row whose text has changed since no longer owns the selection.
    return selection.owner.kind != RowKind::none && selection.owner == owner &&
           selection.text == text;
}

void extend_selection(TextSelection& selection, const RowIdentity& owner, std::string_view text,
                      std::uint64_t offset) {
    if (!selection_belongs_to(selection, owner, text))
        return;
    const bool was_empty = is_empty(selection);
    selection.head = snap_to_char_start(text, offset);
    // Only a range that shrinks back to a caret takes a new generation, as when anchor 2 and head
    // 5 become 2 and 2. Moving the head of a range that stays open keeps the generation.
    if (!was_empty && is_empty(selection))
        selection.generation = next_selection_generation();
}

std::optional<std::pair<std::uint64_t, std::uint64_t>>
selected_range(const TextSelection& selection, const RowIdentity& owner, std::string_view text) {
    if (!selection_belongs_to(selection, owner, text) || is_empty(selection))
        return std::nullopt;
    // The head lies before the anchor after a backward drag: anchor 7 and head 3 give the range 3
    // to 7.
    return std::pair{std::min(selection.anchor, selection.head),
                     std::max(selection.anchor, selection.head)};
}

bool select_key(TextSelection& selection, const RowIdentity& owner, std::string_view text,
                std::string_view key, bool shift) {
    if (!selection_belongs_to(selection, owner, text))
        return false;
    if (key == "select-all") {
        selection.anchor = 0;
        selection.head = text.size();
        return true;
    }
    const bool was_empty = is_empty(selection);
    // Without shift, left and right collapse a range to its edge and do not step a character: from
    // 3 to 7, left puts the caret at 3 and right at 7. Home and end go on below.
    if (!shift && !was_empty && (key == "left" || key == "right")) {
        const auto to = key == "left" ? std::min(selection.anchor, selection.head)
                                      : std::max(selection.anchor, selection.head);
        selection.anchor = selection.head = to;
        selection.generation = next_selection_generation();
        return true;
    }
    std::uint64_t head = 0;
    if (key == "home")
        head = 0;
    else if (key == "end")
        head = text.size();
    else if (key == "left")
        head = previous_char_start(text, selection.head);
    else if (key == "right")
        head = next_char_end(text, selection.head);
    else
        return false;
    selection.head = head;
    // With shift the anchor stays and the range follows the head; without it both ends meet in a
    // caret.
    if (!shift)
        selection.anchor = head;
    if (!was_empty && is_empty(selection))
        selection.generation = next_selection_generation();
    return true;
}

} // namespace pomeli
