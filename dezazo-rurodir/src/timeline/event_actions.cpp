// The event actions' note and buttons.
#include "dezazo-rurodir/src/timeline/event_actions.hpp"

#include <algorithm>
#include <utility>

namespace pomeli {
namespace {

// Turns the chat state into one note and a list of buttons, without changing the state.
// event_actions_view picks the note by priority and enables each button from the waiting message,
// the last status and the lookup's flags; find_event_action then finds a button of that result by
// ID. The notes are views of constants, so they outlive any view that holds them.
constexpr std::string_view note_unconfirmed =
    "Operazione non confermata \u00B7 Riprova usa lo stesso ID (anche cambiando stanza)";
constexpr std::string_view note_refused = "Operazione rifiutata o non disponibile";
constexpr std::string_view note_waiting = "Operazione in attesa \u00B7 nessuna conferma server";
constexpr std::string_view note_unavailable = "Azioni non disponibili per questo evento";
constexpr std::string_view note_checking = "Verifica permessi\u2026";
constexpr std::string_view note_confirm_redact =
    "Eliminare il messaggio selezionato? Questa azione non si annulla.";

constexpr std::string_view text_reply = "Rispondi";
constexpr std::string_view text_thread = "Rispondi nel thread";
constexpr std::string_view text_edit = "Modifica";
constexpr std::string_view text_redact = "Elimina";
constexpr std::string_view text_react = "+1 / togli";
constexpr std::string_view text_retry = "Riprova";
constexpr std::string_view text_close = "Chiudi";
constexpr std::string_view text_confirm_redact = "Conferma elimina";
constexpr std::string_view text_cancel_redact = "Annulla";

// The chat state holds its status as a plain number, so the enumerator is converted to be compared
// with it.
constexpr auto unconfirmed = std::to_underlying(engine::OperationFailure::other);

} // namespace

std::optional<EventActionsView> event_actions_view(const ChatState& chat,
                                                   const std::optional<RowIdentity>& confirmation) {
    const bool pending = chat.pending_message.has_value();
    const std::uint8_t status = chat.message_status;
    if (!pending && !chat.action_target && status == chat_status_none)
        return std::nullopt;
    // Two empty optionals compare equal, so the target must be present before the comparison
    // counts.
    const bool confirming = chat.action_target && confirmation == chat.action_target;

    EventActionsView view;
    view.target = chat.action_target;
    // The order is the priority: a reported outcome hides the waiting note, which hides everything
    // about the selected message. Once the lookup has answered and no deletion is being confirmed,
    // the note stays empty.
    if (status == unconfirmed)
        view.note = note_unconfirmed;
    else if (status != chat_status_none)
        view.note = note_refused;
    else if (pending)
        view.note = note_waiting;
    else if (chat.actions_status != chat_status_none)
        view.note = note_unavailable;
    else if (!chat.lookup)
        view.note = note_checking;
    else if (confirming)
        view.note = note_confirm_redact;

    // Nothing is allowed while an action waits, nor until the lookup has answered.
    using Lookup = engine::command_result::ActionLookup;
    // Takes a pointer to one of the lookup's flags, and only the value 1 enables. The lookup is
    // tested before it is dereferenced.
    const auto allowed = [&](std::uint8_t Lookup::*flag) {
        return !pending && chat.lookup && (*chat.lookup).*flag == 1;
    };
    if (confirming) {
        // Cancelling is enabled whatever the lookup says, so the question can be left even while
        // confirming is not allowed.
        view.entries = {
            {"confirm-redact", text_confirm_redact, allowed(&Lookup::redaction)},
            {"cancel-redact", text_cancel_redact, true},
        };
        return view;
    }
    // Reply and thread share one flag. Retry ignores both the lookup and a waiting message and
    // follows the unconfirmed status alone.
    view.entries = {
        {"reply", text_reply, allowed(&Lookup::reply)},
        {"thread", text_thread, allowed(&Lookup::reply)},
        {"edit", text_edit, allowed(&Lookup::edit)},
        {"redact", text_redact, allowed(&Lookup::redaction)},
        {"react", text_react, allowed(&Lookup::reaction)},
        {"retry", text_retry, status == unconfirmed},
        {"close", text_close, true},
    };
    return view;
}

const PanelRowEntry* find_event_action(const EventActionsView& view, std::string_view id) {
    // The pointer goes into view.entries and lasts no longer than they do. Disabled entries are
    // found as well.
    const auto found = std::ranges::find(view.entries, id, &PanelRowEntry::id);
    return found == view.entries.end() ? nullptr : &*found;
}

} // namespace pomeli
