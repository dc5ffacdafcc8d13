// The timeline's pointer and keys: selection, link hover and clicks on a row's boxes.
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include "dezazo-rurodir/src/composer/offline_controls.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/src/timeline/event_id_copy.hpp"
#include "dezazo-rurodir/src/timeline/media_view.hpp"
#include "dezazo-rurodir/src/timeline/outbox_state.hpp"
#include "dezazo-rurodir/src/timeline/timeline_frame.hpp"
#include "dezazo-rurodir/src/timeline/timeline_keys.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"

#include <QKeyEvent>
#include <QMouseEvent>

#include <algorithm>

namespace pomeli {
namespace {

// The key names the timeline's listeners know.
std::string_view key_name(int key) {
    // Keys not listed here still reach the listeners, with an empty name and their modifiers. The
    // returned views point at string literals, so they stay valid after the call.
    switch (key) {
    case Qt::Key_C:
        return "c";
    case Qt::Key_A:
        return "a";
    case Qt::Key_Home:
        return "home";
    case Qt::Key_End:
        return "end";
    case Qt::Key_Left:
        return "left";
    case Qt::Key_Right:
        return "right";
    case Qt::Key_Escape:
        return "escape";
    default:
        return "";
    }
}

// The range is half-open: a link from byte 10 to 20 matches bytes 10 and 19 but not 20. The result
// points into the registry's own list, so a caller that keeps the link or changes the registry has
// to copy it first.
const LinkInstance* link_at(const LinkRegistry& registry, const RowIdentity& owner,
                            std::uint64_t byte) {
    const auto found = registry.find(owner);
    if (found == registry.end())
        return nullptr;
    for (const LinkInstance& link : found->second)
        if (link.start <= byte && byte < link.end)
            return &link;
    return nullptr;
}

} // namespace

void TimelineView::keyPressEvent(QKeyEvent* event) {
    if (!state_) {
        // Ignoring the event lets Qt offer it to the parent widget.
        event->ignore();
        return;
    }
    const auto modifiers = event->modifiers();
    const TimelineKey key{key_name(event->key()), (modifiers & Qt::ControlModifier) != 0,
                          (modifiers & Qt::ShiftModifier) != 0, (modifiers & Qt::AltModifier) != 0,
                          (modifiers & Qt::MetaModifier) != 0};
    // The generation noted with the drawn frame goes along with the key, so the listener can tell
    // which selection the user was looking at.
    KeyOutcome outcome = timeline_key_down(*state_, frame_generation_, key);
    if (outcome.clipboard)
        timeline_view::copy_to_clipboard(*outcome.clipboard);
    // The viewer gets the same key even when the timeline has already handled it, so one press can
    // act on both. Their outcomes are joined below into a single redraw and a single accept.
    const KeyOutcome viewer = timeline_viewer_key_down(*state_, key);
    if (viewer.handled)
        setFocus(Qt::OtherFocusReason);
    if (outcome.redraw || viewer.redraw)
        notify();
    if (outcome.handled || viewer.handled) {
        event->accept();
        return;
    }
    event->ignore();
}

void TimelineView::mousePressEvent(QMouseEvent* event) {
    if (!state_) {
        event->ignore();
        return;
    }
    TimelineState& state = *state_;
    const QPointF point = event->position();
    const auto found = hit(point);
    // A new press forgets the box of the previous one, so a later release cannot complete a click
    // that began elsewhere.
    pressed_box_.reset();
    const bool on_text = found && found->box && found->box->part == RowPart::message_text &&
                         found->row->paint->body && !found->row->paint->body_hidden;
    // Stays null when the drawn row no longer matches the history. The text press, the link menu
    // and the message actions below all need it, so none of them acts on a row the user did not
    // see.
    const TimelineRow* row = nullptr;
    if (found && found->row->index < state.history.rows.size()) {
        row = &state.history.rows[found->row->index];
        if (row->identity != found->row->identity || row->text != found->row->text)
            row = nullptr; // the rows changed since this frame was drawn
    }
    if (event->button() == Qt::LeftButton) {
        setFocus(Qt::MouseFocusReason);
        // A press on text counts only while the selection is the one the frame was drawn with.
        // Otherwise it falls through and is remembered as a plain box press.
        if (on_text && row && state.selection.generation == frame_generation_) {
            const std::uint64_t offset = found->row->paint->body->byte_at_point(found->local);
            set_selection(state.selection, row->identity, row->text, offset);
            // Only this row's links stay valid; the others get new ids when drawn again.
            std::erase_if(state.link_instances,
                          [&](const auto& entry) { return entry.first != row->identity; });
            state.interaction.hovered_link.reset();
            state.interaction.link_menu.reset();
            // The release compares its own row and offset with this position to tell a click on a
            // link from a drag.
            state.interaction.press_position = PressPosition{row->identity, offset};
            // The drag carries the generation left by set_selection. If the selection is replaced
            // while the button is down, mouseMoveEvent sees the difference and stops extending it.
            state.interaction.drag_state = DragState{true, state.selection.generation};
            // Brings the frame in step with the selection just set, so a second press that arrives
            // before the next paint is not taken for one on an old frame.
            frame_generation_ = state.selection.generation;
            notify();
            event->accept();
            return;
        }
        // The box is kept by its id and not by pointer, because the frame it belongs to can be
        // rebuilt before the button is released.
        if (found && found->box)
            pressed_box_ = found->box->id;
        event->accept();
        return;
    }
    if (event->button() == Qt::RightButton && on_text && row) {
        // This lookup can come back empty, unlike byte_at_point, which gives an offset for any
        // press on the text. A right press beside the characters therefore finds no link and goes
        // on to the message actions.
        const auto byte = found->row->paint->body->byte_under_point(found->local);
        if (byte)
            if (const LinkInstance* link = link_at(state.link_instances, row->identity, *byte)) {
                // The menu gets its own copy of the link, so it does not depend on the registry
                // entry staying in place.
                state.interaction.link_menu = *link;
                const QPoint at = viewport()->mapTo(window(), point.toPoint());
                state.interaction.link_menu_position =
                    PointerPosition{static_cast<float>(at.x()), static_cast<float>(at.y())};
                notify();
                event->accept();
                return;
            }
    }
    // Any other right press on a message the server has opens its actions.
    if (event->button() == Qt::RightButton && row && state.signed_in &&
        row->delivery_state == DeliveryState::on_server && row->identity.kind == RowKind::event) {
        state.actions_ask = row->identity;
        notify();
        event->accept();
        return;
    }
    event->ignore();
}

// Needs a state, which mouseMoveEvent checks before it calls. One hit test settles the hovered
// link, the cursor and the tooltip, so the three agree with each other.
void TimelineView::update_hover(QPointF point) {
    TimelineState& state = *state_;
    const auto found = hit(point);
    std::optional<std::uint64_t> hovered;
    const LinkInstance* link = nullptr;
    if (found && found->box && found->box->part == RowPart::message_text &&
        found->row->paint->body && !found->row->paint->body_hidden)
        if (const auto byte = found->row->paint->body->byte_under_point(found->local))
            if ((link = link_at(state.link_instances, found->row->identity, *byte)))
                hovered = link->id;
    // Redraws only when the pointer enters, leaves or changes link; moving along the same link
    // costs no paint.
    if (hovered != state.interaction.hovered_link) {
        state.interaction.hovered_link = hovered;
        redraw_all();
    }
    // Parts that set no cursor in the switch keep this arrow, and so does an event identity that
    // has no copy instance.
    Qt::CursorShape cursor = Qt::ArrowCursor;
    if (hovered) {
        cursor = Qt::PointingHandCursor;
    } else if (found && found->box) {
        // The parts are spelled out without a default, so the compiler can warn when a new one is
        // added and not handled here.
        switch (found->box->part) {
        case RowPart::message_text:
            cursor = Qt::IBeamCursor;
            break;
        case RowPart::event_identity:
            if (found->row->paint->copy_instance)
                cursor = Qt::PointingHandCursor;
            break;
        case RowPart::media:
        case RowPart::save:
        case RowPart::save_retry:
        case RowPart::thread_summary:
        case RowPart::event_debug_id:
        case RowPart::demo_delivery:
        case RowPart::demo_cancel:
            cursor = Qt::PointingHandCursor;
            break;
        case RowPart::sender_name:
        case RowPart::bubble:
        case RowPart::delivery_refused:
        case RowPart::delivery_note:
            break;
        }
    }
    viewport()->setCursor(cursor);
    const RowColours colours = row_colours(palette_);
    // Created at the first hover, as a child of the window, so it can reach past the edges of the
    // timeline.
    if (!tooltip_)
        tooltip_ = new timeline_view::LinkTooltip(window(), colours.other_bubble,
                                                  colours.tooltip_border, colours.tooltip_text);
    // While the confirmation is open the tooltip would cover the address it asks to check.
    if (link && !state.interaction.link_confirmation) {
        // Set off from the pointer so the tooltip does not lie under it: a pointer at 100, 50 in
        // the window puts it at 112, 68.
        const QPoint at = viewport()->mapTo(window(), point.toPoint()) + QPoint(12, 18);
        tooltip_->show_text(to_qstring(link->address), at);
    } else {
        tooltip_->hide();
    }
}

void TimelineView::mouseMoveEvent(QMouseEvent* event) {
    if (!state_) {
        event->ignore();
        return;
    }
    TimelineState& state = *state_;
    update_hover(event->position());
    // Three things must hold: the button is still down, the drag began on text, and the selection
    // is the one that press made.
    if ((event->buttons() & Qt::LeftButton) && state.interaction.drag_state.active &&
        state.interaction.drag_state.generation == state.selection.generation) {
        const auto found = hit(event->position());
        if (found && found->box && found->box->part == RowPart::message_text &&
            found->row->paint->body && !found->row->paint->body_hidden) {
            // Over a gap, another box or a hidden body the selection keeps its last end until the
            // pointer is on text again.
            const std::uint64_t offset = found->row->paint->body->byte_at_point(found->local);
            extend_selection(state.selection, found->row->identity, found->row->text, offset);
            redraw_all();
        }
    }
    event->accept();
}

void TimelineView::mouseReleaseEvent(QMouseEvent* event) {
    if (!state_ || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    TimelineState& state = *state_;
    // The drag ends wherever the button is released, also outside any row.
    state.interaction.drag_state.active = false;
    const auto found = hit(event->position());
    const auto pressed = std::exchange(pressed_box_, std::nullopt);
    if (found && found->box && found->box->part == RowPart::message_text &&
        found->row->paint->body && !found->row->paint->body_hidden) {
        // Taken out of the state as it is read, so one press can answer only one release.
        const auto press = std::exchange(state.interaction.press_position, std::nullopt);
        const FrameRow& row = *found->row;
        // A range in this row means the pointer was dragged across text, so the release must not
        // also count as a click on a link.
        if (selected_range(state.selection, row.identity, row.text)) {
            event->accept();
            return;
        }
        const std::uint64_t offset = row.paint->body->byte_at_point(found->local);
        // With a link on bytes 10 to 20, press and release at offset 12 ask about it; a press at
        // 12 released at 15 does not.
        if (press && press->row == row.identity && press->offset == offset) {
            const LinkInstance* link = link_at(state.link_instances, row.identity, offset);
            if (link) {
                const LinkInstance chosen = *link;
                if (link_is_registered(state.link_instances, chosen)) {
                    // The click asks for a confirmation and does not open the address. The copy in
                    // chosen serves the check, the request and the target alike.
                    request_link_confirmation(state.interaction.link_confirmation, chosen);
                    state.interaction.link_target = chosen;
                }
            }
        }
        notify();
        event->accept();
        return;
    }
    // A click needs press and release on the same box; sliding off before letting go cancels it.
    if (pressed && found && found->box && found->box->id == *pressed)
        click_box(*found->row, *found->box);
    event->accept();
}

void TimelineView::leaveEvent(QEvent* event) {
    if (tooltip_)
        tooltip_->hide();
    QAbstractScrollArea::leaveEvent(event);
}

void TimelineView::click_box(const FrameRow& frame_row, const RowBox& box) {
    TimelineState& state = *state_;
    auto& rows = state.history.rows;
    // The frame can be older than the history, so the index has to be in range and still name the
    // same message. The text is not compared: an edited message still takes the click.
    if (frame_row.index >= rows.size() || rows[frame_row.index].identity != frame_row.identity)
        return;
    const TimelineRow& row = rows[frame_row.index];
    switch (box.part) {
    case RowPart::event_identity: {
        if (!state.signed_in || !frame_row.paint->copy_instance)
            return;
        // The copy instance comes from the drawn row while the text comes from the history. When
        // the lookup finds nothing the clipboard is left as it was.
        if (const auto id = event_copy_lookup(state.row_text_cache, row.identity, row.text,
                                              *frame_row.paint->copy_instance))
            timeline_view::copy_to_clipboard(*id);
        return;
    }
    case RowPart::event_debug_id:
        timeline_view::copy_to_clipboard(row.identity.id);
        return;
    case RowPart::thread_summary:
        // The request carries the ID without its kind, so rows of another kind are turned away
        // here.
        if (row.identity.kind != RowKind::event)
            return;
        state.thread_ask = row.identity.id;
        notify();
        return;
    case RowPart::media:
        if (row.identity.kind != RowKind::event)
            return;
        state.viewer_event = row.identity.id;
        // One of the two requests is set, never both; the presence of media labels decides for
        // video.
        if (row.media_labels)
            state.open_video_ask = row.identity.id;
        else
            state.open_image_ask = row.identity.id;
        notify();
        return;
    case RowPart::save:
    case RowPart::save_retry:
        if (row.identity.kind != RowKind::event)
            return;
        // A row without an attachment name still goes through, with an empty name.
        save_click(state, row.identity.id, row.attachment_file_name.value_or(std::string()));
        notify();
        return;
    case RowPart::demo_delivery: {
        // Signed in, the retry goes through the outbox; signed out, it works on the offline
        // control that was drawn.
        if (state.signed_in) {
            outbox_click(row, &outbox_retry_echo);
            return;
        }
        if (!frame_row.paint->offline_control)
            return;
        const OfflineControl drawn = *frame_row.paint->offline_control;
        if (const auto index = apply_offline_control(state.pending_row_cache, drawn, rows)) {
            // One item replaces one item, so the count stays the same: index 4 gives splice(4, 5,
            // 1).
            state.list.splice(*index, *index + 1, 1);
            notify();
        }
        return;
    }
    // The text takes presses, not clicks; the other parts act elsewhere or not at all.
    case RowPart::sender_name:
    case RowPart::message_text:
    case RowPart::bubble:
    case RowPart::delivery_refused:
    case RowPart::delivery_note:
        return;
    case RowPart::demo_cancel:
        if (state.signed_in)
            outbox_click(row, &outbox_cancel_echo);
        return;
    }
}

void TimelineView::outbox_click(const TimelineRow& row, OutboxAction action) {
    TimelineState& state = *state_;
    // The transaction ID names the message, so a click drawn for an older row still acts on
    // the message it showed or on nothing.
    if (!state.outbox || !row.transaction_id)
        return;
    // Copied because row refers into the history, which the merge below may change.
    const std::string transaction_id = *row.transaction_id;
    if (!action(*state.outbox, state.history.room, transaction_id))
        return;
    // The echoes are read again after the action so the merge sees its result. A refused action
    // returns earlier, with no merge and no redraw.
    timeline_merge_echoes(state, room_echoes(*state.outbox, state.history.room), false);
    notify();
}

} // namespace pomeli
