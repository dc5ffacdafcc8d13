// The chat column: the opened room's header, the server-history note, the timeline, the
// debug line, the no-room block and the event actions panel. It draws from what the window
// hands it each time and hands every click to the window's listeners.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"
#include "dezazo-rurodir/src/timeline/event_actions.hpp"
#include "dezazo-rurodir/src/timeline/event_actions_panel.hpp"
#include "dezazo-rurodir/src/timeline/live_history.hpp"

#include <QFont>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace pomeli {

class Element;
class TimelineView;
namespace composer_view {
class ComposerWidget;
} // namespace composer_view
struct TimelineState;

struct ChatColumnInputs {
    QString header_initials;
    QString header_name;           // "Nessuna stanza" without an opened room
    Rgb header_colour = 0;         // the room's colour, or the palette's inactive colour
    bool narrow = false;           // the window is narrower than 800 px
    bool session = false;          // an account is signed in
    bool selection_joined = false; // the list's selection is a room that is not an invite
    bool debug = false;            // the settings' debug switch
    std::string open_room_id;      // shown on the debug line
    QString status_label;          // "demo offline" or the sync state
    LiveHistoryState history_state = LiveHistoryState::none;
    bool history_failed = false;
    // The event actions panel; none hides it (always so without a session).
    std::optional<EventActionsView> actions;
    // The identifier the room information opener is offered under; none hides it. It shows
    // only with a session and a selection that is not an invite.
    std::optional<std::uint64_t> room_info;
    // The opener's keyboard focus was given under that same identifier.
    bool room_info_focus_current = false;

    bool operator==(const ChatColumnInputs&) const = default;
};

// What the column's clicks ask of the window.
struct ChatColumnListeners {
    std::function<void()> back_to_rooms;
    std::function<void()> load_history;
    std::function<void(const QStringList& paths)> files_dropped;
    // A listener of the timeline changed what the window shows.
    std::function<void()> timeline_changed;
    // An action button was clicked, available or not; `drawn` is the panel it was drawn in.
    EventActionListener event_action;
    // The room information opener was clicked; the identifier it was drawn with.
    std::function<void(std::uint64_t identifier)> room_info;
};

class ChatColumn : public QWidget {
    Q_OBJECT
  public:
    explicit ChatColumn(QWidget* parent = nullptr);

    void set_listeners(ChatColumnListeners listeners);
    // Draws the column; the timeline is shown while a room is open in it.
    void render(const ChatColumnInputs& inputs, std::shared_ptr<TimelineState> timeline,
                const Palette& palette);
    TimelineView& timeline_view() { return *timeline_; }
    // The header's room name as last drawn.
    const QString& header_name() const { return inputs_.header_name; }
    void focus_timeline();
    // The narrow layout's back button, the first stop of its tab order.
    void focus_back();
    bool back_focused() const;
    // The room information opener of the header, shown while a room's details can be opened.
    void focus_room_info();
    bool room_info_focused() const;
    bool room_info_shown() const;
    // The identifier the shown opener was drawn with; none while it is hidden.
    std::optional<std::uint64_t> room_info_drawn() const;
    // The event actions' keyboard focus, held by the panel while it is shown.
    EventActionsPanel& event_actions() { return *actions_; }
    void focus_event_actions();
    bool event_actions_focused() const;
    // The composer, the column's last child below the timeline while a room is open in it.
    void set_composer(composer_view::ComposerWidget* composer);
    // Lays the column out again, as when the composer's height changed.
    void relayout() { lay_out(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void lay_out();
    int header_height() const;
    int history_bar_height() const;
    int debug_line_height() const;
    // Where the debug line and the no-room block lie, set by lay_out.
    QRect debug_line_;
    QRect no_room_;
    // The back button's label width in the font it was measured in: every render lays the
    // column out, and shaping the label each time costs more than the rest of the layout.
    std::optional<std::pair<QFont, int>> back_label_width_;

    ChatColumnInputs inputs_;
    bool drawn_ = false; // rendered at least once
    Palette palette_{};
    std::shared_ptr<TimelineState> timeline_state_;
    ChatColumnListeners listeners_;
    Element* back_ = nullptr;
    Element* room_info_ = nullptr;
    Element* history_bar_ = nullptr;
    TimelineView* timeline_ = nullptr;
    EventActionsPanel* actions_ = nullptr;
    composer_view::ComposerWidget* composer_ = nullptr;
};

} // namespace pomeli
