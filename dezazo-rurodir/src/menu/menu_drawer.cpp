// Drawing the menu drawer's column and the removal dialog.
#include "dezazo-rurodir/src/menu/menu_drawer.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"

#include <QEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <array>

namespace pomeli {
namespace {

// Draws the menu drawer and the account removal dialog from input structs and passes clicks on to
// listeners. A render call stores paint and click closures in the Element children, with the texts
// and palette copied in, so later repaints do not need the inputs again. In the drawer,
// render_list records the entry heights, the number of entries shown and the entry under the
// cursor; layout_list and scroll_to_cursor read these, so they reflect the last render. Focus
// changes only repaint, because the closures ask for the focus while painting.
struct CommandEntry {
    // The enum's value, not the place in this array, gives the entry's keyboard position in
    // render_list, so both orders have to agree for the cursor to move down the list entry by
    // entry.
    MenuCommand command;
    const char* id;
    std::string_view text;
};

// The menu's texts and the commands' identifiers, in their order.
constexpr std::array<CommandEntry, menu_command_count> command_entries{{
    {MenuCommand::settings, "menu-settings", "Impostazioni"},
    {MenuCommand::devices, "menu-devices", "Dispositivi"},
    {MenuCommand::notifications, "menu-notifications", "Notifiche"},
    {MenuCommand::add_account, "menu-add-account", "Aggiungi account"},
    {MenuCommand::new_chat, "menu-new-chat", "Nuova chat"},
    {MenuCommand::new_room, "menu-new-room", "Nuova stanza"},
    {MenuCommand::join_room, "menu-join-room", "Unisciti"},
}};
constexpr std::string_view text_remove = "\u00D7";
constexpr std::string_view text_removal_title = "Rimuovere l'account?";
constexpr std::string_view text_cancel = "Annulla";
constexpr std::string_view text_confirm = "Rimuovi";

constexpr int profile_height = 80;
constexpr int footer_height = 36;
constexpr int account_row_height = 52;
constexpr int command_height = 44;
constexpr int side_padding = 16;
// Used by the row's painting and by layout_list, which both count from the right edge; the badge
// clears the button only while the two sums match.
constexpr int remove_button_size = 28;
constexpr int dialog_width = 320;
constexpr int dialog_padding = 20;
constexpr int button_height = 36;

// Measures with the same font it draws with, so the ellipsis falls where the box ends. The painter
// keeps the new font and pen afterwards.
void draw_elided(QPainter& painter, const QRectF& box, const QString& text, const QFont& font,
                 QColor colour, Qt::Alignment align = Qt::AlignVCenter | Qt::AlignLeft) {
    painter.setFont(font);
    painter.setPen(colour);
    const QString shown =
        QFontMetrics(font).elidedText(text, Qt::ElideRight, static_cast<int>(box.width()));
    painter.drawText(box, static_cast<int>(align) | Qt::TextSingleLine, shown);
}

// Leaves its font, pen and brush set on the painter, so callers set their own before they draw on.
void draw_disc(QPainter& painter, const QRectF& box, QColor fill, const QString& text,
               const QFont& font, QColor text_colour) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(box);
    painter.setFont(font);
    painter.setPen(text_colour);
    painter.drawText(box, Qt::AlignCenter, text);
}

// The row's second line: the refusal notice for its account, else a user ID the label hides.
QString second_line(const AccountRow& row, const std::optional<AccountNotice>& notice) {
    // The notice takes the place of the user ID, and only on the row of the account it names.
    if (notice && notice->account == row.account_id)
        return to_qstring(notice->text);
    if (row.user_id != row.label)
        return to_qstring(row.user_id);
    // An empty string tells the row's painting to centre the label alone over the full height.
    return {};
}

// Initials on a disc in the border colour: the avatar text colour where the disc is light, the
// text colour where a dark theme makes it dark.
QColor initials_colour(const Palette& palette) {
    // QColor's lightness runs from 0 to 255, so 128 is the middle: a border of grey 51 takes the
    // text colour, one of grey 221 the avatar text colour.
    return to_colour(palette.border).lightness() < 128 ? to_colour(palette.text)
                                                       : to_colour(palette.on_avatar);
}

// Account 7 with the base "menu-account" gives "menu-account:7". Pooled elements are renamed at
// each render, so the name follows the account and not the widget.
QString element_id(const char* base, AccountId account) {
    return QString::fromLatin1(base) + QLatin1Char(':') + QString::number(account);
}

} // namespace

