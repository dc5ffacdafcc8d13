// The timeline's single text selection: a caret or a range inside the text of one row, in
// UTF-8 byte offsets on character boundaries, with a generation that tells listeners built
// for an earlier frame that the selection has moved on since.
#pragma once

#include "dezazo-rurodir/src/timeline/history.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pomeli {

struct TextSelection {
    RowIdentity owner; // kind RowKind::none: no selection
    std::string text;
    std::uint64_t generation = 0;
    std::uint64_t anchor = 0;
    std::uint64_t head = 0;
};

// Takes the next value of the process-wide selection generation counter.
std::uint64_t next_selection_generation();

TextSelection new_selection();
void clear_selection(TextSelection& selection);
void set_selection(TextSelection& selection, const RowIdentity& owner, std::string_view text,
                   std::uint64_t offset);
void extend_selection(TextSelection& selection, const RowIdentity& owner, std::string_view text,
                      std::uint64_t offset);
bool selection_belongs_to(const TextSelection& selection, const RowIdentity& owner,
                          std::string_view text);
std::optional<std::pair<std::uint64_t, std::uint64_t>>
selected_range(const TextSelection& selection, const RowIdentity& owner, std::string_view text);

// Keys: "select-all", "home", "end", "left", "right". Answers whether the key was handled.
bool select_key(TextSelection& selection, const RowIdentity& owner, std::string_view text,
                std::string_view key, bool shift);

// UTF-8 helpers shared by the selection, the links and the text runs.
// The offset clamped to the text and moved back to the start of the character holding it.
std::uint64_t snap_to_char_start(std::string_view text, std::uint64_t offset);
bool is_char_boundary(std::string_view text, std::uint64_t offset);

} // namespace pomeli
