// The single-line text model: offsets by linear scans of the UTF-8 text, edits into a fresh
// buffer of the exact new length, the old one wiped before it is released.
#include "dezazo-rurodir/src/signin/credential_input.hpp"

#include <algorithm>
#include <utility>

namespace pomeli {

namespace {

// Holds one line of UTF-8 text whose selection, caret and composition are all kept as UTF-16
// offsets, and turns edit requests into checked replacements of the whole buffer. Commits,
// compositions and the deleting keys all end in replace_field_range, which tests offsets and text
// before it changes anything; the moving keys touch only selection and caret. Replaced, reset or
// destroyed text goes through release_buffer, which shows the cleared memory to the observer
// stored here. The offsets must stay on character boundaries of the current text, so emptying it
// also returns them to 0.
std::function<void(std::span<const std::uint8_t>)>& release_observer() {
    static std::function<void(std::span<const std::uint8_t>)> observer;
    return observer;
}

// Wipes a buffer the model is done with over its whole capacity, spare bytes included, so a
// longer earlier text cannot linger past the used part; the buffer is released right after.
void release_buffer(mx::SecretBuffer& buffer) {
    if (buffer.capacity() == 0)
        return;
    buffer.clear();
    // The observer runs after the clearing but before the memory goes, so its span is valid only
    // during the call. It must not throw, because the destructor and the noexcept move assignment
    // also come through here.
    if (const auto& observer = release_observer())
        observer(std::span<const std::uint8_t>(buffer.data(), buffer.capacity()));
    buffer = mx::SecretBuffer();
}

// The length of the UTF-8 sequence a lead byte starts; 0 for a byte that cannot lead.
std::size_t sequence_length(std::uint8_t lead) {
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    // C0 and C1 are left out above because they could only start overlong forms, and leads past F4
    // because they would exceed U+10FFFF.
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// UTF-16 units of a UTF-8 text, counted over its bytes: continuation bytes add nothing and a
// four-byte lead stands for a surrogate pair.
std::uint64_t utf16_length_of(std::string_view text) {
    std::uint64_t units = 0;
    for (unsigned char byte : text) {
        if (byte < 0x80)
            units += 1;
        else if (byte < 0xC0)
            continue;
        else if (byte < 0xF0)
            units += 1;
        else
            units += 2;
    }
    return units;
}

// The byte index of a UTF-16 offset, when the offset starts a character or ends the text.
std::optional<std::size_t> byte_index_of(std::string_view text, std::uint64_t offset) {
    // In "a😀b" offset 1 gives byte 1 and offset 3 gives byte 5, while offset 2 falls inside the
    // pair: the count jumps from 1 to 3 and the scan gives nothing.
    std::uint64_t units = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (units == offset)
            return at;
        if (units > offset)
            return std::nullopt;
        const auto lead = static_cast<std::uint8_t>(text[at]);
        units += lead >= 0xF0 ? 2 : 1;
        // The step of at least 1 keeps the loop moving over bytes that cannot lead, which can
        // occur because a new selection is checked against text not yet validated.
        at += std::max<std::size_t>(sequence_length(lead), 1);
    }
    if (units == offset)
        return text.size();
    return std::nullopt;
}

// Well-formed UTF-8 free of C0 and C1 control characters and DEL: anything else would break
// the line or the offsets, so an insertion holding it is refused whole.
bool acceptable_text(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[at]);
        const std::size_t length = sequence_length(lead);
        // Refusing a truncated sequence here keeps the loop below from reading past the end of the
        // view.
        if (length == 0 || at + length > text.size())
            return false;
        std::uint32_t code = length == 1   ? lead
                             : length == 2 ? lead & 0x1Fu
                             : length == 3 ? lead & 0x0Fu
                                           : lead & 0x07u;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[at + k]);
            if ((next & 0xC0u) != 0x80u)
                return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            code = (code << 6) | (next & 0x3Fu);
        }
        // Two-byte overlongs need no test, since sequence_length has already refused their leads.
        const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        if (code <= 0x1F || (code >= 0x7F && code <= 0x9F))
            return false;
        at += length;
    }
    return true;
}

std::string bullets(std::uint64_t count) {
    std::string shown;
    shown.reserve(count * credential_mask_bullet.size());
    for (std::uint64_t k = 0; k < count; ++k)
        shown.append(credential_mask_bullet);
    return shown;
}

} // namespace

void observe_released_credential_buffers(
    std::function<void(std::span<const std::uint8_t> buffer)> observer) {
    release_observer() = std::move(observer);
}