MenuDrawer::MenuDrawer(QWidget* parent) : QWidget(parent) {
    setObjectName("menu-drawer");
    setFocusPolicy(Qt::ClickFocus);
    profile_ = new Element(this, "menu-profile");
    body_ = new QScrollArea(this);
    body_->setObjectName("drawer-body");
    body_->setFrameShape(QFrame::NoFrame);
    body_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The drawer itself has to hold the keyboard focus, since its own hasFocus() decides the
    // cursor's fill; a scroll area would otherwise accept focus.
    body_->setFocusPolicy(Qt::NoFocus);
    // layout_list sizes the list by hand, so the scroll area must not stretch it.
    body_->setWidgetResizable(false);
    list_ = new QWidget;
    list_->setObjectName("menu-list");
    // The scroll area takes ownership of the list here, which is why it was created without a
    // parent.
    body_->setWidget(list_);
    // The list takes the viewport's width, which the scroll area settles only once it is shown
    // (the drawer is first drawn while hidden) and again when its scroll bar comes or goes.
    body_->viewport()->installEventFilter(this);
    // A sibling of the scroll area that gets the same rectangle in resizeEvent; render shows one
    // of the two at a time.
    settings_host_ = new QWidget(this);
    settings_host_->setObjectName("settings-host");
    settings_host_->hide();
    footer_ = new Element(this, "menu-footer");
}

// Grows both vectors together, so an index valid in one is valid in the other. Elements are reused
// and not deleted between renders, which keeps the pointers held by the closures valid. The button
// is a child of its entry and so moves and hides with it.
Element* MenuDrawer::pooled(std::size_t index) {
    while (entries_.size() <= index) {
        entries_.push_back(new Element(list_, QString()));
        remove_buttons_.push_back(new Element(entries_.back(), QString()));
    }
    return entries_[index];
}

void MenuDrawer::render(const MenuDrawerInputs& inputs) {
    const Palette& palette = inputs.palette;
    QPalette background = body_->palette();
    background.setColor(QPalette::Window, to_colour(palette.background));
    body_->setPalette(background);
    body_->viewport()->setPalette(background);
    list_->setPalette(background);
    // Both calls come before the layout below: render_profile decides whether the top strip is
    // taken, and render_list sets the heights that are laid out.
    render_profile(inputs);
    render_list(inputs);
    const QString version = to_qstring(text_program_version);
    // Capturing by value copies the palette even though it is named through a reference, so the
    // closure does not depend on the inputs' lifetime.
    footer_->paint = [=, this](QPainter& painter) {
        draw_elided(painter, QRectF(footer_->rect()).adjusted(side_padding, 0, -side_padding, 0),
                    version, ui_font(12), to_colour(palette.muted_text));
    };
    body_->setVisible(!inputs.settings_open);
    settings_host_->setVisible(inputs.settings_open);
    // Called directly because the profile or the list may have changed while the drawer kept its
    // size. The handler ignores its argument, so null is fine.
    resizeEvent(nullptr);
    update();
}

