// Painting of the room list column: its header, search, chips, space list, rows and footer.
#include "dezazo-rurodir/src/room_list/room_list_column.hpp"

#include "dezazo-rurodir/src/room_list/room_list_rows_view.hpp"
#include "dezazo-rurodir/src/room_list/scrollbar_view.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"
#include "matrix-domain/src/invariant.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace pomeli {
namespace {

// The column's texts, in one place.
constexpr std::string_view text_search_placeholder = "Cerca conversazioni";
// Appended to the query as an ordinary character, so it is measured and elided with the text.
constexpr std::string_view text_search_caret = "\u2502";
constexpr std::string_view text_all_rooms = "Tutte le stanze";
// Ends in a space because the name of the selected space is joined directly to it.
constexpr std::string_view text_spaces = "Spazi: ";
constexpr std::string_view text_all = "Tutte";
constexpr std::string_view text_unread = "Non lette";
constexpr std::string_view text_hide_empty = "Nascondi vuote";
constexpr std::string_view text_empty_count = "Vuote (%1)";
constexpr std::string_view text_no_rooms = "Nessuna conversazione trovata";
// The first marker takes the room count text, the second the status label or the offline text.
constexpr std::string_view text_count_line = "%1 \u00B7 %2";
constexpr std::string_view text_fixture_offline = "fixture offline";
constexpr std::string_view text_accept = "Accetta";
constexpr std::string_view text_retry = "Riprova";
constexpr std::string_view text_reject = "Rifiuta";
constexpr std::string_view text_confirm = "Conferma";
constexpr std::string_view text_unread_dot = "\u2022";
// Indexed by the numeric value of InviteState in render_rows, so the order must follow the enum,
// and a further state needs a further text here.
constexpr std::array<std::string_view, 4> invite_state_texts{"Invito", "Rifiutare?",
                                                             "Attendi\u2026", "Non riuscito"};

constexpr int search_height = 34;
constexpr int chip_height = 26;
constexpr int toggle_height = 32;
// Choices beyond this height are reached with the wheel, through space_scroll_.
constexpr int space_list_max = 192;
// The footer's two filter buttons use this height too.
constexpr int invite_button_height = 22;

// Measuring shapes the text; the column measures the same few labels on every drawing, so their
// widths are kept, by font and text, up to a bound. The few fonts are compared as they are:
// spelling a font out as a key costs more than the lookup it serves.
int text_width(const QFont& font, const QString& text) {
    struct FontWidths {
        QFont font;
        std::unordered_map<QString, int> widths;
    };
    // Lives as long as the program and is shared by every caller without a lock, so this function
    // belongs to the GUI thread.
    static std::vector<FontWidths> fonts;
    constexpr std::size_t kept_fonts = 8;
    constexpr std::size_t kept_widths = 256;
    auto kept = std::ranges::find_if(fonts, [&](const FontWidths& f) { return f.font == font; });
    if (kept == fonts.end()) {
        // The whole cache is dropped rather than one entry: with eight fonts kept, a ninth empties
        // it and starts again. This bounds the memory without tracking use.
        if (fonts.size() >= kept_fonts)
            fonts.clear();
        fonts.push_back({font, {}});
        // push_back may move the elements and invalidate the iterator, so it is taken anew.
        kept = fonts.end() - 1;
    }
    auto& widths = kept->widths;
    if (const auto found = widths.find(text); found != widths.end())
        return found->second;
    // The same bound for one font: a miss with 256 widths kept clears them first. Unread counts
    // and time labels change over time and would otherwise pile up.
    if (widths.size() >= kept_widths)
        widths.clear();
    const int width = QFontMetrics(font).horizontalAdvance(text);
    widths.emplace(text, width);
    return width;
}

// Draws one line of text, cut with an ellipsis where it does not fit. The available width is cut
// down to whole pixels, so a box 100.6 px wide is measured as 100.
void draw_elided(QPainter& painter, const QRectF& box, const QString& text, const QFont& font,
                 QColor colour, Qt::Alignment align = Qt::AlignVCenter | Qt::AlignLeft) {
    painter.setFont(font);
    painter.setPen(colour);
    const QString shown =
        QFontMetrics(font).elidedText(text, Qt::ElideRight, static_cast<int>(box.width()));
    painter.drawText(box, static_cast<int>(align) | Qt::TextSingleLine, shown);
}

// Fills without an outline, then sets a pen for the text: the order matters because the ellipse
// would be outlined by whatever pen is set. A square box gives a circle.
void draw_disc(QPainter& painter, const QRectF& box, QColor fill, const QString& text,
               const QFont& font, QColor text_colour) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(box);
    painter.setFont(font);
    painter.setPen(text_colour);
    painter.drawText(box, Qt::AlignCenter, text);
}

} // namespace

