// The new-room dialog's own rules: fields, user search rows and selection, focus cycle, texts.
#include "dezazo-rurodir/src/panels/new_room_dialog.hpp"

#include "matrix-client/src/core/utf8.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace pomeli {
namespace {

namespace status = engine::user_search_status;
using engine::OperationFailure;

namespace text {
// Keeps the dialog's state consistent through free functions that work on plain data. Typed text
// goes through update_user_lookup, which starts or clears the search state, and later engine
// snapshots go through replace_pending_lookup. new_room_hits derives the user rows afresh from
// that state on each call, and the selection is an index into its result, so code that moves,
// clamps or reads the selection goes through it too.
constexpr std::string_view user_id = "ID utente";
constexpr std::string_view name = "Nome";
constexpr std::string_view topic = "Argomento";
constexpr std::string_view alias = "Alias o nome";
constexpr std::string_view title_chat = "Nuova chat";
constexpr std::string_view title_room = "Nuova stanza";
constexpr std::string_view title_join = "Unisciti";
constexpr std::string_view submit_chat = "Avvia";
constexpr std::string_view submit_room = "Crea";
constexpr std::string_view submit_join = "Vai";
constexpr std::string_view bad_alias = "Alias non valido";
constexpr std::string_view bad_user = "ID utente non valido";
constexpr std::string_view no_name = "Nome mancante";
constexpr std::string_view no_room = "Stanza non trovata";
constexpr std::string_view no_user = "Utente non trovato";
constexpr std::string_view forbidden = "Non consentito dal server";
constexpr std::string_view connection = "Connessione non riuscita";
constexpr std::string_view searching = "Ricerca in corso";
constexpr std::string_view nothing_found = "Nessun risultato";
constexpr std::string_view search_failed = "Ricerca non riuscita";
} // namespace text

// Counts characters rather than bytes, so "é" counts as one although it takes two bytes. The
// decoder advances i itself; the loop header only counts.
std::size_t code_points(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size(); ++count)
        (void)mx::next_code_point_or_replacement(utf8, i);
    return count;
}

bool same_variant_without_data(const engine::UserSearchStatus& a,
                               const engine::UserSearchStatus& b) {
    // Two states of the same kind count as equal whatever they hold, except Results, whose content
    // decides and is compared by the caller.
    return a.index() == b.index() && !std::holds_alternative<status::Results>(a);
}

} // namespace

std::vector<std::string_view> new_room_field_labels(NewRoomMode mode) {
    switch (mode) {
    case NewRoomMode::chat:
        return {text::user_id};
    case NewRoomMode::room:
        return {text::name, text::topic};
    case NewRoomMode::join:
        return {text::alias};
    }
    return {};
}

NewRoomDialog new_room_dialog(NewRoomMode mode, std::uint64_t serial) {
    NewRoomDialog dialog;
    dialog.mode = mode;
    dialog.serial = serial;
    dialog.fields.assign(new_room_field_labels(mode).size(), std::string{});
    return dialog;
}

std::string new_room_field_text(const NewRoomDialog& dialog, std::size_t index) {
    if (index >= dialog.fields.size())
        return {};
    return std::string(mx::trim_white_space(dialog.fields[index]));
}

bool update_user_lookup(NewRoomDialog& dialog, std::size_t index, std::string text) {
    if (index >= dialog.fields.size())
        return false;
    dialog.fields[index] = std::move(text);
    if (dialog.mode != NewRoomMode::chat)
        return false;
    std::string query = new_room_field_text(dialog, index);
    // Comparing trimmed text means that a space typed after "ann" stores the new field text but
    // leaves the search and the selection alone.
    if (query == dialog.lookup_text)
        return false;
    engine::UserSearchStatus state = status::Idle{};
    if (code_points(query) >= 2)
        state = status::Searching{};
    // The text changed, not the offer, so the present scope_offered is passed back in. Going from
    // Results to Searching resets the selection to the top; going from Searching to Searching
    // leaves it.
    replace_pending_lookup(dialog.lookup, std::move(state), dialog.lookup.scope_offered);
    dialog.lookup_text = std::move(query);
    return true;
}

std::vector<HitRow> new_room_hits(const UserLookup& lookup) {
    const auto* results = std::get_if<status::Results>(&lookup.state);
    if (!results)
        return {};
    std::vector<HitRow> rows;
    // One place more than the users, for the typed ID that may be added in front.
    rows.reserve(results->users.size() + 1);
    for (const auto& user : results->users)
        rows.push_back(HitRow{user, false});
    if (results->exact) {
        const auto found = std::ranges::find_if(
            rows, [&](const HitRow& row) { return row.user.user_id == *results->exact; });
        // Rotating moves the match to the front and keeps the others in order: with C typed, A B C
        // becomes C A B.
        if (found != rows.end())
            std::rotate(rows.begin(), found, found + 1);
        else
            rows.insert(
                rows.begin(),
                HitRow{engine::UserEntry{*results->exact, std::nullopt, std::nullopt}, true});
    }
    return rows;
}