void MenuDrawer::render_profile(const MenuDrawerInputs& inputs) {
    // With the settings open the profile gives up its 80 px, and the settings host starts at the
    // top.
    profile_shown_ = inputs.profile.has_value() && !inputs.settings_open;
    profile_->setVisible(profile_shown_);
    if (!profile_shown_)
        return;
    const SessionIdentity& profile = *inputs.profile;
    // A display name that is missing or empty falls back to the user ID.
    const std::string& name = profile.display_name && !profile.display_name->empty()
                                  ? *profile.display_name
                                  : profile.user_id;
    const QString initials = to_qstring(account_initials(name));
    const QString title = to_qstring(name);
    // Left empty when the title already is the user ID; the painting then uses a single line.
    const QString user_id = profile.user_id != name ? to_qstring(profile.user_id) : QString();
    const Palette palette = inputs.palette;
    // Only the pointer is captured, so the store has to outlive this closure or the next render
    // that replaces it. Null means initials are drawn.
    const AvatarStore* avatars = inputs.avatars;
    const std::optional<std::string> avatar_url = profile.avatar_url;
    // The picture is looked up when painted, so one that arrives later shows at the next
    // drawing.
    profile_->paint = [=, this](QPainter& painter) {
        // (80 - 56) / 2 puts the disc 12 px from the top. It spans 16 to 72 across, so the text
        // starts at 84.
        const QRectF disc(side_padding, (profile_height - 56) / 2.0, 56, 56);
        if (const AvatarPicture picture =
                avatars && avatar_url ? avatar_image(*avatars, *avatar_url) : nullptr)
            draw_avatar_picture(painter, disc, *picture);
        else
            draw_disc(painter, disc, to_colour(palette.border), initials,
                      ui_font(20, QFont::DemiBold), initials_colour(palette));
        const qreal x = disc.right() + 12;
        const qreal w = profile_->width() - x - side_padding;
        const qreal mid = profile_height / 2.0;
        if (user_id.isEmpty()) {
            draw_elided(painter, QRectF(x, 0, w, profile_height), title,
                        ui_font(text_size_px, QFont::DemiBold), to_colour(palette.text));
            return;
        }
        // With the middle at 40, the title takes 18 to 40 and the user ID 42 to 60.
        draw_elided(painter, QRectF(x, mid - 22, w, 22), title,
                    ui_font(text_size_px, QFont::DemiBold), to_colour(palette.text));
        draw_elided(painter, QRectF(x, mid + 2, w, 18), user_id, ui_font(13),
                    to_colour(palette.muted_text));
    };
}