// Holds what a row's painting needs from the sidebar, copied by value. The copy is part of the
// values handed to draw, by which a change is noticed, and it is what the painter later reads, so
// changes to the sidebar between drawings don't reach a paint half done.
struct RoomListColumn::RowRecord {
    RoomKey key;
    QString name;
    QString initials;
    Rgb colour = 0;
    // Compared as a pointer: another image object counts as a change even if its pixels are equal.
    std::shared_ptr<const QImage> avatar;
    QString second_line;
    QString time_label;
    // When set, it takes the place of the time label at the right of the first line.
    std::optional<QString> badge;
    bool selected = false;
    bool focus_border = false;
    bool is_invite = false;
    InviteState invite = InviteState::none;

    // Being defaulted, the comparison takes in a newly added field by itself.
    bool operator==(const RowRecord&) const = default;
};

// Grows the pool until the index exists and hands out the same element for it from then on.
// Elements are not destroyed when fewer are needed; the callers hide the surplus. Growing the
// vector moves the pointers, not the widgets, so captured pointers stay valid. Callers also call
// show, because Qt leaves a child hidden when it is added to a visible parent.
Element* RoomListColumn::pooled(std::vector<Element*>& pool, std::size_t index, QWidget* parent) {
    while (pool.size() <= index)
        pool.push_back(new Element(parent, QString()));
    return pool[index];
}

// The order matters. The group and space steps compute the heights that layout_children reads, and
// layout_children sets the height of the rows' area and clamps the scroll offset, from which
// render_rows works out the rows to fill. narrow_ comes first because the header and the space
// list depend on it.
void RoomListColumn::render() {
    const Palette palette = host_.palette();
    narrow_ = !host_.navigation().sidebar.layout_wide;
    render_header(palette);
    render_search(palette);
    render_groups(palette);
    render_spaces(palette);
    render_footer(palette);
    layout_children();
    render_rows(palette);
    // The column itself draws only its background and border; each element asks for its own
    // paint when what it shows changed.
    if (!drawn_palette_ || !(*drawn_palette_ == palette)) {
        drawn_palette_ = palette;
        update();
    }
}