// The source is left masked with its offsets at 0, so reusing a moved-from plain input cannot show
// text by accident.
CredentialInput::CredentialInput(CredentialInput&& other) noexcept
    : marked_range_(std::exchange(other.marked_range_, std::nullopt)),
      text_(std::move(other.text_)), selected_range_(std::exchange(other.selected_range_, {})),
      cursor_(std::exchange(other.cursor_, 0)), masked_(std::exchange(other.masked_, true)) {}

CredentialInput& CredentialInput::operator=(CredentialInput&& other) noexcept {
    if (this != &other) {
        // The text held so far must be wiped before the incoming buffer takes its place; the
        // self-assignment test keeps this from destroying the only copy.
        release_buffer(text_);
        marked_range_ = std::exchange(other.marked_range_, std::nullopt);
        text_ = std::move(other.text_);
        selected_range_ = std::exchange(other.selected_range_, {});
        cursor_ = std::exchange(other.cursor_, 0);
        masked_ = std::exchange(other.masked_, true);
    }
    return *this;
}

CredentialInput::~CredentialInput() {
    release_buffer(text_);
}

std::uint64_t CredentialInput::utf16_length() const {
    return utf16_length_of(text_.view());
}

std::string CredentialInput::field_display_text() const {
    // A character outside the basic plane shows as two bullets, so offsets into the shown text
    // equal offsets into the hidden one.
    if (masked_)
        return bullets(utf16_length());
    return std::string(text_.view());
}

std::optional<std::string> CredentialInput::text_for_utf16_range(std::uint64_t start,
                                                                 std::uint64_t end) const {
    if (start > end)
        return std::nullopt;
    if (masked_) {
        // Every bullet is one unit, so any offset up to the length is a boundary of the shown
        // text; the secret itself is never consulted beyond its length.
        if (end > utf16_length())
            return std::nullopt;
        return bullets(end - start);
    }
    const std::string_view text = text_.view();
    const auto from = byte_index_of(text, start);
    const auto to = byte_index_of(text, end);
    if (!from || !to)
        return std::nullopt;
    return std::string(text.substr(*from, *to - *from));
}

// Sets the selection only and leaves cursor_ alone, so a caller that wants the caret to follow
// must set it afterwards.
bool CredentialInput::select_utf16_range(std::uint64_t start, std::uint64_t end) {
    if (start > end)
        return false;
    const std::string_view text = text_.view();
    if (!byte_index_of(text, start) || !byte_index_of(text, end))
        return false;
    selected_range_ = {start, end};
    return true;
}

// Without a range the selection is replaced. A refusal leaves text and selection as they were; on
// success cursor_ and marked_range_ are still the old ones, and the callers bring them up to date.
bool CredentialInput::replace_field_range(std::optional<Utf16Range> range,
                                          std::string_view new_text) {
    const Utf16Range target = range.value_or(selected_range_);
    const std::string_view text = text_.view();
    const auto from = byte_index_of(text, target.start);
    const auto to = byte_index_of(text, target.end);
    if (!from || !to)
        return false;
    // Bounding the new text first keeps the sum below from overflowing, and a reversed range would
    // make the removed length wrap.
    if (new_text.size() > credential_input_max_bytes || *from > *to)
        return false;
    if (!acceptable_text(new_text))
        return false;
    // With 10 bytes held, replacing bytes 2 to 5 by 4 new ones gives 10 - 3 + 4 = 11.
    const std::size_t length = text.size() - (*to - *from) + new_text.size();
    if (length > credential_input_max_bytes)
        return false;

    mx::SecretBuffer next(length);
    next.append(text.substr(0, *from));
    next.append(new_text);
    next.append(text.substr(*to));
    // The view in text dies here, so both kept pieces have to be copied before this call. new_text
    // is read once more below and must not point into the old buffer.
    replace_buffer(std::move(next));
    const std::uint64_t caret = target.start + utf16_length_of(new_text);
    selected_range_ = {caret, caret};
    return true;
}

// During a composition a missing range means the composed text, so an empty commit removes it. If
// the edit is refused, the composition stays marked.
bool CredentialInput::commit_field_text(std::optional<Utf16Range> range,
                                        std::string_view new_text) {
    if (!range && marked_range_)
        range = marked_range_;
    if (!replace_field_range(range, new_text))
        return false;
    cursor_ = selected_range_.end;
    marked_range_.reset();
    return true;
}