// Walks the account rows and then the commands, taking one pooled entry for each. Two counts are
// kept apart: index numbers the entries shown, while the cursor counts positions, in which a
// skipped command still has its place.
void MenuDrawer::render_list(const MenuDrawerInputs& inputs) {
    const Palette palette = inputs.palette;
    const std::size_t rows = inputs.rows.size();
    std::size_t index = 0;
    entry_heights_.clear();
    cursor_entry_.reset();
    // Drawn while the menu list holds the keyboard: the entry under the cursor takes the
    // accent.
    const auto fill = [this, palette](bool at_cursor) {
        // The focus is asked for when painting, not when rendering, so a focus change needs a
        // repaint but no new render.
        return at_cursor && hasFocus() ? to_colour(palette.accent) : to_colour(palette.background);
    };
    const auto ink = [this, palette](bool at_cursor, Rgb colour) {
        return at_cursor && hasFocus() ? to_colour(palette.on_accent) : to_colour(colour);
    };

    for (const AccountRow& row : inputs.rows) {
        Element* entry = pooled(index);
        Element* remove = remove_buttons_[index];
        // For accounts the entry index and the cursor position are the same number, because the
        // rows come first.
        const bool at_cursor = inputs.cursor == index;
        if (at_cursor)
            cursor_entry_ = index;
        entry->setObjectName(element_id("menu-account", row.account_id));
        remove->setObjectName(element_id("menu-account-remove", row.account_id));
        remove->show();
        const QString label = to_qstring(row.label);
        const QString second = second_line(row, inputs.notice);
        const QString initials = to_qstring(row.initials);
        const QString badge = to_qstring(unread_badge_text(row.unread));
        const bool highlight = row.highlight > 0;
        const bool active = row.active;
        entry->paint = [=, this](QPainter& painter) {
            const QRectF box = entry->rect();
            painter.fillRect(box, fill(at_cursor));
            const qreal mid = box.height() / 2.0;
            const QRectF disc(side_padding, mid - 18, 36, 36);
            draw_disc(painter, disc, to_colour(palette.border), initials,
                      ui_font(13, QFont::DemiBold), initials_colour(palette));
            // From the right: the marker, the remove button, the badge.
            const qreal marker_x = box.width() - side_padding - 8;
            painter.setPen(QPen(ink(at_cursor, palette.text), 1));
            // The active account's marker is a filled dot, the others' an empty ring.
            painter.setBrush(active ? QBrush(ink(at_cursor, palette.text)) : QBrush(Qt::NoBrush));
            painter.drawEllipse(QRectF(marker_x + 0.5, mid - 3.5, 7, 7));
            // Skips the button with 4 px on either side. In a 300 px row the marker starts at 276,
            // the button covers 244 to 272 and the badge ends at 240.
            qreal right = marker_x - 4 - remove_button_size - 4;
            if (!badge.isEmpty()) {
                const QFont font = ui_font(11, QFont::DemiBold);
                // At least 20 px wide, so a single digit still gets a round pill; text 30 px wide
                // gives 40.
                const qreal w =
                    std::max<qreal>(20, QFontMetrics(font).horizontalAdvance(badge) + 10);
                const QRectF pill(right - w, mid - 9, w, 18);
                painter.setPen(Qt::NoPen);
                // On the accent-filled row the plain badge turns over, so it stays visible.
                const bool turned = at_cursor && hasFocus() && !highlight;
                // A highlight keeps the danger colour on the cursor's row too, as it already
                // stands out from the accent.
                painter.setBrush(to_colour(highlight ? palette.danger
                                           : turned  ? palette.on_accent
                                                     : palette.accent));
                painter.drawRoundedRect(pill, 9, 9);
                painter.setFont(font);
                painter.setPen(to_colour(turned ? palette.accent : palette.on_accent));
                painter.drawText(pill, Qt::AlignCenter, badge);
                // The label now has to end 6 px before the badge; without one it may run up to the
                // button's gap.
                right = pill.left() - 6;
            }
            const qreal x = disc.right() + 10;
            // In a very narrow drawer the right edge can fall left of the text's start, so the
            // width stops at zero.
            const qreal w = std::max<qreal>(right - x, 0);
            if (second.isEmpty()) {
                draw_elided(painter, QRectF(x, 0, w, box.height()), label, ui_font(text_size_px),
                            ink(at_cursor, palette.text));
                return;
            }
            draw_elided(painter, QRectF(x, mid - 19, w, 20), label, ui_font(text_size_px),
                        ink(at_cursor, palette.text));
            draw_elided(painter, QRectF(x, mid + 1, w, 17), second, ui_font(12),
                        ink(at_cursor, palette.muted_text));
        };
        const AccountId account = row.account_id;
        // The listener is copied before the call, so it stays alive even if it replaces the
        // drawer's listeners while running. The account is captured by its ID and not by row, as
        // rows may shift. An unset listener is skipped.
        entry->on_click = [this, account] {
            if (auto listener = listeners_.switch_to)
                listener(account);
        };
        remove->paint = [=](QPainter& painter) {
            draw_elided(painter, remove->rect(), to_qstring(text_remove), ui_font(18),
                        ink(at_cursor, palette.muted_text), Qt::AlignCenter);
        };
        remove->setCursor(Qt::PointingHandCursor);
        // The row under the button does not switch: the click stops here.
        remove->on_click = [this, account] {
            if (auto listener = listeners_.arm_removal)
                listener(account);
        };
        // One height is pushed for each entry taken, in step with index; layout_list reads the
        // heights by entry index.
        entry_heights_.push_back(account_row_height);
        ++index;
    }

    for (const CommandEntry& command : command_entries) {
        // Without a signed-in account the settings are the one command listed.
        if (!inputs.signed_in && command.command != MenuCommand::settings)
            continue;
        // The reverse of menu_position: with 2 account rows, the command of value 3 is at position
        // 5, whether or not the commands before it are shown.
        const std::size_t position = rows + static_cast<std::size_t>(command.command);
        Element* entry = pooled(index);
        // This pooled entry may have been an account row in an earlier render, with its button
        // visible.
        remove_buttons_[index]->hide();
        const bool at_cursor = inputs.cursor == position;
        if (at_cursor)
            cursor_entry_ = index;
        entry->setObjectName(QString::fromLatin1(command.id));
        const QString text = to_qstring(command.text);
        entry->paint = [=](QPainter& painter) {
            painter.fillRect(entry->rect(), fill(at_cursor));
            draw_elided(painter, QRectF(entry->rect()).adjusted(side_padding, 0, -side_padding, 0),
                        text, ui_font(text_size_px), ink(at_cursor, palette.text));
        };
        const MenuCommand chosen = command.command;
        entry->on_click = [this, chosen] {
            if (auto listener = listeners_.command)
                listener(chosen);
        };
        entry_heights_.push_back(command_height);
        ++index;
    }
    shown_entries_ = index;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // Entries left over from a longer list are hidden and kept for reuse. New ones need the
        // explicit show, since Qt leaves a child added to a visible parent hidden.
        entries_[i]->setVisible(i < shown_entries_);
        entries_[i]->setCursor(Qt::PointingHandCursor);
        entries_[i]->update();
        remove_buttons_[i]->update();
    }
}