// Shows the current space as a disc with initials and a title, with the menu button in front of it
// in the narrow layout. The values that shape the picture go into the tuple handed to draw; one
// left out could change without a new paint.
void RoomListColumn::render_header(const Palette& palette) {
    const SpaceHeader header = space_header(host_.navigation().sidebar);
    const QString initials = to_qstring(header.initials);
    const QString title = to_qstring(header.caption);
    const std::optional<Rgb> colour = header.colour;
    const bool narrow = narrow_;
    header_->draw(
        std::tuple(palette, narrow, initials, title, colour), [=, this](QPainter& painter) {
            painter.fillRect(header_->rect(), to_colour(palette.background));
            // In the narrow layout the disc starts at 56, clear of the menu button, which spans 14
            // to 50.
            const qreal disc_x = narrow ? 16 + 32 + 8 : 16;
            const qreal mid = palette.bar_height / 2.0;
            const QRectF disc(disc_x, mid - 16, 32, 32);
            // A header without a colour of its own gets the rail colour and muted initials.
            draw_disc(painter, disc, to_colour(colour.value_or(palette.rail)), initials,
                      ui_font(13, QFont::DemiBold),
                      to_colour(colour ? palette.on_avatar : palette.muted_text));
            // The title starts at 56 in the wide layout and at 96 in the narrow one, and ends 16
            // px before the right edge.
            const qreal title_x = disc.right() + 8;
            draw_elided(painter,
                        QRectF(title_x, 0, header_->width() - title_x - 16, palette.bar_height),
                        title, ui_font(18, QFont::DemiBold), to_colour(palette.text));
        });
    menu_button_->setVisible(narrow);
    menu_button_->setGeometry(14, static_cast<int>(palette.bar_height / 2) - 18, 36, 36);
    menu_button_->setCursor(Qt::PointingHandCursor);
    const bool button_focused = menu_button_->hasFocus();
    menu_button_->draw(std::tuple(palette, button_focused), [=](QPainter& painter) {
        // The half pixel inset centres the 1 px outline on pixels and keeps it inside the widget.
        const QRectF box = QRectF(0, 0, 36, 36).adjusted(0.5, 0.5, -0.5, -0.5);
        // Without focus the outline takes the background colour, so it vanishes while the box
        // keeps its size.
        painter.setPen(QPen(to_colour(button_focused ? palette.accent : palette.background), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box, 8, 8);
        painter.setPen(Qt::NoPen);
        painter.setBrush(to_colour(palette.text));
        // The three bars start at 12, 17 and 22 and are 2 px high, so they span 12 to 24, the
        // middle of the 36 px button.
        for (int bar = 0; bar < 3; ++bar)
            painter.drawRoundedRect(QRectF(10, 12 + bar * 5, 16, 2), 4, 4);
    });
    menu_button_->on_click = [this] { host_.toggle_menu(); };
}

// Draws the query, or the placeholder while there is none, inside a box outlined by the focus. The
// text is edited in handle_key; this widget only displays it.
void RoomListColumn::render_search(const Palette& palette) {
    const Sidebar& sidebar = host_.navigation().sidebar;
    const bool focused = search_->hasFocus();
    // The caret shows where typing goes: only while the search holds the keyboard.
    QString text =
        sidebar.query.empty() ? to_qstring(text_search_placeholder) : to_qstring(sidebar.query);
    // With an empty query the placeholder is shown without a caret, even when the search has the
    // focus.
    if (focused && !sidebar.query.empty())
        text += to_qstring(text_search_caret);
    search_->draw(std::tuple(palette, text, focused), [=, this](QPainter& painter) {
        const QRectF box = QRectF(search_->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(to_colour(focused ? palette.accent : palette.border), 1));
        painter.setBrush(to_colour(palette.rail));
        painter.drawRoundedRect(box, 8, 8);
        draw_elided(painter, box.adjusted(12, 0, -12, 0), text, ui_font(12),
                    to_colour(palette.muted_text));
    });
    search_->on_click = [this] {
        focus_search();
        host_.request_redraw();
    };
}

// Lays the chips out from left to right and wraps them into lines, then records the height the
// layout has to reserve. Without an account there are no chips, and the area is hidden.
void RoomListColumn::render_groups(const Palette& palette) {
    const NavigationState& state = host_.navigation();
    const auto chips = state.has_account ? group_chips(state.sidebar) : std::vector<GroupChip>{};
    groups_->setVisible(!chips.empty());
    const QFont font = ui_font(12);
    int x = 0;
    int y = 0;
    // Leaves 16 px at either side. The minimum of 40 keeps the width positive while the column is
    // still very narrow.
    const int available = std::max(width() - 32, 40);
    for (std::size_t i = 0; i < chips.size(); ++i) {
        const GroupChip& chip = chips[i];
        Element* element = pooled(chips_, i, groups_);
        element->setObjectName(QStringLiteral("room-group:%1").arg(i));
        QString label = to_qstring(chip.caption);
        if (chip.unread > 0)
            label += QStringLiteral(" %1").arg(chip.unread);
        // The label gets 10 px of room at either side.
        const int w = text_width(font, label) + 20;
        // With 200 px available, chips of 90, 80 and 60 px put the third at x 186, where it would
        // end at 246, so it starts a second line at y 34. The test for x above 0 lets a chip wider
        // than the line stay at its start instead of leaving an empty line before it.
        if (x > 0 && x + w > available) {
            x = 0;
            y += chip_height + 8;
        }
        element->setGeometry(x, y, w, chip_height);
        x += w + 8;
        const bool selected = chip.selected;
        element->draw(std::tuple(palette, w, selected, label, font), [=](QPainter& painter) {
            const QRectF box = QRectF(0.5, 0.5, w - 1, chip_height - 1);
            painter.setPen(QPen(to_colour(selected ? palette.accent : palette.border), 1));
            painter.setBrush(to_colour(selected ? palette.selected : palette.background));
            painter.drawRoundedRect(box, chip_height / 2.0, chip_height / 2.0);
            painter.setFont(font);
            painter.setPen(to_colour(selected ? palette.text : palette.muted_text));
            painter.drawText(box, Qt::AlignCenter, label);
        });
        element->setCursor(Qt::PointingHandCursor);
        // Copied for the listener, because the chips vector ends with this method.
        const std::optional<std::string> tag = chip.tag;
        element->on_click = [this, tag] { on_group_click(tag); };
        element->show();
    }
    // A hidden pooled element gives up its id, so an id always names a shown element.
    for (std::size_t i = chips.size(); i < chips_.size(); ++i) {
        chips_[i]->hide();
        chips_[i]->setObjectName(QString());
    }
    // Includes the 12 px gap below the chips: 38 for one line, 72 for two. layout_children takes
    // the gap off again for the widget itself.
    groups_height_ = chips.empty() ? 0 : y + chip_height + 12;
}

// Draws the toggle with the chosen space's name and, while open, the choices below it. The
// keyboard focus sits on the toggle in both cases; when an entry is pending, the accent outline
// moves from the toggle to that entry.
void RoomListColumn::render_spaces(const Palette& palette) {
    const NavigationState& state = host_.navigation();
    const Sidebar& sidebar = state.sidebar;
    spaces_shown_ = narrow_ && state.has_account && has_choosable_spaces(sidebar);
    spaces_toggle_->setVisible(spaces_shown_);
    space_list_->setVisible(spaces_shown_ && state.spaces_open);
    // Reset before the early returns, so a hidden or closed list takes no room in the layout.
    space_list_height_ = 0;
    if (!spaces_shown_)
        return;

    // Stays in place if no filter is set, or if the filter matches no joined space among the
    // rooms.
    QString selected_name = to_qstring(text_all);
    if (sidebar.space_filter)
        for (const auto& entry : sidebar.rooms)
            if (entry.summary.is_space && !entry.summary.is_invite &&
                entry.key() == *sidebar.space_filter) {
                selected_name = to_qstring(entry.summary.name);
                break;
            }
    const QString label = to_qstring(text_spaces) + selected_name;
    const bool focused = spaces_toggle_->hasFocus();
    const bool entry_focused = focused && state.pending_space.has_value();
    spaces_toggle_->setCursor(Qt::PointingHandCursor);
    spaces_toggle_->draw(
        std::tuple(palette, focused, entry_focused, label), [=, this](QPainter& painter) {
            const QRectF box = QRectF(spaces_toggle_->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
            painter.setPen(QPen(
                to_colour(focused && !entry_focused ? palette.accent : palette.background), 1));
            painter.setBrush(to_colour(palette.background));
            painter.drawRect(box);
            draw_elided(painter, box.adjusted(16, 0, -16, 0), label, ui_font(12),
                        to_colour(palette.accent));
        });
    // Copied into the listeners so that row_guard can tell whether the state has moved on since
    // this drawing.
    const AccountId account = sidebar.account_id;
    const std::uint64_t revision = sidebar.navigation_revision;
    spaces_toggle_->on_click = [this, account, revision] {
        on_spaces_toggle_click(account, revision);
    };
    if (!state.spaces_open)
        return;

    const auto choices = space_choices(sidebar);
    const int content = static_cast<int>(choices.size()) * space_row_height;
    space_list_height_ = std::min(content, space_list_max);
    // The choices may have become fewer since the last wheel turn. With 300 px of content, 192 are
    // shown and the scroll may reach 108; content that fits forces it back to 0.
    space_scroll_ = std::clamp(space_scroll_, 0, content - space_list_height_);
    for (std::size_t i = 0; i < choices.size(); ++i) {
        const SpaceChoice& choice = choices[i];
        Element* row = pooled(space_rows_, i, space_list_);
        row->setObjectName(QStringLiteral("space-choice:%1").arg(i));
        // Rows are placed by their position less the scroll; what lies outside the list widget is
        // clipped by it. One pixel of the width is left for the column's border.
        row->setGeometry(0, static_cast<int>(i) * space_row_height - space_scroll_, width() - 1,
                         space_row_height);
        const QString caption = i == 0 ? to_qstring(text_all_rooms) : to_qstring(choice.caption);
        const bool selected = choice.selected;
        // entry_focused already implies that pending_space has a value, which makes the
        // dereference valid.
        const bool keyboard = entry_focused && *state.pending_space == choice.key;
        row->draw(std::tuple(palette, caption, selected, keyboard), [=](QPainter& painter) {
            const QRectF box(0, 0, row->width(), space_row_height);
            painter.fillRect(box, to_colour(selected ? palette.selected : palette.background));
            if (keyboard) {
                painter.setPen(QPen(to_colour(palette.accent), 1));
                painter.setBrush(Qt::NoBrush);
                painter.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
            }
            draw_elided(painter, box.adjusted(16, 0, -16, 0), caption, ui_font(12),
                        to_colour(selected ? palette.text : palette.muted_text));
        });
        row->setCursor(Qt::PointingHandCursor);
        const std::optional<RoomKey> key = choice.key;
        row->on_click = [this, key, account, revision] {
            on_space_choice_click(key, account, revision);
        };
        row->show();
    }
    for (std::size_t i = choices.size(); i < space_rows_.size(); ++i) {
        space_rows_[i]->hide();
        space_rows_[i]->setObjectName(QString());
    }
}

// Draws the count line and places the two filters below it. Both filters need an account, and
// their labels name what a click brings about, not the present state.
void RoomListColumn::render_footer(const Palette& palette) {
    const NavigationState& state = host_.navigation();
    const Sidebar& sidebar = state.sidebar;
    const std::size_t hidden = count_hidden_empty_rooms(sidebar);
    const QString third =
        state.has_account ? host_.status_label() : to_qstring(text_fixture_offline);
    // The form of arg with two arguments fills both markers in one pass, so a percent sign in the
    // first text is not taken for a marker.
    const QString line =
        to_qstring(text_count_line).arg(to_qstring(room_count_text(sidebar)), third);
    const QFont font = ui_font(11);
    footer_->draw(std::tuple(palette, line, font), [=, this](QPainter& painter) {
        painter.fillRect(footer_->rect(), to_colour(palette.background));
        painter.fillRect(QRectF(0, 0, footer_->width(), 1), to_colour(palette.border));
        draw_elided(painter, QRectF(16, 16, footer_->width() - 32, 15), line, font,
                    to_colour(palette.muted_text));
    });

    const bool session = state.has_account;
    // The button stays away when there is no empty room to count, and the unread filter then takes
    // its place.
    empty_filter_->setVisible(session && hidden > 0);
    const QString empty_label =
        sidebar.show_empty ? to_qstring(text_hide_empty) : to_qstring(text_empty_count).arg(hidden);
    const int empty_width = text_width(font, empty_label) + 12;
    // The buttons lie at y 39: the 16 px margin, the 15 px count line and a gap of 8.
    empty_filter_->setGeometry(16, 16 + 15 + 8, empty_width, invite_button_height);
    empty_filter_->setCursor(Qt::PointingHandCursor);
    empty_filter_->draw(std::tuple(palette, font, empty_width, empty_label),
                        [=](QPainter& painter) {
                            painter.setFont(font);
                            painter.setPen(to_colour(palette.accent));
                            painter.drawText(QRectF(0, 0, empty_width, invite_button_height),
                                             Qt::AlignCenter, empty_label);
                        });
    empty_filter_->on_click = [this] { on_empty_rooms_filter_click(); };

    unread_filter_->setVisible(session);
    const QString unread_label =
        sidebar.unread_only ? to_qstring(text_all) : to_qstring(text_unread);
    const int unread_width = text_width(font, unread_label) + 16;
    // Beside an empty rooms button 80 px wide the unread filter starts at 104; without that button
    // it starts at the margin of 16.
    const int unread_x = (session && hidden > 0) ? 16 + empty_width + 8 : 16;
    unread_filter_->setGeometry(unread_x, 16 + 15 + 8, unread_width, invite_button_height);
    const bool focused = unread_filter_->hasFocus();
    unread_filter_->setCursor(Qt::PointingHandCursor);
    unread_filter_->draw(
        std::tuple(palette, focused, unread_width, unread_label, font), [=](QPainter& painter) {
            const QRectF box(0.5, 0.5, unread_width - 1, invite_button_height - 1);
            painter.setPen(QPen(to_colour(focused ? palette.accent : palette.background), 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(box, 4, 4);
            painter.setFont(font);
            painter.setPen(to_colour(palette.accent));
            painter.drawText(box, Qt::AlignCenter, unread_label);
        });
    const AccountId account = sidebar.account_id;
    const std::uint64_t revision = sidebar.navigation_revision;
    unread_filter_->on_click = [this, account, revision] {
        on_unread_filter_click(account, revision);
    };
}

// Stacks the children from the top, sets the footer at the bottom and gives the rows what is left.
// It runs for each drawing, scroll and resize, and relies on the heights kept from the last
// drawing, so it creates no elements and asks for no redraw.
void RoomListColumn::layout_children() {
    const Palette palette = host_.palette();
    const NavigationState& state = host_.navigation();
    // Stops one pixel short, where the column paints its right border.
    const int w = std::max(width() - 1, 0);
    int y = 0;
    const int bar = static_cast<int>(palette.bar_height);
    header_->setGeometry(0, y, w, bar);
    y += bar;
    search_->setGeometry(16, y, std::max(w - 32, 0), search_height);
    y += search_height + 12;
    if (groups_height_ > 0) {
        groups_->setGeometry(16, y, std::max(w - 32, 0), groups_height_ - 12);
        y += groups_height_;
    }
    if (spaces_shown_) {
        spaces_toggle_->setGeometry(0, y, w, toggle_height);
        y += toggle_height;
        if (space_list_height_ > 0) {
            space_list_->setGeometry(0, y, w, space_list_height_);
            y += space_list_height_;
        }
    }
    // With an account the footer holds the count line and the filters, 77 px in all; without one,
    // the line with its margins, 47 px.
    const int footer_height = state.has_account ? 16 + 15 + 8 + invite_button_height + 16 : 47;
    footer_->setGeometry(0, height() - footer_height, w, footer_height);
    // In a window too short for the fixed parts the list gets height 0, not a negative one.
    const int list_height = std::max(height() - footer_height - y, 0);
    rooms_->setGeometry(0, y, w, list_height);

    const float content =
        static_cast<float>(state.sidebar.visible.size()) * static_cast<float>(room_row_height);
    // Ten rows make 740 px; a list 500 px high may then scroll by 240, and an offset of -300 is
    // brought back to -240. A list that fits gets a limit of 0 and so returns to its top.
    scroll_->max_offset = std::max(content - static_cast<float>(list_height), 0.0f);
    scroll_->offset_y = std::clamp(scroll_->offset_y, -scroll_->max_offset, 0.0f);
    // Called after the clamp, since the scroll handle it shares now holds the settled offset and
    // limit.
    scrollbar_->place();

    // Rows follow the scroll position; a scroll between drawings only moves them.
    const int offset = static_cast<int>(std::lround(-scroll_->offset_y));
    for (std::size_t slot = 0; slot < rows_.size(); ++slot) {
        Element* row = rows_[slot][0];
        if (!row->isVisible())
            continue;
        // Written by render_rows. A slot's number is not its position in the list: after
        // scrolling, slot 0 may hold position 2.
        const int position = row->property("position").toInt();
        row->move(0, position * room_row_height - offset);
    }
}

// Fills pooled elements for the rows near the viewport, so a long list costs no more widgets than
// a short one that fills the view. Three numbers are kept apart: slot counts the pooled rows,
// position is the place among the visible rooms, and index points into sidebar.rooms. It needs the
// height and the clamped offset that layout_children has just set.
void RoomListColumn::render_rows(const Palette& palette) {
    const NavigationState& state = host_.navigation();
    const Sidebar& sidebar = state.sidebar;
    const QString empty_text = sidebar.visible.empty() ? to_qstring(text_no_rooms) : QString();
    // The area behind the rows is repainted just for a changed colour or text; rooms_drawn_ forces
    // the first paint, when the defaults might happen to match.
    if (rooms_->background != palette.background || rooms_->empty_colour != palette.muted_text ||
        rooms_->empty_text != empty_text || !rooms_drawn_) {
        rooms_->background = palette.background;
        rooms_->empty_colour = palette.muted_text;
        rooms_->empty_text = empty_text;
        rooms_drawn_ = true;
        rooms_->update();
    }
    scrollbar_->set_colour(palette.muted_text);

    const int offset = static_cast<int>(std::lround(-scroll_->offset_y));
    // The clamp keeps the offset from going negative, so the conversion to an unsigned number is
    // sound. With offset 160 and height 500, first is 2 and fits is 6 + 2, so positions 2 to 9 are
    // filled. The two extra rows cover those cut off at the top and the bottom.
    const std::size_t first = static_cast<std::size_t>(offset / room_row_height);
    const std::size_t fits = static_cast<std::size_t>(rooms_->height() / room_row_height + 2);
    const std::size_t end = std::min(sidebar.visible.size(), first + fits);
    const bool root_focused = rooms_->hasFocus();
    const std::optional<RoomKey> menu_room = host_.menu_room();
    const bool session = state.has_account;
    const AccountId account = sidebar.account_id;
    const std::uint64_t revision = sidebar.navigation_revision;
    // No row is drawn selected while the selection is an invite.
    const bool has_selection = selected_room(sidebar) != nullptr;
    // The 0 is a mere filler: it is compared further down only when has_selection is true.
    const std::size_t selected = has_selection ? *sidebar.selected_index : 0;

    std::size_t slot = 0;
    for (std::size_t position = first; position < end; ++position, ++slot) {
        const std::size_t index = sidebar.visible[position];
        // An index past the rooms means the visible list no longer matches them, so this stops
        // before the access below.
        if (index >= sidebar.rooms.size())
            domain::fatal("room list index out of range");
        const RoomEntry& entry = sidebar.rooms[index];
        while (rows_.size() <= slot) {
            auto* row = new Element(rooms_, QString());
            // A row's paint fills it whole, so the list draws no background beneath it.
            row->setAttribute(Qt::WA_OpaquePaintEvent);
            // The buttons are children of the row, so they move with it and their geometry is
            // relative to it.
            auto* accept = new Element(row, QString());
            auto* reject = new Element(row, QString());
            rows_.push_back({row, accept, reject});
        }
        auto [row, accept, reject] = rows_[slot];
        // Named by the index into rooms, not by the position, so a filter or a scroll does not
        // change the name of a given entry.
        row->setObjectName(QStringLiteral("room-row:%1").arg(index));
        // Lets layout_children move the row on a scroll without filling it again.
        row->setProperty("position", static_cast<int>(position));
        row->setGeometry(0, static_cast<int>(position) * room_row_height - offset, rooms_->width(),
                         room_row_height);
        row->setCursor(Qt::PointingHandCursor);

        RowRecord record;
        record.key = entry.key();
        // The row has one line for the name, so line breaks and runs of spaces are folded.
        record.name = collapse_white_space(to_qstring(entry.summary.name));
        record.initials = to_qstring(entry.initials);
        record.colour = entry.colour;
        if (entry.summary.avatar_url)
            record.avatar = host_.avatar(*entry.summary.avatar_url);
        record.time_label = to_qstring(entry.time_label);
        record.is_invite = entry.summary.is_invite;
        record.selected = has_selection && selected == index;
        // The row whose menu is open is outlined even while the focus is elsewhere. An empty
        // menu_room equals no key.
        record.focus_border = (record.selected && root_focused) || menu_room == record.key;
        // The second line goes to the invite state first, then to a notice for this very room, and
        // to the message preview last.
        if (record.is_invite) {
            record.invite = invite_state(sidebar, record.key);
            record.second_line =
                to_qstring(invite_state_texts[static_cast<std::size_t>(record.invite)]);
        } else if (sidebar.room_notice && sidebar.room_notice->key == record.key) {
            record.second_line = to_qstring(sidebar.room_notice->message);
        } else {
            record.second_line = collapse_white_space(to_qstring(entry.preview));
        }
        // A positive count wins over the mark: a room with 3 unread that is also marked shows 3,
        // and a room that is merely marked shows the dot.
        if (session && (entry.summary.unread_count > 0 || entry.summary.marked_unread))
            record.badge = entry.summary.unread_count > 0
                               ? QString::number(entry.summary.unread_count)
                               : to_qstring(text_unread_dot);

        // The invite bar: hidden while the answer is in flight.
        int bar_width = 0;
        const bool bar_shown = record.is_invite && record.invite != InviteState::in_flight;
        accept->setVisible(bar_shown);
        reject->setVisible(bar_shown);
        // The buttons are reused by other rows, so a hidden pair gives up the room's name.
        if (!bar_shown) {
            accept->setObjectName(QString());
            reject->setObjectName(QString());
        }
        if (bar_shown) {
            const QFont font = ui_font(12);
            const QString accept_label = record.invite == InviteState::failed
                                             ? to_qstring(text_retry)
                                             : to_qstring(text_accept);
            const QString reject_label = record.invite == InviteState::armed
                                             ? to_qstring(text_confirm)
                                             : to_qstring(text_reject);
            // The labels get 8 px at either side. Texts of 50 and 40 px make buttons of 66 and 56
            // px and, with the gap of 4, a bar of 126.
            const int accept_w = text_width(font, accept_label) + 16;
            const int reject_w = text_width(font, reject_label) + 16;
            bar_width = accept_w + 4 + reject_w;
            // The bar ends where the row's text ends: 2 px of border and 16 px of margin before
            // the right edge.
            const int bar_x = rooms_->width() - 2 - 16 - bar_width;
            // On the second line, beside the short invitation state, so the name above keeps
            // the row's whole width: names of one prefix differ only past what the bar would
            // leave of them.
            const int bar_y = room_row_height / 2 - 20 + 21;
            const QString room_id = to_qstring(entry.summary.room_id);
            accept->setObjectName(QStringLiteral("invite-accept:") + room_id);
            reject->setObjectName(QStringLiteral("invite-reject:") + room_id);
            accept->setGeometry(bar_x, bar_y, accept_w, invite_button_height);
            reject->setGeometry(bar_x + accept_w + 4, bar_y, reject_w, invite_button_height);
            accept->setCursor(Qt::PointingHandCursor);
            reject->setCursor(Qt::PointingHandCursor);
            accept->draw(std::tuple(palette, font, accept_w, accept_label), [=](QPainter& painter) {
                const QRectF box(0, 0, accept_w, invite_button_height);
                painter.setPen(Qt::NoPen);
                painter.setBrush(to_colour(palette.accent));
                painter.drawRoundedRect(box, 6, 6);
                painter.setFont(font);
                painter.setPen(to_colour(palette.on_accent));
                painter.drawText(box, Qt::AlignCenter, accept_label);
            });
            // Outlined rather than filled, with the label in the outline's pen, so it stands back
            // behind the accept button.
            reject->draw(std::tuple(palette, font, reject_w, reject_label), [=](QPainter& painter) {
                const QRectF box(0.5, 0.5, reject_w - 1, invite_button_height - 1);
                painter.setPen(QPen(to_colour(palette.muted_text), 1));
                painter.setBrush(Qt::NoBrush);
                painter.drawRoundedRect(box, 6, 6);
                painter.setFont(font);
                painter.drawText(box, Qt::AlignCenter, reject_label);
            });
            // The listeners hold the room's key and not its slot, so an answer goes to the room
            // that was drawn.
            const RoomKey key = record.key;
            accept->on_click = [this, key] {
                host_.answer_invite(key, true);
                host_.request_redraw();
            };
            reject->on_click = [this, key] {
                host_.answer_invite(key, false);
                host_.request_redraw();
            };
        }

        // bar_width belongs to the compared values because it shortens the second line, though the
        // record does not hold it.
        row->draw(std::tuple(record, palette, bar_width), [=](QPainter& painter) {
            const QRectF whole(0, 0, row->width(), room_row_height);
            const QColor fill = to_colour(record.selected ? palette.selected : palette.background);
            // The row is filled with the accent colour and then again 2 px further in, which
            // leaves a 2 px frame. Without the focus both fills have the same colour and no frame
            // shows.
            painter.fillRect(whole, record.focus_border ? to_colour(palette.accent) : fill);
            painter.fillRect(whole.adjusted(2, 2, -2, -2), fill);

            const qreal avatar_x = 2 + 16;
            const qreal mid = room_row_height / 2.0;
            // The picture is 46 px across and centred in the 74 px row, from 14 to 60.
            const QRectF avatar_box(avatar_x, mid - 23, 46, 46);
            if (record.avatar)
                draw_avatar_picture(painter, avatar_box, *record.avatar);
            else
                draw_disc(painter, avatar_box, to_colour(record.colour), record.initials,
                          ui_font(15, QFont::DemiBold), to_colour(palette.on_avatar));

            const qreal text_x = avatar_x + 46 + 12;
            const qreal text_right = row->width() - 2 - 16;
            // On an invite with buttons the second line stops 12 px before them; the name above
            // keeps the full width.
            const qreal second_right = text_right - (bar_width > 0 ? bar_width + 12 : 0);
            const qreal line_top = mid - 20;
            const QFont small = ui_font(11);
            qreal name_right = text_right;
            // Badge and time label share the right end of the first line, and the badge wins.
            // Whichever is drawn moves the end of the name to 8 px before it.
            if (record.badge) {
                const qreal badge_w = text_width(small, *record.badge) + 16;
                const QRectF badge(text_right - badge_w, line_top + 1, badge_w, 18);
                painter.setPen(Qt::NoPen);
                painter.setBrush(to_colour(palette.accent));
                painter.drawRoundedRect(badge, 9, 9);
                painter.setFont(small);
                painter.setPen(to_colour(palette.on_accent));
                painter.drawText(badge, Qt::AlignCenter, *record.badge);
                name_right = badge.left() - 8;
            } else if (!record.time_label.isEmpty()) {
                const qreal time_w = text_width(small, record.time_label);
                painter.setFont(small);
                painter.setPen(to_colour(palette.muted_text));
                painter.drawText(QRectF(text_right - time_w, line_top, time_w, 20),
                                 Qt::AlignVCenter | Qt::AlignRight, record.time_label);
                name_right = text_right - time_w - 8;
            }
            // In a very narrow row the right end may fall before the text's start; the width then
            // stays at 0. The name runs from y 17 to 37 and the second line from 41 to 57.
            draw_elided(painter, QRectF(text_x, line_top, std::max(name_right - text_x, 0.0), 20),
                        record.name, ui_font(15, QFont::DemiBold), to_colour(palette.text));
            draw_elided(painter,
                        QRectF(text_x, line_top + 24, std::max(second_right - text_x, 0.0), 16),
                        record.second_line, ui_font(12), to_colour(palette.muted_text));
        });
        const RoomKey key = record.key;
        // Account and revision are those of this drawing, and on_room_row_click passes them to
        // row_guard.
        row->on_click = [this, key, account, revision] {
            on_room_row_click(key, account, revision);
        };
        if (session)
            row->on_right_press = [this, key](QPoint position) {
                on_room_row_right_press(key, position);
            };
        else
            row->on_right_press = nullptr;
        row->show();
    }
    // slot continues from the loop above, so this hides precisely the pooled rows that were not
    // filled, together with their buttons.
    for (; slot < rows_.size(); ++slot) {
        for (Element* element : rows_[slot]) {
            element->hide();
            element->setObjectName(QString());
        }
    }
    // Rows created above were added later than the scrollbar and would cover it.
    scrollbar_->raise();
    // The strip works out its thumb as it paints, so it paints again when the scroll moved or
    // the list changed length.
    const std::tuple scroll(scroll_->offset_y, scroll_->max_offset, rooms_->height());
    // scrollbar_drawn_ starts with height -1, which no widget has, so the first drawing asks for a
    // paint.
    if (scroll != scrollbar_drawn_) {
        scrollbar_drawn_ = scroll;
        scrollbar_->update();
    }
}

// The column's 1 px right border; its children stop one pixel short of it.
void RoomListColumn::paintEvent(QPaintEvent*) {
    const Palette palette = host_.palette();
    QPainter painter(this);
    painter.fillRect(rect(), to_colour(palette.background));
    painter.fillRect(QRect(width() - 1, 0, 1, height()), to_colour(palette.border));
}

// The children are placed for the new size at once; the wrapping of the chips and the widths of
// the rows follow with the redraw.
void RoomListColumn::resizeEvent(QResizeEvent*) {
    layout_children();
    host_.request_redraw();
}

} // namespace pomeli
