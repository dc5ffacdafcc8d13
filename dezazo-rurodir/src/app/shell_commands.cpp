// The shell's commands outside the room list, the answers it keeps for itself, and the chat
// column's action buttons.
#include "dezazo-rurodir/src/app/shell_commands.hpp"

#include "dezazo-rurodir/src/app/room_details_actions.hpp"
#include "dezazo-rurodir/src/app/settings_actions.hpp"
#include "dezazo-rurodir/src/app/shell_room_edit.hpp"
#include "dezazo-rurodir/src/panels/room_details.hpp"
#include "matrix-domain/src/invariant.hpp"
#include "matrix-domain/src/overloaded.hpp"
#include "zidaru-zozado/src/outbox/outbox.hpp"

#include <chrono>
#include <utility>
#include <variant>

namespace pomeli {
namespace {

namespace res = engine::command_result;

// The end of the timeline counts as seen this close to it.
constexpr float read_marker_slack = 2.0f;

// Operation IDs are made the way transaction IDs are: 32 lowercase hex digits of a random
// version-4 UUID.
std::string fresh_operation_id() {
    return engine::new_transaction_id();
}

} // namespace

// Takes the account's single pending_command slot. When another command holds it, nothing is
// changed, so the panel keeps the profile it had instead of showing one as loading that was never
// asked for.
bool request_profile(Shell& shell, std::string user_id) {
    if (shell.active.pending_command)
        return false;
    // The ID is copied here and moved into the command on the next line, so these two statements
    // cannot change places. The copy is what apply_profile_result matches the answer against.
    shell.member_profile = MemberProfile{MemberProfile::Kind::loading, user_id, std::nullopt};
    shell.active.pending_command = engine::command::FetchProfile{std::move(user_id)};
    return true;
}

bool apply_profile_result(Shell& shell, const res::ProfileInfo& result) {
    // An answer is taken only in the loading state and for the same user. If the panel went from
    // one member to another in between, the late answer for the first fails the ID test and leaves
    // the second one loading.
    MemberProfile& profile = shell.member_profile;
    if (profile.kind != MemberProfile::Kind::loading || profile.user_id != result.user_id)
        return false;
    if (result.outcome) {
        profile.kind = MemberProfile::Kind::loaded;
        profile.profile = *result.outcome;
    } else {
        profile.kind = MemberProfile::Kind::failed;
    }
    return true;
}

bool auto_mark_read(Shell& shell, bool window_active) {
    // The marker also needs the free command slot. While another command waits, mark_read_due
    // stays set and a later call tries again.
    if (!shell.mark_read_due || !shell.nav.has_account || shell.active.pending_command ||
        !shell.timeline || !window_active)
        return false;
    const RoomEntry* selected = selected_room(shell.nav.sidebar);
    if (!selected || selected->summary.is_invite)
        return false;
    // A distance of exactly 2.0 still counts as the end, 2.5 does not. Returning here keeps the
    // due flag, so the marker follows once the user scrolls down.
    if (shell.timeline->list.distance_to_bottom() > read_marker_slack)
        return false;
    // Cleared as the marker is handed on, so one due mark is not queued again on the next pass.
    shell.mark_read_due = false;
    set_room_read_state(shell, selected->key(), true, true);
    return true;
}

namespace {

// Keeps the active account's switches in the settings, saved at once.
void keep_notification_switches(Shell& shell) {
    shell.settings.notifications[shell.active.account_id] =
        NotificationSwitches{shell.active.notify_on != 0, shell.active.notify_flag != 0};
    save_settings_or_report(shell);
}

} // namespace

void restore_notification_switches(const Shell& shell, AccountState& account) {
    const NotificationSwitches chosen = notification_switches(shell.settings, account.account_id);
    account.notify_on = chosen.on ? 1 : 0;
    account.notify_flag = chosen.count ? 1 : 0;
}

bool toggle_notification_setting(Shell& shell, std::uint8_t which) {
    // Done before the value is looked at, so the generation advances even when the room switch
    // below is refused.
    if (shell.notifier)
        advance_generation(*shell.notifier);
    switch (which) {
    case 0:
        shell.active.notify_on = shell.active.notify_on ? 0 : 1;
        keep_notification_switches(shell);
        return true;
    case 2:
        // The count switch: notifications carry the number of new messages or not.
        shell.active.notify_flag = shell.active.notify_flag ? 0 : 1;
        keep_notification_switches(shell);
        return true;
    // Unlike the two switches kept in the settings, muting goes out as a command. The mode sent is
    // the opposite of the summary's state: 0 for a muted room, 1 for an unmuted one. The summary
    // itself is not touched here.
    case 1: {
        const RoomEntry* selected = selected_room(shell.nav.sidebar);
        if (!selected || selected->summary.is_invite || shell.active.pending_command)
            return false;
        shell.active.pending_command = engine::command::SetNotificationMode{
            selected->key(), static_cast<std::uint8_t>(selected->summary.muted ? 0 : 1)};
        return true;
    }
    default:
        return false;
    }
}

bool click_notification_option(Shell& shell, std::uint8_t value, bool enabled) {
    if (!enabled)
        return false;
    (void)toggle_notification_setting(shell, value);
    // The toggle's own result is ignored on purpose: a room switch refused because a command is
    // pending still redraws the row that was clicked.
    return true;
}

bool apply_thread_reply_result(Shell& shell, const res::ThreadReplied& result) {
    // A panel closed or opened on another thread since has no reply waiting for this answer.
    if (!shell.thread_panel)
        return false;
    return apply_thread_reply(*shell.thread_panel, result, std::chrono::steady_clock::now());
}

bool apply_window_results(Shell& shell) {
    bool changed = false;
    // The list is taken out before the loop, so a handler that adds a result appends to the fresh
    // list and not to the one being walked. The |= runs each handler even after an earlier one has
    // reported a change.
    for (auto& result : std::exchange(shell.active.window_results, {}))
        changed |= std::visit(
            domain::overloaded{
                [&](const res::ProfileInfo& r) { return apply_profile_result(shell, r); },
                [&](const res::MemberList& r) {
                    // The member list has two users, the room's members and the composer. Its
                    // first result is stored and the composer's call stands left of the ||, so
                    // neither call is skipped by short-circuiting.
                    const bool listed = apply_member_list(shell, r);
                    return apply_composer_members(shell, r) || listed;
                },
                [&](const res::RoomReady& r) { return apply_room_opened(shell, r); },
                [&](const res::DirectoryPage& r) {
                    return apply_directory_search_result(shell, r);
                },
                [&](const res::UserResults& r) { return apply_user_search_result(shell, r); },
                [&](const res::ThreadReplied& r) { return apply_thread_reply_result(shell, r); },
                [&](const res::ThreadOpened& r) {
                    return apply_thread_opened(shell, r, std::chrono::steady_clock::now());
                },
                [&](const res::TagChanged& r) {
                    // With the editor closed the answer is dropped. With it open, a failed outcome
                    // redraws as well as a successful one.
                    if (!shell.groups_editor)
                        return false;
                    apply_tag_result(*shell.groups_editor, r.outcome);
                    return true;
                },
                [&](const res::RoomEdited& r) { return apply_room_edited(shell, r); },
                // Other answers are not the window's own.
                [](const auto&) { return false; },
            },
            result);
    return changed;
}

bool run_chat_element(Shell& shell, std::string_view element, ComposerBuffer& composer) {
    ChatState& chat = shell.active.chat;
    if (element == "reply" || element == "edit") {
        const auto kind =
            element == "reply" ? engine::MessageActionCode::reply : engine::MessageActionCode::edit;
        // A refused draft ends here, before the send generation moves, so the generation counts
        // only drafts that were accepted.
        if (!send_draft_command(chat, kind, fresh_operation_id(), composer))
            return false;
        domain::next_or_exhausted(shell.nav.composer.send_generation, "Send generation");
        return true;
    }
    if (element == "react") {
        // Stands in for the reactions when the target's row cannot be found. It is static so that
        // the call below always has a living vector to refer to.
        static const std::vector<engine::ReactionCount> none;
        const TimelineRow* row =
            shell.timeline && chat.action_target
                ? find_row(shell.timeline->history.rows, chat.action_target->id)
                : nullptr;
        return toggle_reaction_command(chat, "+1", fresh_operation_id(),
                                       row ? row->reactions : none);
    }
    if (element == "redact") {
        if (!chat.action_target)
            return false;
        // The permissions are looked up afresh for the confirmation.
        const RowIdentity target = *chat.action_target;
        (void)open_event_actions(chat, target);
        shell.redaction_confirmation = target;
        return true;
    }
    if (element == "confirm-redact") {
        // The confirmation is taken out whatever follows, so a second click finds none and cannot
        // queue a second deletion.
        const auto confirmed = std::exchange(shell.redaction_confirmation, std::nullopt);
        // The first test is needed because two empty optionals compare equal: without it, no
        // confirmation and no selected message would count as a match. A confirmation for another
        // message queues nothing.
        if (confirmed && confirmed == chat.action_target)
            (void)queue_message_command(chat, engine::message_action::Redaction{},
                                        fresh_operation_id());
        return true;
    }
    if (element == "cancel-redact") {
        shell.redaction_confirmation.reset();
        return true;
    }
    if (element == "thread") {
        if (!chat.action_target || chat.action_target->kind != RowKind::event)
            return false;
        // Copied before the chat state is cleared, since action_target belongs to that state and a
        // reference to its ID might not survive.
        const std::string root = chat.action_target->id;
        clear_pending_room_state(chat);
        if (shell.timeline)
            shell.timeline->thread_ask = root;
        return true;
    }
    if (element == "close") {
        clear_pending_room_state(chat);
        shell.redaction_confirmation.reset();
        return true;
    }
    if (element == "retry")
        return retry_pending_command(chat);
    return false;
}

std::optional<EventActionsView> chat_event_actions(Shell& shell) {
    if (!shell.nav.has_account)
        return std::nullopt;
    const ChatState& chat = shell.active.chat;
    // An empty action_target also differs from a set confirmation, so losing the selection drops
    // the question as well. This has to come before the view is built, or the view would ask about
    // a message no longer selected.
    if (shell.redaction_confirmation && shell.redaction_confirmation != chat.action_target)
        shell.redaction_confirmation.reset();
    return event_actions_view(chat, shell.redaction_confirmation);
}

} // namespace pomeli