// Stacks the shown entries from the top at the viewport's width. Two accounts and seven commands
// make 2 * 52 + 7 * 44 = 412 px, and the list takes that height so the scroll area knows its
// range.
void MenuDrawer::layout_list() {
    const int width = body_->viewport()->width();
    int y = 0;
    for (std::size_t i = 0; i < shown_entries_; ++i) {
        entries_[i]->setGeometry(0, y, width, entry_heights_[i]);
        // The same sum as in the row's painting, counted from the right: padding, 8 px marker, 4
        // px gap, button.
        const int button_x = width - side_padding - 8 - 4 - remove_button_size;
        remove_buttons_[i]->setGeometry(button_x, (entry_heights_[i] - remove_button_size) / 2,
                                        remove_button_size, remove_button_size);
        y += entry_heights_[i];
    }
    list_->resize(width, std::max(y, 1));
}

void MenuDrawer::scroll_to_cursor() {
    // No entry is recorded when the cursor's position matches none of those shown, and then the
    // list stays where it is.
    if (!cursor_entry_ || *cursor_entry_ >= shown_entries_)
        return;
    const QRect place = entries_[*cursor_entry_]->geometry();
    // Aims at the entry's centre with a margin of half its height plus one: 27 px for a 52 px row,
    // which covers all of it.
    body_->ensureVisible(place.center().x(), place.center().y(), 0, place.height() / 2 + 1);
}

void MenuDrawer::resizeEvent(QResizeEvent*) {
    const int top = profile_shown_ ? profile_height : 0;
    profile_->setGeometry(0, 0, width(), profile_height);
    // At 600 px with the profile shown the body gets 600 - 80 - 36 = 484; a drawer too short for
    // both strips gets zero and not a negative height.
    const int body_height = std::max(height() - top - footer_height, 0);
    body_->setGeometry(0, top, width(), body_height);
    settings_host_->setGeometry(0, top, width(), body_height);
    footer_->setGeometry(0, height() - footer_height, width(), footer_height);
    layout_list();
}

bool MenuDrawer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == body_->viewport() && event->type() == QEvent::Resize)
        layout_list();
    // The resize is only observed; the base class's answer lets it go on to the viewport.
    return QWidget::eventFilter(watched, event);
}

void MenuDrawer::focusInEvent(QFocusEvent* event) {
    // The cursor's fill follows the keyboard focus.
    for (auto* entry : entries_)
        entry->update();
    QWidget::focusInEvent(event);
}

void MenuDrawer::focusOutEvent(QFocusEvent* event) {
    for (auto* entry : entries_)
        entry->update();
    QWidget::focusOutEvent(event);
}

