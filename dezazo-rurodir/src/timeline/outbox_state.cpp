// Queuing, flushing, retrying and cancelling outgoing messages, and applying the engine's
// reports about them to the rooms' local echoes.
#include "dezazo-rurodir/src/timeline/outbox_state.hpp"

#include "matrix-client/src/core/utf8.hpp"
#include "matrix-domain/src/overloaded.hpp"
#include "zidaru-zozado/src/outbox/outbox.hpp"
#include "zidaru-zozado/src/outbox/outbox_control.hpp"

#include <algorithm>

namespace pomeli {
namespace {

namespace update = domain::outbox_update;
using domain::OutboxUpdateResult;

// The row texts are string literals, so the views handed out by delivery_failure_text stay valid
// for the whole run.
constexpr std::string_view text_encryption_failed =
    "Cifratura non riuscita · nessun invio in chiaro";
constexpr std::string_view text_too_large = "File troppo grande per il server";
constexpr std::string_view text_not_confirmed = "Invio non confermato · Matrix";

// Finds the room's list or creates it. Only a new list gets its room written in. The reference
// stays good while other rooms are added, since std::map does not move its entries.
domain::LocalEchoList& echo_list(OutboxState& outbox, const domain::RoomKey& room) {
    auto [found, added] = outbox.echoes.try_emplace(room);
    if (added)
        found->second.room = room;
    return found->second;
}

// Looks up without creating, so a report or a cancel for a room without echoes leaves no empty
// list behind.
domain::LocalEchoList* find_list(OutboxState& outbox, const domain::RoomKey& room) {
    const auto found = outbox.echoes.find(room);
    return found == outbox.echoes.end() ? nullptr : &found->second;
}

const domain::LocalEchoList* find_list(const OutboxState& outbox, const domain::RoomKey& room) {
    const auto found = outbox.echoes.find(room);
    return found == outbox.echoes.end() ? nullptr : &found->second;
}

// Folds the domain's result into a bool: anything but "applied" counts as a refusal.
bool applied(domain::LocalEchoList& list, const domain::RoomKey& room,
             domain::OutboxUpdate change) {
    return domain::apply_outbox_update(list, room, std::move(change)) ==
           OutboxUpdateResult::applied;
}

EchoKey key_of(const domain::RoomKey& room, std::string_view transaction_id) {
    return {room, std::string(transaction_id)};
}

// Clears the four side maps for one message; a key that is absent from some of them does no harm.
// The queue and the echo itself are the caller's business.
void forget_saved(OutboxState& outbox, const EchoKey& key) {
    outbox.attachments.erase(key);
    outbox.mentions.erase(key);
    outbox.failures.erase(key);
    outbox.maybe_on_server.erase(key);
}

// A send queued with only white space beside its attachment leaves a draft that
// take_composer_text will not take; it goes all the same, or the spaces would wait for the next
// message.
void clear_draft(ComposerBuffer& composer) {
    if (take_composer_text(composer, false))
        return;
    // The selection goes with the text it pointed into, and with both histories emptied an undo
    // cannot bring the sent draft back.
    composer.text.clear();
    composer.selection = ComposerRange{};
    composer.undo.clear();
    composer.redo.clear();
}

} // namespace

OutboxState new_outbox_state() {
    return OutboxState{};
}

bool outbox_queue_send(OutboxState& outbox, const domain::RoomKey& room, std::string transaction_id,
                       ComposerBuffer& composer, std::optional<ComposerAttachment>& attachment,
                       const std::vector<engine::Mention>& mentions) {
    // The cap counts waiting requests: with 8 in the queue the ninth is refused. This and the
    // checks below come before the draft or the attachment is touched, so a refused send leaves
    // both with the user.
    if (outbox.queue.size() >= outbox_queue_cap)
        return false;
    const bool blank = mx::trim_white_space(composer.text).empty();
    if (blank && !attachment)
        return false;
    // A draft still being composed by an input method would go out and stay in the composer,
    // ready to be sent a second time.
    if (composer.locked || composer.marked_range)
        return false;
    if (transaction_id.empty())
        return false;
    domain::LocalEchoList& list = echo_list(outbox, room);
    // The transaction ID is the key for the echo and for everything saved beside it, so a repeated
    // one would mix up two messages.
    if (domain::find_local_echo(list, transaction_id))
        return false;

    // The echo shows the typed text, or the file name when there is only an attachment. With two
    // spaces typed beside "cat.png" the row reads "cat.png", while the request below still carries
    // the two spaces.
    std::string echo_text = !attachment || !blank ? composer.text : attachment->name;
    // The echo comes first because it can still be refused; the attachment and the draft are taken
    // only after this point. The ID is copied here, as the key and the request need it too.
    if (!applied(list, room, update::Queued{transaction_id, std::move(echo_text)}))
        return false;

    const EchoKey key = key_of(room, transaction_id);
    std::optional<engine::OutboxAttachment> taken;
    if (attachment) {
        taken = outbox_attachment(std::move(*attachment));
        // Moving the content out leaves the optional engaged, so it has to be emptied by hand or
        // the composer would still show an attachment.
        attachment.reset();
        // Saves the text as typed and not the echo's text, which may be the file name. The
        // attachment is copied, because the original travels with the request.
        outbox.attachments.insert_or_assign(key, SavedAttachment{composer.text, *taken});
    }
    if (!mentions.empty())
        outbox.mentions.insert_or_assign(key, mentions);
    // The ID is moved away here, so it must not be read below this line; the key holds its own
    // copy. The text is copied before clear_draft empties it.
    outbox.queue.push_back(engine::OutboxRequest{room, std::move(transaction_id), composer.text,
                                                 mentions, std::move(taken)});
    clear_draft(composer);
    return true;
}

bool outbox_flush(OutboxState& outbox, engine::ChannelSender<engine::OutboxRequest>* sender) {
    if (!sender)
        return false;
    // Set only by failures on a closed channel. A request handed over leaves its echo pending
    // until the engine reports on it.
    bool changed = false;
    while (!outbox.queue.empty()) {
        engine::OutboxRequest request = std::move(outbox.queue.front());
        outbox.queue.pop_front();
        // A refused request comes back inside the error, so taking it off the queue beforehand
        // loses nothing.
        auto sent = sender->try_send(std::move(request));
        if (sent)
            continue;
        auto& refused = sent.error();
        if (refused.reason != engine::TrySendReason::closed) {
            // First again, so the messages reach the engine in the order they were sent.
            outbox.queue.push_front(std::move(refused.message));
            // Going on would take the same request out again at once and could spin on the UI
            // thread. It waits for the next flush.
            break;
        }
        // The session is gone: nothing will ever answer for this message.
        changed |= outbox_apply_reply(
            outbox, engine::outbox_report::Outcome{
                        refused.message.room, refused.message.transaction_id,
                        engine::send_outcome::Failed{engine::SendFailureKind::room_unavailable}});
    }
    // On a closed channel the loop runs until the queue is empty: three waiting requests give
    // three failure outcomes in one call.
    return changed;
}

bool outbox_apply_reply(OutboxState& outbox, const engine::outbox_report::Outcome& outcome) {
    domain::LocalEchoList* list = find_list(outbox, outcome.room);
    if (!list)
        return false;
    const EchoKey key = key_of(outcome.room, outcome.transaction_id);
    return std::visit(
        domain::overloaded{
            [&](const engine::send_outcome::Sent& sent) {
                // The echo has to accept the event first. If it does not, the saved attachment,
                // mentions and failure stay as they were.
                if (!applied(*list, outcome.room,
                             update::Sent{outcome.transaction_id, sent.event_id}))
                    return false;
                forget_saved(outbox, key);
                return true;
            },
            [&](const engine::send_outcome::Failed& failed) {
                if (!applied(*list, outcome.room, update::Failed{outcome.transaction_id}))
                    return false;
                // An applied failure need not leave the echo in the failed state, so the state is
                // read back before anything is recorded.
                const domain::LocalEcho* echo =
                    domain::find_local_echo(*list, outcome.transaction_id);
                // Dropped first and set again below only if this outcome says so, so a mark from
                // an earlier attempt cannot outlive it and block a cancel.
                outbox.maybe_on_server.erase(key);
                if (echo && echo->state == domain::EchoState::failed) {
                    outbox.failures.insert_or_assign(key, failed.kind);
                    if (failed.maybe_on_server)
                        outbox.maybe_on_server.insert(key);
                } else {
                    // Keeps the rule that a failure is recorded only while the echo is failed.
                    outbox.failures.erase(key);
                }
                return true;
            },
        },
        outcome.outcome);
}

bool outbox_apply_update(OutboxState& outbox, const domain::RoomKey& room,
                         std::string_view transaction_id, const engine::EchoChange& change) {
    // Creates the list if needed, unlike outbox_apply_reply, since a restored message can be the
    // first one known for its room.
    domain::LocalEchoList& list = echo_list(outbox, room);
    const EchoKey key = key_of(room, transaction_id);
    const std::string txn(transaction_id);
    return std::visit(domain::overloaded{
                          [&](const engine::echo_change::Resending&) {
                              outbox.failures.erase(key);
                              outbox.maybe_on_server.erase(key);
                              return applied(list, room, update::Retried{txn});
                          },
                          [&](const engine::echo_change::Cancelled&) {
                              return remove_echo(outbox, room, transaction_id);
                          },
                          [&](const engine::echo_change::Edited& edited) {
                              return applied(list, room, update::Edited{txn, edited.body});
                          },
                          [&](const engine::echo_change::Restored& restored) {
                              // A restored message enters as a queued one, like a new send, and is
                              // marked failed in a second step, which needs the echo to exist.
                              if (!applied(list, room, update::Queued{txn, restored.body}))
                                  return false;
                              if (restored.failed && applied(list, room, update::Failed{txn})) {
                                  // The report says only that the message failed, so the kind is
                                  // the general one: the row reads as not confirmed, and the
                                  // too-large check in outbox_retry_echo does not stop a retry.
                                  outbox.failures.insert_or_assign(key,
                                                                   engine::SendFailureKind::other);
                                  if (restored.maybe_on_server)
                                      outbox.maybe_on_server.insert(key);
                              }
                              // The echo was added above, so the rooms have changed even if the
                              // failure step did not apply.
                              return true;
                          },
                      },
                      change);
}

bool outbox_apply_report(OutboxState& outbox, const engine::OutboxReport& report) {
    // There is no catch-all handler, so a new form of report does not compile until it is handled
    // here.
    return std::visit(domain::overloaded{
                          [&](const engine::outbox_report::Outcome& outcome) {
                              return outbox_apply_reply(outbox, outcome);
                          },
                          [&](const engine::outbox_report::Change& change) {
                              return outbox_apply_update(outbox, change.room, change.transaction_id,
                                                         change.change);
                          },
                      },
                      report);
}

bool remove_echo(OutboxState& outbox, const domain::RoomKey& room,
                 std::string_view transaction_id) {
    domain::LocalEchoList* list = find_list(outbox, room);
    // The echo decides whether it can go. On a refusal everything saved for the message is kept
    // with it.
    if (!list || !applied(*list, room, update::Cancelled{std::string(transaction_id)}))
        return false;
    forget_saved(outbox, key_of(room, transaction_id));
    return true;
}

bool outbox_retry_echo(OutboxState& outbox, const domain::RoomKey& room,
                       std::string_view transaction_id) {
    const EchoKey key = key_of(room, transaction_id);
    if (const auto failure = outbox.failures.find(key);
        failure != outbox.failures.end() && failure->second == engine::SendFailureKind::too_large)
        return false; // the same file would be refused again
    domain::LocalEchoList* list = find_list(outbox, room);
    // The cap is checked before the session is asked, so a full queue turns down even a retry that
    // would not have used the queue.
    if (outbox.queue.size() >= outbox_queue_cap || !list)
        return false;
    const auto saved = outbox.attachments.find(key);
    // An attachment is always queued again whole: the session does not keep its bytes once the
    // upload failed.
    if (saved == outbox.attachments.end()) {
        // Stays false unless the session's control takes the message; the retry then goes through
        // the queue below.
        bool held = false;
        outbox.slot.with(
            [&](engine::OutboxControl& control) { held = control.outbox_retry(transaction_id); });
        if (held) {
            outbox.failures.erase(key);
            outbox.maybe_on_server.erase(key);
            return applied(*list, room, update::Retried{key.second});
        }
    }
    const domain::LocalEcho* echo = domain::find_local_echo(*list, transaction_id);
    if (!echo)
        return false;
    // The body is copied before the list is updated, so nothing reads through the echo pointer
    // afterwards.
    engine::OutboxRequest request{room, key.second, echo->body, {}, std::nullopt};
    // Refuses an echo that is not failed, before anything is queued, so the same message cannot be
    // put in the queue twice by pressing retry again.
    if (!applied(*list, room, update::Retried{key.second}))
        return false;
    if (saved != outbox.attachments.end()) {
        // Replaces the echo's body, which for an attachment without a caption is its file name and
        // would otherwise go out as text. Text and attachment are copied, so a further retry still
        // finds them.
        request.text = saved->second.text;
        request.attachment = saved->second.attachment;
    }
    if (const auto kept = outbox.mentions.find(key); kept != outbox.mentions.end())
        request.mentions = kept->second;
    outbox.failures.erase(key);
    outbox.maybe_on_server.erase(key);
    // Joins at the back, behind messages already waiting, and leaves with a later outbox_flush.
    outbox.queue.push_back(std::move(request));
    return true;
}

bool outbox_cancel_echo(OutboxState& outbox, const domain::RoomKey& room,
                        std::string_view transaction_id) {
    if (!send_cancel_offered(outbox, room, transaction_id))
        return false;
    bool cancelled = false;
    outbox.slot.with(
        [&](engine::OutboxControl& control) { cancelled = control.outbox_cancel(transaction_id); });
    // The session's cancelled report removes the echo.
    if (cancelled)
        return true;
    // The session does not hold the message, so it may still wait here. Left in the queue, it
    // would be sent by a later flush although its row is gone.
    std::erase_if(outbox.queue, [&](const engine::OutboxRequest& request) {
        return request.room == room && request.transaction_id == transaction_id;
    });
    return remove_echo(outbox, room, transaction_id);
}

bool send_cancel_offered(const OutboxState& outbox, const domain::RoomKey& room,
                         std::string_view transaction_id) {
    // Only the mark is looked up, so an unknown message gives true as well; remove_echo still
    // decides whether there is anything to cancel.
    return !outbox.maybe_on_server.contains(key_of(room, transaction_id));
}

bool send_failed_too_large(const OutboxState& outbox, const domain::RoomKey& room,
                           std::string_view transaction_id) {
    const auto failure = outbox.failures.find(key_of(room, transaction_id));
    return failure != outbox.failures.end() &&
           failure->second == engine::SendFailureKind::too_large;
}

std::optional<std::string_view> delivery_failure_text(const OutboxState& outbox,
                                                      const domain::RoomKey& room,
                                                      std::string_view transaction_id) {
    const domain::LocalEchoList* list = find_list(outbox, room);
    if (!list)
        return std::nullopt;
    const domain::LocalEcho* echo = domain::find_local_echo(*list, transaction_id);
    if (!echo || echo->state != domain::EchoState::failed)
        return std::nullopt;
    const auto failure = outbox.failures.find(key_of(room, transaction_id));
    // A failed echo without a recorded kind still gets a text, the general one.
    if (failure == outbox.failures.end())
        return text_not_confirmed;
    switch (failure->second) {
    case engine::SendFailureKind::encryption_failed:
        return text_encryption_failed;
    case engine::SendFailureKind::too_large:
        return text_too_large;
    case engine::SendFailureKind::not_this_account:
    case engine::SendFailureKind::nothing_to_send:
    case engine::SendFailureKind::room_unavailable:
    case engine::SendFailureKind::other:
        return text_not_confirmed;
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn about a kind that is missing above.
    return text_not_confirmed;
}

const std::vector<domain::LocalEcho>& room_echoes(const OutboxState& outbox,
                                                  const domain::RoomKey& room) {
    // Gives rooms without a list something lasting to refer to. For the others the reference
    // points into the state itself, so it should not be held across a change to the echoes.
    static const std::vector<domain::LocalEcho> none;
    const domain::LocalEchoList* list = find_list(outbox, room);
    return list ? list->items : none;
}

std::string new_outbox_transaction_id() {
    return engine::new_transaction_id();
}

} // namespace pomeli
