// The room edit dialog's rules.
#include "dezazo-rurodir/src/panels/room_edit.hpp"

#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "matrix-client/src/core/utf8.hpp"

namespace pomeli {
namespace {

namespace text {
constexpr std::string_view image = "Immagine";
constexpr std::string_view forbidden = "Non consentito dal server";
constexpr std::string_view name_missing = "Nome mancante";
constexpr std::string_view image_invalid = "Immagine non valida";
constexpr std::string_view connection_failed = "Connessione non riuscita";
} // namespace text

// Must equal the number of RoomEditStop enumerators: the Tab arithmetic below wraps on it, so a
// stop added to the enum without raising this count would never be reached by Tab.
constexpr int stop_count = 5;

// The field's value when it differs from what the room had, else none.
std::optional<std::string> changed_value(std::string_view field, std::string_view initial) {
    std::string now = room_edit_field_text(field);
    if (now == mx::trim_white_space(initial))
        return std::nullopt;
    // A field emptied by the user comes back as an empty string, not as none, so clearing the
    // topic "Notizie" counts as a change and is sent.
    return now;
}

} // namespace

std::string room_edit_field_text(std::string_view text) {
    return std::string(mx::trim_white_space(text));
}

std::optional<engine::command::EditRoom> edit_room_command(const RoomEditState& state,
                                                           std::string_view name_text,
                                                           std::string_view topic_text) {
    engine::command::EditRoom edit;
    edit.name = changed_value(name_text, state.initial_name);
    edit.topic = changed_value(topic_text, state.initial_topic);
    if (state.avatar)
        edit.avatar = state.avatar->string();
    if (!edit.name && !edit.topic && !edit.avatar)
        return std::nullopt;
    edit.room = state.room;
    return edit;
}

std::string_view room_edit_failure_text(engine::OperationFailure status, std::string_view name_text,
                                        std::string_view initial_name) {
    switch (status) {
    case engine::OperationFailure::forbidden:
        return text::forbidden;
    case engine::OperationFailure::invalid_input:
        // The engine refuses an empty name and a file that is not an image with the same code;
        // only an emptied name tells them apart.
        if (mx::trim_white_space(name_text).empty() && !mx::trim_white_space(initial_name).empty())
            return text::name_missing;
        // Also the answer when the room had no name at the start: an empty field then equals the
        // initial text, edit_room_command sends no name, and the refusal cannot be about it.
        return text::image_invalid;
    case engine::OperationFailure::wrong_account:
    case engine::OperationFailure::not_found:
    case engine::OperationFailure::other:
    case engine::OperationFailure::done:
        return text::connection_failed;
    }
    // Reached only by a value that matches no case above, so the function still returns a line of
    // text for it.
    return text::connection_failed;
}

std::string room_edit_avatar_label(const std::optional<std::filesystem::path>& avatar) {
    if (!avatar || !avatar->has_filename())
        return std::string(text::image);
    return to_utf8(to_qstring(avatar->filename().native()));
}

RoomEditKey room_edit_key(std::optional<RoomEditStop> focused, std::string_view key, bool shift) {
    using Action = RoomEditKeyAction;
    // Tested before the focus is looked at, so Escape cancels from the text fields and the buttons
    // alike.
    if (key == "escape")
        return {Action::cancel};
    if (key == "enter") {
        if (focused == RoomEditStop::cancel)
            return {Action::cancel};
        if (focused == RoomEditStop::avatar)
            return {Action::pick_avatar};
        // Enter in either text field, or with the focus on none of the stops, saves just as the
        // submit button does.
        return {Action::submit};
    }
    if (key == "space") {
        if (focused == RoomEditStop::cancel)
            return {Action::cancel};
        if (focused == RoomEditStop::avatar)
            return {Action::pick_avatar};
        if (focused == RoomEditStop::submit)
            return {Action::submit};
        // In a text field a space is typed text, so it is left unhandled here instead of pressing
        // anything.
        return {Action::not_handled};
    }
    if (key == "tab") {
        const int at = static_cast<int>(focused.value_or(RoomEditStop::name));
        // Stepping back adds 4 instead of subtracting 1, because % on a negative int gives a
        // negative result in C++. Shift+Tab on name gives (0 + 4) % 5 = 4, submit; Tab on submit
        // gives (4 + 1) % 5 = 0, name. The cast back relies on the enumerators running from 0 in
        // Tab order.
        const int next = (at + (shift ? stop_count - 1 : 1)) % stop_count;
        return {Action::move_focus, static_cast<RoomEditStop>(next)};
    }
    return {Action::not_handled};
}

} // namespace pomeli