RemovalLayer::RemovalLayer(QWidget* parent) : QWidget(parent) {
    setObjectName("removal-layer");
    dialog_ = new Element(this, "removal-dialog");
    // Presses inside the dialog stop there and never reach the layer.
    dialog_->on_click = [] {};
    cancel_ = new Element(dialog_, "removal-cancel");
    confirm_ = new Element(dialog_, "removal-confirm");
    cancel_->setCursor(Qt::PointingHandCursor);
    confirm_->setCursor(Qt::PointingHandCursor);
    cancel_->on_click = [this] {
        if (auto listener = on_cancel)
            listener();
    };
    confirm_->on_click = [this] {
        if (auto listener = on_confirm)
            listener();
    };
    // Starts hidden, and render does not change that, so showing the layer is up to its owner.
    hide();
}

void RemovalLayer::render(const RemovalDialogInputs& inputs) {
    const Palette palette = inputs.palette;
    const QString title = to_qstring(text_removal_title);
    const QString label = to_qstring(inputs.row.label);
    const QString user_id =
        inputs.row.user_id != inputs.row.label ? to_qstring(inputs.row.user_id) : QString();
    // Adds up the padding, title, gap, label, optional user ID, gap, buttons and padding: 144 px,
    // or 164 with a user ID. The painting below steps through the same numbers, so change both
    // together.
    dialog_height_ = dialog_padding + 24 + 8 + 20 + (user_id.isEmpty() ? 0 : 20) + 16 +
                     button_height + dialog_padding;
    dialog_->paint = [=, this](QPainter& painter) {
        // The half-pixel inset centres the 1 px border on whole pixels and keeps it inside the
        // widget.
        const QRectF box = QRectF(dialog_->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(to_colour(palette.border), 1));
        painter.setBrush(to_colour(palette.background));
        painter.drawRoundedRect(box, 8, 8);
        const qreal w = dialog_->width() - 2 * dialog_padding;
        qreal y = dialog_padding;
        draw_elided(painter, QRectF(dialog_padding, y, w, 24), title, ui_font(16, QFont::DemiBold),
                    to_colour(palette.text));
        y += 24 + 8;
        draw_elided(painter, QRectF(dialog_padding, y, w, 20), label, ui_font(text_size_px),
                    to_colour(palette.text));
        y += 20;
        if (!user_id.isEmpty())
            draw_elided(painter, QRectF(dialog_padding, y, w, 20), user_id, ui_font(13),
                        to_colour(palette.muted_text));
    };
    const auto button = [palette](Element* element, std::string_view text, Rgb colour) {
        const QString shown = to_qstring(text);
        element->paint = [=](QPainter& painter) {
            const QRectF box = QRectF(element->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
            painter.setPen(QPen(to_colour(palette.border), 1));
            painter.setBrush(to_colour(palette.rail));
            painter.drawRoundedRect(box, 6, 6);
            draw_elided(painter, box, shown, ui_font(text_size_px, QFont::DemiBold),
                        to_colour(colour), Qt::AlignCenter);
        };
    };
    button(cancel_, text_cancel, palette.accent);
    button(confirm_, text_confirm, palette.danger);
    // The height may have changed with the user ID line, so the dialog is centred again even if
    // the layer kept its size.
    place_dialog();
    dialog_->update();
    cancel_->update();
    confirm_->update();
    update();
}

void RemovalLayer::place_dialog() {
    // Keeps 16 px free on each side but stays between 160 and 320: a 300 px layer gives 268, a 100
    // px one still 160.
    const int w = std::min(dialog_width, std::max(width() - 32, 160));
    dialog_->setGeometry((width() - w) / 2, (height() - dialog_height_) / 2, w, dialog_height_);
    // A 320 px dialog gives (320 - 40 - 12) / 2 = 134 px buttons, at 20 to 154 and 166 to 300.
    const int button_w = (w - 2 * dialog_padding - 12) / 2;
    const int y = dialog_height_ - dialog_padding - button_height;
    cancel_->setGeometry(dialog_padding, y, button_w, button_height);
    confirm_->setGeometry(w - dialog_padding - button_w, y, button_w, button_height);
}

void RemovalLayer::resizeEvent(QResizeEvent*) {
    place_dialog();
}

void RemovalLayer::mousePressEvent(QMouseEvent* event) {
    // Accepting the press keeps it from passing on to the parent widget.
    event->accept();
    if (auto listener = on_cancel)
        listener();
}

} // namespace pomeli
