// The text model behind every single-line text field of the window: one line of UTF-8 text
// with a selection, the end the keyboard moves, an input-method composition and a masking
// flag. It carries passwords, passphrases and recovery keys, so every edit builds a new
// buffer of the exact new length and wipes the old one: no earlier text survives an edit.
// Positions exchanged with the outside are UTF-16 code unit offsets, as input methods count.
#pragma once

#include "dezazo-rurodir/src/theme/utf16_range.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pomeli {

// The longest text a field holds, in UTF-8 bytes.
inline constexpr std::size_t credential_input_max_bytes = 4096;

// The mask shown for each UTF-16 code unit of a masked text.
inline constexpr std::string_view credential_mask_bullet = "\u2022";

class CredentialInput {
  public:
    // An empty input: no composition, empty text, selection (0, 0), cursor 0.
    explicit CredentialInput(bool masked = false) : masked_(masked) {}
    // Moving takes the buffer without copying; the input moved from is left empty and masked,
    // the way a field is left after its input was taken out.
    CredentialInput(CredentialInput&& other) noexcept;
    CredentialInput& operator=(CredentialInput&& other) noexcept;
    CredentialInput(const CredentialInput&) = delete;
    CredentialInput& operator=(const CredentialInput&) = delete;
    // Wipes the text buffer over its whole capacity before releasing it.
    ~CredentialInput();

    const std::optional<Utf16Range>& marked_range() const { return marked_range_; }
    Utf16Range selected_range() const { return selected_range_; }
    std::uint64_t cursor() const { return cursor_; }
    bool masked() const { return masked_; }
    // The clear text. Readers that show or report a field use `field_display_text`; only the
    // owner that took the input out of its field reads the secret here, in place.
    const mx::SecretBuffer& text() const { return text_; }
    // The text's length in UTF-16 code units.
    std::uint64_t utf16_length() const;

    // The text as shown: one bullet per UTF-16 code unit when masked, else a copy of the text.
    std::string field_display_text() const;
    // The part of the display text between two UTF-16 offsets; nothing when either is not on
    // a character boundary of the display text, lies past its end, or start > end.
    std::optional<std::string> text_for_utf16_range(std::uint64_t start, std::uint64_t end) const;

    // Sets the selection when both ends are valid offsets of the text and start ≤ end. Leaves
    // the cursor and the composition to the caller.
    bool select_utf16_range(std::uint64_t start, std::uint64_t end);
    // Replaces the range (the selection when none is given) by `new_text`; the selection
    // becomes the caret after it. Refuses whole (false, nothing changed) an invalid range,
    // control characters, or a result over the byte limit. Leaves the cursor and the
    // composition to the caller.
    bool replace_field_range(std::optional<Utf16Range> range, std::string_view new_text);
    // Replaces the range, else the composition, else the selection, and ends any composition;
    // the one way typed, pasted, committed and deleted text enters the text.
    bool commit_field_text(std::optional<Utf16Range> range, std::string_view new_text);
    // An input method's composition step: replaces the range, else the composition, else the
    // selection, and marks the new text as the composition. `new_selection` is relative to the
    // new text and must lie on its character boundaries, or the whole call is refused.
    bool replace_and_mark_field_text(std::optional<Utf16Range> range, std::string_view new_text,
                                     std::optional<Utf16Range> new_selection);
    // The editing keys by the UI's lower-case key names ("left", "backspace", "a" with
    // control, ...). True when the key was consumed, also when it changed nothing; false for
    // every key while a composition is present.
    bool handle_field_key(std::string_view key, bool control, bool shift);
    // The platform's request to end a composition: the composed text stays as it is.
    void unmark() { marked_range_.reset(); }

    // Moves the text out without copying; the input keeps an empty text, no composition,
    // selection (0, 0), cursor 0 and its masking.
    mx::SecretBuffer take_text();
    // Wipes and empties the text, keeping the masking.
    void reset();
    // Wipes and empties the text and masks the input.
    void wipe_field_input();

  private:
    void replace_buffer(mx::SecretBuffer next);
    void move_to(std::uint64_t target, bool shift);

    std::optional<Utf16Range> marked_range_;
    mx::SecretBuffer text_;
    Utf16Range selected_range_;
    std::uint64_t cursor_ = 0;
    bool masked_ = false;
};

// For tests only: sees every text buffer the model lets go of (after an edit, a wipe, a reset,
// a move-assignment or its destruction), after the model wiped it and before it is released,
// over its whole capacity. Pass an empty function to stop observing.
void observe_released_credential_buffers(
    std::function<void(std::span<const std::uint8_t> buffer)> observer);

} // namespace pomeli