bool move_new_room_hit(UserLookup& lookup, std::string_view key) {
    const std::size_t rows = new_room_hits(lookup).size();
    if (rows == 0)
        return false;
    if (key == "up") {
        // Adding rows before subtracting 1 keeps the unsigned value from wrapping below zero: from
        // row 0 of 3, (0 + 3 - 1) % 3 gives 2, the last row.
        lookup.selected = (lookup.selected + rows - 1) % rows;
        return true;
    }
    if (key == "down") {
        lookup.selected = (lookup.selected + 1) % rows;
        return true;
    }
    return false;
}

std::optional<std::string> selected_new_room_hit(const UserLookup& lookup) {
    auto rows = new_room_hits(lookup);
    // Also covers an empty list, where even a selection of 0 points at nothing.
    if (lookup.selected >= rows.size())
        return std::nullopt;
    return std::move(rows[lookup.selected].user.user_id);
}

void clamp_new_room_hit(UserLookup& lookup, std::size_t index) {
    const std::size_t rows = new_room_hits(lookup).size();
    // Index 5 with 3 rows becomes 2. The empty case comes first because rows - 1 would wrap
    // around.
    lookup.selected = rows == 0 ? 0 : std::min(index, rows - 1);
}

void replace_pending_lookup(UserLookup& lookup, engine::UserSearchStatus state,
                            bool scope_offered) {
    // The scope is settled before the early return below, so a snapshot that only withdraws the
    // offer still takes effect.
    lookup.scope_offered = scope_offered;
    if (!scope_offered)
        lookup.scope = engine::UserSearchScope::own_server;
    if (same_variant_without_data(lookup.state, state) || lookup.state == state)
        return;
    lookup.selected = 0;
    lookup.state = std::move(state);
}

std::vector<NewRoomFocus> new_room_focus_cycle(const NewRoomDialog& dialog) {
    using Kind = NewRoomFocus::Kind;
    std::vector<NewRoomFocus> cycle;
    for (std::size_t i = 0; i < dialog.fields.size(); ++i)
        cycle.push_back({Kind::field, i});
    if (dialog.directory)
        for (std::size_t i = 0; i < dialog.directory->size(); ++i)
            cycle.push_back({Kind::directory_row, i});
    if (dialog.mode == NewRoomMode::room)
        cycle.push_back({Kind::public_switch, 0});
    else if (dialog.mode == NewRoomMode::chat && dialog.lookup.scope_offered)
        cycle.push_back({Kind::scope, 0});
    // Cancel and submit are added in every mode, so the cycle is never empty and the modulo in
    // next_new_room_focus never divides by zero.
    cycle.push_back({Kind::cancel, 0});
    cycle.push_back({Kind::submit, 0});
    return cycle;
}

NewRoomFocus next_new_room_focus(const NewRoomDialog& dialog, NewRoomFocus from, bool back) {
    const auto cycle = new_room_focus_cycle(dialog);
    const auto found = std::ranges::find(cycle, from);
    // In a new chat without a scope control the cycle is field, cancel, submit: from outside it,
    // Tab leads to cancel and Shift+Tab to submit.
    const std::size_t at = found == cycle.end() ? 0 : std::size_t(found - cycle.begin());
    const std::size_t n = cycle.size();
    return cycle[back ? (at + n - 1) % n : (at + 1) % n];
}

std::string_view new_room_title(NewRoomMode mode) {
    switch (mode) {
    case NewRoomMode::chat:
        return text::title_chat;
    case NewRoomMode::room:
        return text::title_room;
    case NewRoomMode::join:
        return text::title_join;
    }
    return {};
}

std::string_view new_room_submit_label(NewRoomMode mode) {
    switch (mode) {
    case NewRoomMode::chat:
        return text::submit_chat;
    case NewRoomMode::room:
        return text::submit_room;
    case NewRoomMode::join:
        return text::submit_join;
    }
    return {};
}

std::string_view new_room_failure_text(NewRoomMode mode, OperationFailure code) {
    switch (code) {
    case OperationFailure::invalid_input:
        if (mode == NewRoomMode::join)
            return text::bad_alias;
        return mode == NewRoomMode::chat ? text::bad_user : text::no_name;
    case OperationFailure::not_found:
        if (mode == NewRoomMode::join)
            return text::no_room;
        // Creating a room has no wording of its own for not_found and shows the connection text.
        return mode == NewRoomMode::chat ? text::no_user : text::connection;
    case OperationFailure::forbidden:
        return text::forbidden;
    case OperationFailure::wrong_account:
    case OperationFailure::other:
    case OperationFailure::done:
        return text::connection;
    }
    return text::connection;
}

std::string_view user_lookup_status_text(const UserLookup& lookup) {
    if (std::holds_alternative<status::Searching>(lookup.state))
        return text::searching;
    if (std::holds_alternative<status::NoResults>(lookup.state))
        return text::nothing_found;
    if (std::holds_alternative<status::Failed>(lookup.state))
        return text::search_failed;
    // Idle and Results end here; the view hides its status line for an empty text.
    return {};
}

} // namespace pomeli