bool CredentialInput::replace_and_mark_field_text(std::optional<Utf16Range> range,
                                                  std::string_view new_text,
                                                  std::optional<Utf16Range> new_selection) {
    // new_selection counts from the start of new_text, not of the field. Checking it before the
    // edit lets a caller retry without it from an unchanged state.
    if (new_selection) {
        if (new_selection->start > new_selection->end ||
            !byte_index_of(new_text, new_selection->start) ||
            !byte_index_of(new_text, new_selection->end))
            return false;
    }
    if (!range && marked_range_)
        range = marked_range_;
    // Taken before the edit, which moves the selection. With base 4, a two-unit text and
    // new_selection {1, 1}, the mark becomes {4, 6} and the caret 5.
    const std::uint64_t base = range ? range->start : selected_range_.start;
    if (!replace_field_range(range, new_text))
        return false;
    cursor_ = selected_range_.end;
    marked_range_ = Utf16Range{base, base + utf16_length_of(new_text)};
    if (new_selection) {
        select_utf16_range(base + new_selection->start, base + new_selection->end);
        cursor_ = selected_range_.end;
    }
    return true;
}

void CredentialInput::move_to(std::uint64_t target, bool shift) {
    if (!shift) {
        selected_range_ = {target, target};
        cursor_ = target;
        return;
    }
    // The anchor is the selection's end opposite the caret. From {2, 5} with the caret at 5,
    // shift-moving to 1 keeps 2 and gives {1, 2}; with the caret at 2 it keeps 5 and gives {1, 5}.
    const std::uint64_t anchor =
        cursor_ != selected_range_.start ? selected_range_.start : selected_range_.end;
    selected_range_ = {std::min(target, anchor), std::max(target, anchor)};
    cursor_ = target;
}

bool CredentialInput::handle_field_key(std::string_view key, bool control, bool shift) {
    // While text is being composed no key is taken, because moving or deleting here would leave
    // the marked range out of step with the text.
    if (marked_range_)
        return false;
    const std::string_view text = text_.view();
    const std::uint64_t n = utf16_length_of(text);
    if (control) {
        if (key != "a")
            return false;
        selected_range_ = {0, n};
        cursor_ = n;
        return true;
    }

    const std::uint64_t c = cursor_;
    std::uint64_t prev = 0;
    // Steps back until an offset starts a character, so a surrogate pair is crossed whole: in
    // "a😀b" from 3, offset 2 is refused and prev becomes 1. At the start prev stays 0, and the
    // forward scan likewise falls back to n.
    for (std::uint64_t k = c; k > 0; --k) {
        if (byte_index_of(text, k - 1)) {
            prev = k - 1;
            break;
        }
    }
    std::uint64_t next = n;
    for (std::uint64_t k = c + 1; k < n; ++k) {
        if (byte_index_of(text, k)) {
            next = k;
            break;
        }
    }
    const auto [s, e] = selected_range_;
    const bool empty = s == e;

    if (key == "home") {
        move_to(0, shift);
    } else if (key == "end") {
        move_to(n, shift);
    } else if (key == "left") {
        // Without shift, a selection collapses to its near edge instead of moving one character
        // further.
        if (empty || shift)
            move_to(prev, shift);
        else
            move_to(s, false);
    } else if (key == "right") {
        if (empty || shift)
            move_to(next, shift);
        else
            move_to(e, false);
    } else if (key == "delete" || key == "backspace") {
        // With nothing selected, the neighbouring character is selected first and the commit then
        // removes it. At either end of the text that range is empty, so nothing is removed but the
        // key still counts as handled.
        if (empty) {
            if (key == "delete")
                selected_range_ = {c, next};
            else
                selected_range_ = {prev, c};
        }
        commit_field_text(std::nullopt, {});
    } else {
        // A plain "a" ends here, which lets the widget go on to insert it as typed text.
        return false;
    }
    return true;
}

mx::SecretBuffer CredentialInput::take_text() {
    // The buffer is handed over without release_buffer, since the caller now holds the text.
    // Offsets left beyond the emptied text would make later edits fail, so they return to 0;
    // masking is kept.
    mx::SecretBuffer taken = std::move(text_);
    marked_range_.reset();
    selected_range_ = {};
    cursor_ = 0;
    return taken;
}

// Unlike wipe_field_input, this keeps the masking, so a plain field given a new starting text
// stays readable.
void CredentialInput::reset() {
    release_buffer(text_);
    marked_range_.reset();
    selected_range_ = {};
    cursor_ = 0;
}

void CredentialInput::wipe_field_input() {
    reset();
    masked_ = true;
}

// next must already hold its own copy of whatever is kept, because the old text is wiped before
// next moves in.
void CredentialInput::replace_buffer(mx::SecretBuffer next) {
    release_buffer(text_);
    text_ = std::move(next);
}

} // namespace pomeli
