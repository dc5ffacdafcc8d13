// The composer's widget, "composer": it paints a `ComposerView` (mention rows, emoji palette,
// attachment and notice row, recording row, the editor with its text, highlights and caret, and
// the four buttons with their drawn icons), maps Qt's keys, mouse, clipboard and input-method
// events onto the model's operations, makes Qt's focus follow the model's and hands the send
// event and the buttons' requests to its owner.
#pragma once

#include "dezazo-rurodir/src/composer/room_member.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QStringList>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QPainter;
class QTextLayout;

namespace pomeli {

class Element;

namespace composer_view {

// The model lives in composer_view.hpp, which moc cannot read; this header only names it.
struct ComposerView;
struct ComposerSend;
struct ComposerKeyOutcome;
enum class ComposerFocus : std::uint8_t;

// The corner radius of the editor and the buttons (0.5 rem), and the editor's padding above and
// below its text.
inline constexpr qreal composer_radius = 8;
inline constexpr int composer_editor_padding = 8;

// The timer text of a recording that has run for `elapsed`: "● m:ss".
QString recording_timer_text(std::chrono::milliseconds elapsed);

// What the composer asks of the window.
struct ComposerWidgetListeners {
    // The user sent (Enter, the send button, a voice note).
    std::function<void(ComposerSend)> send;
    // The composer's height changed: its owner lays it out again.
    std::function<void()> height_changed;
};

class ComposerWidget;
class DraftLayout;
class RecordingTicker;

// The editor "composer-editor": it holds the keyboard for the composer's text, takes the input
// method's events and the mouse, and paints through its composer.
class ComposerEditor : public QWidget {
    Q_OBJECT
  public:
    explicit ComposerEditor(ComposerWidget* owner);

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    // The input method's question with an argument (a position for a point), which
    // `QInputMethod::queryFocusObject` asks of the focused object.
    Q_INVOKABLE QVariant inputMethodQuery(Qt::InputMethodQuery query, QVariant argument) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    bool focusNextPrevChild(bool next) override;

  private:
    ComposerWidget* owner_;
};

class ComposerWidget : public QWidget {
    Q_OBJECT
  public:
    explicit ComposerWidget(QWidget* parent = nullptr);
    ~ComposerWidget() override;

    // The model drawn and driven; owned by the window, which keeps it alive while it is set.
    void set_view(ComposerView* view);
    ComposerView* view() const { return view_; }
    void set_listeners(ComposerWidgetListeners listeners);

    // The paths dropped on the chat column or picked in the file chooser, in their order: the
    // first is read in the background and becomes the attachment while still wanted.
    void attach_paths(const QStringList& paths);

    // Brings the elements up to the model: visibility, geometry, listeners, the keyboard. Cheap
    // when nothing changed since the last call.
    void render();
    // The height the composer takes at `width`.
    int height_for(int width) const;

    QWidget& editor() const;
    // The element of a focusable part of the composer.
    QWidget* element(ComposerFocus focus) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

  private:
    friend class ComposerEditor;

    struct Rows {
        int mentions = 0;
        int emoji = 0;
        int attachment = 0;
        int main = 0;
        int editor = 0;
    };
    Rows rows_for(int width) const;
    int editor_width_for(int width) const;
    int editor_text_height(int text_width) const;
    void lay_out();
    void build_listeners();
    // After an operation of the model: redraw what changed and let the keyboard follow.
    void after_change();
    void follow_focus();
    void note_focus();
    void send(std::optional<ComposerSend> sent);
    void apply_key_outcome(ComposerKeyOutcome outcome);
    void open_file_chooser();
    void paste_clipboard_image_or_text();
    void click_submit(std::optional<std::uint64_t> captured);
    bool can_send() const;

    // The editor's parts (run by ComposerEditor).
    void paint_editor(QPainter& painter, const QRect& box);
    void editor_mouse(QMouseEvent* event, bool press);
    void editor_input_method(QInputMethodEvent* event);
    QVariant editor_query(Qt::InputMethodQuery query, const QVariant& argument) const;
    QPointF text_origin() const;

    ComposerView* view_ = nullptr;
    ComposerWidgetListeners listeners_;
    std::uint64_t drawn_redraws_ = ~std::uint64_t{0};
    int drawn_height_ = -1;
    std::vector<Element*> mention_rows_;
    std::vector<Element*> emoji_cells_;
    Element* attachment_row_ = nullptr;
    Element* attachment_remove_ = nullptr;
    Element* recording_ = nullptr;
    Element* record_cancel_ = nullptr;
    Element* record_send_ = nullptr;
    ComposerEditor* editor_ = nullptr;
    Element* emoji_toggle_ = nullptr;
    Element* attach_ = nullptr;
    Element* record_ = nullptr;
    Element* submit_ = nullptr;
    // The laid-out draft the editor paints, shared with the model's text layout, and the draft
    // and width it was laid out for.
    std::shared_ptr<const DraftLayout> layout_;
    std::string layout_draft_;
    qreal layout_width_ = -1;
    // Checks a running recording against its cap and redraws its timer, and only then.
    std::unique_ptr<RecordingTicker> ticker_;
    // The send generation the last render captured for the key and send listeners.
    std::optional<std::uint64_t> captured_;
    // What the elements' listeners were last built from: the window renders on every change
    // it shows, and they are built again only when one of these moved.
    struct ListenerInputs {
        const ComposerView* view = nullptr;
        Palette palette{};
        std::vector<RoomMember> suggestions;
        std::uint64_t highlighted = 0;
        std::uint64_t emoji_selected = 0;
        std::optional<std::string> attachment;
        std::optional<std::string> notice;
        bool sendable = false;
        bool online = false;
        std::optional<std::uint64_t> captured;

        friend bool operator==(const ListenerInputs&, const ListenerInputs&) = default;
    };
    std::optional<ListenerInputs> listener_inputs_;
};

} // namespace composer_view
} // namespace pomeli
