// Drawing the room details panel and its member list.
#include "dezazo-rurodir/src/panels/room_details_view.hpp"

#include "dezazo-rurodir/src/room_list/scrollbar_view.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QWheelEvent>

#include <cmath>
#include <string_view>

namespace pomeli {
namespace {

// Draws a fixed header and, below it, either the room's information above its member list or the
// profile of one member. render() picks the side, fills its elements with texts and painters and
// then calls lay_out(), which needs the texts because heights come from wrapping them. The
// information and the member rows scroll separately: both have a ScrollHandle whose offset_y runs
// from 0 at the top down to -max_offset, shared with their scrollbar, and their own lay_out()
// turns it into positions. Clicks leave through the listeners, read at the moment of the click.
constexpr std::string_view text_title = "Informazioni stanza";
constexpr std::string_view text_close = "Chiudi";
constexpr std::string_view text_topic = "Argomento";
constexpr std::string_view text_no_topic = "Nessun argomento";
constexpr std::string_view text_room_id = "ID stanza";
constexpr std::string_view text_copy_id = "Copia ID";
constexpr std::string_view text_edit = "Modifica";
constexpr std::string_view text_members = "Membri";
constexpr std::string_view text_profile_failed = "Profilo non disponibile";

constexpr int header_height = 64;
constexpr int pad = static_cast<int>(rem);
constexpr int line_gap = static_cast<int>(rem / 2);
constexpr int title_px = 20;
constexpr int small_px = 12;
constexpr int row_avatar = 32;
constexpr int profile_avatar = 96;
constexpr int heading_height = 36;

// One painted line of text, wrapped to its width; its text is also its accessible name.
struct TextLine {
    QString text;
    int px = text_size_px;
    int weight = QFont::Normal;
    Rgb colour = 0;
    // The same flags measure and paint the text, so the height fits what is drawn.
    // Qt::TextSingleLine also makes show_line() centre the text vertically.
    int flags = Qt::TextWordWrap;

    int height(int width) const {
        // An empty text still takes the height of one line, so the items below it keep their
        // distance.
        if (text.isEmpty())
            return QFontMetrics(ui_font(px, weight)).height();
        // The height of 100000 leaves the wrapped text unlimited, and a width of at least 1 keeps
        // the rectangle valid on a panel narrower than its padding.
        return QFontMetrics(ui_font(px, weight))
            .boundingRect(QRect(0, 0, std::max(width, 1), 100000), flags, text)
            .height();
    }
};

// Replaces the element's text and painter but asks for no repaint; render() does that once at its
// end. The closure keeps a copy of the line and reads the element's size when it paints.
void show_line(Element* e, const TextLine& line) {
    e->setAccessibleName(line.text);
    e->paint = [line, e](QPainter& painter) {
        painter.setFont(ui_font(line.px, line.weight));
        painter.setPen(to_colour(line.colour));
        const int vertical = (line.flags & Qt::TextSingleLine) ? Qt::AlignVCenter : Qt::AlignTop;
        painter.drawText(e->rect(), line.flags | Qt::AlignLeft | vertical, line.text);
    };
}

// A text button in the accent colour with a pointer cursor.
void show_button(Element* e, std::string_view label, Rgb accent) {
    e->setCursor(Qt::PointingHandCursor);
    show_line(e,
              TextLine{to_qstring(label), text_size_px, QFont::Normal, accent, Qt::TextSingleLine});
}

// The avatar of a member: its picture once the window has it, else a disc of `background`
// with the name's initial.
void paint_avatar(QPainter& painter, const QRectF& box, const AvatarStore* store,
                  const std::optional<std::string>& uri, const std::string& name, Rgb background,
                  Rgb text) {
    const AvatarPicture picture = store && uri ? avatar_image(*store, *uri) : nullptr;
    paint_avatar_or_initials(painter, box, picture, to_qstring(avatar_initial(name)), background,
                             text);
}

// A wheel turned away from the user gives a positive delta and so a negative step, which
// scroll_handle_by() turns into a move towards the top. A delta of 120 is one notch; a delta of 40
// moves by one row.
float wheel_step(const QWheelEvent& event) {
    // Three rows a notch, as the other lists of the window move.
    return -static_cast<float>(event.angleDelta().y()) / 120.0f * 3.0f *
           static_cast<float>(member_row_height);
}

bool scroll_handle_by(ScrollHandle& handle, float dy) {
    // A positive dy moves towards the end. With max_offset 100 and offset_y -90, a dy of 30 gives
    // -120, clamped to -100, and the result is true; the same dy again changes nothing and returns
    // false, so the caller skips the layout. The inner max keeps the lower bound from rising above
    // 0, which std::clamp requires.
    const float offset = std::clamp(handle.offset_y - dy, -std::max(handle.max_offset, 0.0f), 0.0f);
    if (offset == handle.offset_y)
        return false;
    handle.offset_y = offset;
    return true;
}

} // namespace

// The scrolled room information: its lines and buttons move together under its own scroll
// state, with the program's scrollbar over its right edge.
class RoomDetailsView::InfoArea : public QWidget {
  public:
    explicit InfoArea(QWidget* parent)
        : QWidget(parent), scroll_(std::make_shared<ScrollHandle>()) {
        setObjectName("room-details-info");
        // The scrollbar works on the same handle as the wheel, and its callback lays the items out
        // again after a change.
        scrollbar_ = new ScrollbarView(this, HandleTarget{scroll_}, [this] { lay_out(); });
        scrollbar_->setObjectName("room-info-scrollbar");
    }

    // The children in order, each with how it is drawn (a line's height depends on the width).
    struct Item {
        Element* element;
        TextLine line;
        int gap_after = line_gap;
    };
    // The order is the one on screen, from top to bottom, and render_info() reaches the items by
    // index.
    std::vector<Item> items;

    Element* add(const QString& id) {
        auto* e = new Element(this, id);
        // The line stays empty until render_info() fills it; the element belongs to this widget
        // through its parent.
        items.push_back({e, {}});
        return e;
    }

    // Wraps at the same inner width as lay_out(), so the scroll range ends where the items do. The
    // view also calls it before sizing the area, which is why the width is a parameter.
    int natural_height(int width) const {
        int y = pad;
        for (const Item& item : items)
            y += item.line.height(width - 2 * pad) + item.gap_after;
        return y + pad;
    }

    void lay_out() {
        const int inner = std::max(width() - 2 * pad, 1);
        const int content = natural_height(width());
        // The range is renewed before the offset is clamped to it, because shorter texts or a
        // taller area can leave the old offset past the end. Content of 500 in a height of 300
        // gives a range of 200, so an offset of -250 becomes -200.
        scroll_->max_offset = std::max(static_cast<float>(content - height()), 0.0f);
        scroll_->offset_y = std::clamp(scroll_->offset_y, -scroll_->max_offset, 0.0f);
        // The offset is zero or negative, so adding it moves the items up.
        int y = pad + static_cast<int>(std::lround(scroll_->offset_y));
        for (const Item& item : items) {
            const int h = item.line.height(inner);
            item.element->setGeometry(pad, y, inner, h);
            y += h + item.gap_after;
        }
        scrollbar_->place();
    }

    void set_scrollbar_colour(Rgb colour) { scrollbar_->set_colour(colour); }

  protected:
    void wheelEvent(QWheelEvent* event) override {
        // Half the step of the member list: one notch moves by one and a half row heights.
        if (scroll_handle_by(*scroll_, wheel_step(*event) / 2.0f))
            lay_out();
        // Accepted even at either end of the range, so the wheel does not go on to a widget
        // underneath.
        event->accept();
    }
    void resizeEvent(QResizeEvent*) override { lay_out(); }

  private:
    std::shared_ptr<ScrollHandle> scroll_;
    ScrollbarView* scrollbar_;
};

MemberRowsView::MemberRowsView(QWidget* parent)
    : QWidget(parent), scroll_(std::make_shared<ScrollHandle>()) {
    setObjectName("members");
    scrollbar_ = new ScrollbarView(this, HandleTarget{scroll_}, [this] { lay_out(); });
    scrollbar_->setObjectName("members-scrollbar");
}

void MemberRowsView::set_rows(const std::vector<RoomMember>* members, const AvatarStore* avatars,
                              const Palette& palette,
                              std::function<void(const std::string&)> on_member) {
    // The list and the avatar store are kept as pointers, not copied. Both must stay valid until
    // the next call, since scrolling and resizing read the list again and the rows look up
    // pictures in the store when they paint.
    members_ = members;
    avatars_ = avatars;
    palette_ = palette;
    on_member_ = std::move(on_member);
    scrollbar_->set_colour(palette.muted_text);
    lay_out();
}

void MemberRowsView::scroll_by(float dy) {
    if (scroll_handle_by(*scroll_, dy))
        lay_out();
}

void MemberRowsView::wheelEvent(QWheelEvent* event) {
    scroll_by(wheel_step(*event));
    event->accept();
}

void MemberRowsView::resizeEvent(QResizeEvent*) {
    lay_out();
}

// Gives elements just to the rows near the visible part, so a long member list costs no more
// widgets than a short one that fills the view. Runs again after each change of the list, the size
// or the offset.
void MemberRowsView::lay_out() {
    const std::size_t count = members_ ? members_->size() : 0;
    const float content = static_cast<float>(count) * static_cast<float>(member_row_height);
    scroll_->max_offset = std::max(content - static_cast<float>(height()), 0.0f);
    scroll_->offset_y = std::clamp(scroll_->offset_y, -scroll_->max_offset, 0.0f);
    const int offset = static_cast<int>(std::lround(-scroll_->offset_y));
    const std::size_t first = static_cast<std::size_t>(offset / member_row_height);
    // The 2 covers a row cut off at the top and one at the bottom. Scrolled by 2.5 rows in a
    // height of 4.9 rows, the view spans 2.5 to 7.4: first is 2 and fits is 6, which gives rows 2
    // to 7.
    const std::size_t fits = static_cast<std::size_t>(height() / member_row_height + 2);
    const std::size_t end = std::min(count, first + fits);
    // The sizes are unsigned, so the comparison keeps the subtraction from wrapping; an empty list
    // gives 0.
    built_ = end > first ? end - first : 0;

    const Palette p = palette_;
    const AvatarStore* avatars = avatars_;
    const int w = width();
    for (std::size_t slot = 0; slot < built_; ++slot) {
        // The pool grows when more rows fit than before, and rows that are spare for now are
        // hidden below instead of deleted.
        while (pool_.size() <= slot) {
            auto* row = new Element(this, QString());
            row->setCursor(Qt::PointingHandCursor);
            pool_.push_back(row);
        }
        const std::size_t index = first + slot;
        const RoomMember& member = (*members_)[index];
        // An element belongs to a place on screen, not to a member. Its name, position, click and
        // painter must therefore all be set again here, or a scrolled row would still act for the
        // member it showed before.
        Element* row = pool_[slot];
        row->setObjectName(QStringLiteral("member:%1").arg(index));
        // The first row may start above the top edge: scrolled by 2.5 rows, row 2 gets a y of
        // minus half a row.
        row->setGeometry(0, static_cast<int>(index) * member_row_height - offset, w,
                         member_row_height);
        // The row keeps its own copy: the shell's list may be replaced before it is painted.
        RoomMember shown{member.user_id, normalise_name(member.display_name), member.avatar_url};
        // Must come before the painter is made, which moves `shown` away.
        row->setAccessibleName(to_qstring(shown.display_name));
        row->on_click = [this, user_id = member.user_id] {
            if (on_member_)
                on_member_(user_id);
        };
        row->paint = [p, avatars, shown = std::move(shown), row](QPainter& painter) {
            const int y = (member_row_height - row_avatar) / 2;
            paint_avatar(painter, QRectF(pad, y, row_avatar, row_avatar), avatars, shown.avatar_url,
                         shown.display_name, p.accent, p.on_accent);
            const int x = pad + row_avatar + line_gap;
            // Both texts are cut with an ellipsis at this width instead of wrapping, because the
            // index arithmetic above relies on rows of one fixed height.
            const int text_width = std::max(row->width() - x - pad, 1);
            const QFont name_font = ui_font(text_size_px);
            const QFont id_font = ui_font(small_px);
            const int name_h = QFontMetrics(name_font).height();
            const int id_h = QFontMetrics(id_font).height();
            // The name and the ID are centred as one block, with half of the free height above
            // them.
            const int top = (member_row_height - name_h - id_h) / 2;
            painter.setFont(name_font);
            painter.setPen(to_colour(p.text));
            painter.drawText(QRect(x, top, text_width, name_h), Qt::AlignLeft | Qt::AlignVCenter,
                             QFontMetrics(name_font).elidedText(to_qstring(shown.display_name),
                                                                Qt::ElideRight, text_width));
            painter.setFont(id_font);
            painter.setPen(to_colour(p.muted_text));
            painter.drawText(QRect(x, top + name_h, text_width, id_h),
                             Qt::AlignLeft | Qt::AlignVCenter,
                             QFontMetrics(id_font).elidedText(to_qstring(shown.user_id),
                                                              Qt::ElideRight, text_width));
        };
        row->show();
        row->update();
    }
    // A row out of view gives up its id, so an id always names a row on screen.
    for (std::size_t slot = built_; slot < pool_.size(); ++slot) {
        pool_[slot]->hide();
        pool_[slot]->setObjectName(QString());
        // Clearing the closures also frees the copies of member data they hold.
        pool_[slot]->on_click = nullptr;
        pool_[slot]->paint = nullptr;
    }
    scrollbar_->place();
}

RoomDetailsView::RoomDetailsView(QWidget* parent) : QWidget(parent) {
    setObjectName("room-details");
    close_ = new Element(this, "room-details-close");
    close_->on_click = [this] {
        if (listeners_.close)
            listeners_.close();
    };
    // Has to exist before the two build steps, which make their widgets its children.
    content_ = new QWidget(this);
    content_->setObjectName("room-details-content");
    build_info();
    build_profile();
}

void RoomDetailsView::build_info() {
    info_ = new InfoArea(content_);
    // Takes a pointer to the member, not the function in it, so a click finds the listeners set
    // last, even though they are set after this runs.
    const auto listen = [this](Element* e, std::function<void()> RoomDetailsListeners::*which) {
        e->on_click = [this, which] {
            if (listeners_.*which)
                (listeners_.*which)();
        };
    };
    // These seven get the indexes 0 to 6 and the four buttons after them 7 to 10. render_info()
    // uses those numbers, so a change of order here needs the same change there.
    for (const char* id : {"room-details-name", "room-details-count", "room-details-topic-label",
                           "room-details-topic", "room-details-encryption", "room-details-id-label",
                           "room-details-id"})
        info_->add(id);
    listen(info_->add("copy-room-id"), &RoomDetailsListeners::copy_id);
    listen(info_->add("room-hide-status"), &RoomDetailsListeners::toggle_status);
    listen(info_->add("room-hide-redacted"), &RoomDetailsListeners::toggle_redacted);
    listen(info_->add("room-edit-open"), &RoomDetailsListeners::edit);

    member_list_ = new QWidget(content_);
    member_list_->setObjectName("member-list");
    members_heading_ = new Element(member_list_, "member-list-heading");
    rows_ = new MemberRowsView(member_list_);
}

void RoomDetailsView::build_profile() {
    profile_panel_ = new QWidget(content_);
    profile_panel_->setObjectName("profile-panel");
    profile_back_ = new Element(profile_panel_, "profile-back");
    profile_back_->setCursor(Qt::PointingHandCursor);
    profile_back_->on_click = [this] {
        if (listeners_.profile_back)
            listeners_.profile_back();
    };
    profile_body_ = new Element(profile_panel_, "profile-body");
    // Stays hidden until render() gets a profile to show.
    profile_panel_->hide();
}

void RoomDetailsView::set_listeners(RoomDetailsListeners listeners) {
    listeners_ = std::move(listeners);
}

void RoomDetailsView::render(const RoomDetailsInputs& inputs) {
    palette_ = inputs.palette;
    // Without a room's information the view hides and its old contents stay as they were. Nothing
    // further down calls show(), so making it visible again is up to its owner.
    if (!inputs.info) {
        hide();
        return;
    }
    const Palette& p = palette_;
    show_button(close_, text_close, p.accent);
    // A profile of kind none counts as no profile. The answer is kept in a field because lay_out()
    // also runs on resizes, when there are no inputs.
    profile_shown_ = inputs.profile && inputs.profile->kind != MemberProfile::Kind::none;
    info_->setVisible(!profile_shown_);
    member_list_->setVisible(!profile_shown_);
    profile_panel_->setVisible(profile_shown_);
    if (profile_shown_) {
        render_profile(*inputs.profile, inputs.avatars);
    } else {
        render_info(*inputs.info);
        // A rule over the heading parts the members from the room's information above.
        members_heading_->setAccessibleName(to_qstring(text_members));
        // Capturing p copies the palette even though p is a reference here, so the painter keeps
        // the colours of this render.
        members_heading_->paint = [p, e = members_heading_](QPainter& painter) {
            painter.setPen(to_colour(p.border));
            painter.drawLine(0, 0, e->width(), 0);
            painter.setFont(ui_font(text_size_px, QFont::DemiBold));
            painter.setPen(to_colour(p.text));
            painter.drawText(e->rect(), Qt::AlignLeft | Qt::AlignVCenter, to_qstring(text_members));
        };
        // Static because set_rows() keeps the pointer it is given, so the empty list must outlive
        // this call.
        static const std::vector<RoomMember> none;
        rows_->set_rows(inputs.members ? inputs.members : &none, inputs.avatars, p,
                        [this](const std::string& user_id) {
                            if (listeners_.member)
                                listeners_.member(user_id);
                        });
    }
    // Comes after the texts are set, since the height of the information and of the profile
    // depends on them.
    lay_out();
    update();
}

void RoomDetailsView::render_info(const RoomDetailsInfo& info) {
    const Palette& p = palette_;
    auto& items = info_->items;
    // Stores the line in the item for measuring and gives the same line to the element for
    // painting; if the two differed, text would be cut off or leave a hole. Labels pass half a gap
    // to sit close to the text they head, and the end of a group passes pad.
    const auto set = [&](std::size_t i, TextLine line, int gap_after = line_gap) {
        items[i].line = line;
        items[i].gap_after = gap_after;
        show_line(items[i].element, line);
    };
    set(0, {to_qstring(info.name), title_px, QFont::DemiBold, p.text});
    set(1, {to_qstring(info.count_text), text_size_px, QFont::Normal, p.text}, pad);
    set(2, {to_qstring(text_topic), small_px, QFont::DemiBold, p.muted_text}, line_gap / 2);
    set(3,
        {to_qstring(info.topic ? std::string_view(*info.topic) : text_no_topic), text_size_px,
         QFont::Normal, p.text},
        pad);
    set(4, {to_qstring(info.encryption_text), text_size_px, QFont::Normal, p.text}, pad);
    set(5, {to_qstring(text_room_id), small_px, QFont::Normal, p.muted_text}, line_gap / 2);
    // A room ID has no spaces to break at.
    set(6,
        {to_qstring(info.room.room_id), small_px, QFont::Normal, p.muted_text,
         Qt::TextWrapAnywhere},
        pad);
    const std::string_view labels[] = {text_copy_id, info.status_button, info.redacted_button,
                                       text_edit};
    // show_button() builds an equal line for painting; the one stored here is what the layout
    // measures.
    for (std::size_t k = 0; k < 4; ++k) {
        items[7 + k].line = TextLine{to_qstring(labels[k]), text_size_px, QFont::Normal, p.accent,
                                     Qt::TextSingleLine};
        items[7 + k].gap_after = line_gap;
        show_button(items[7 + k].element, labels[k], p.accent);
    }
    info_->set_scrollbar_colour(p.muted_text);
}

void RoomDetailsView::render_profile(const MemberProfile& profile, const AvatarStore* avatars) {
    const Palette p = palette_;
    show_button(profile_back_, text_members, p.accent);
    std::vector<TextLine> lines;
    // Set just for a loaded profile with details, and then also the sign that there is an avatar
    // to make room for and paint.
    std::optional<engine::ProfileDetails> shown;
    switch (profile.kind) {
    case MemberProfile::Kind::none:
    case MemberProfile::Kind::loading:
        lines.push_back({to_qstring(profile.user_id), text_size_px, QFont::Normal, p.text});
        break;
    case MemberProfile::Kind::failed:
        lines.push_back({to_qstring(profile.user_id), text_size_px, QFont::Normal, p.text});
        lines.push_back({to_qstring(text_profile_failed), text_size_px, QFont::Normal, p.danger});
        break;
    case MemberProfile::Kind::loaded:
        // A loaded profile without details adds no lines, which leaves the body empty with a
        // height of 0.
        if (profile.profile) {
            shown = profile.profile;
            lines.push_back({to_qstring(normalise_name(shown->display_name)), title_px,
                             QFont::DemiBold, p.text});
            lines.push_back({to_qstring(shown->user_id), small_px, QFont::Normal, p.muted_text,
                             Qt::TextWrapAnywhere});
        }
        break;
    }
    QStringList names;
    for (const TextLine& line : lines)
        names << line.text;
    // One element paints all the lines, so its accessible name joins them.
    profile_body_->setAccessibleName(names.join('\n'));
    // The width lay_out() gives the body: 1 less for the left border and pad less on either side.
    const int width = std::max(this->width() - 1 - 2 * pad, 1);
    int height = shown ? profile_avatar + pad : 0;
    for (const TextLine& line : lines)
        height += line.height(width) + line_gap;
    profile_body_height_ = height;
    // The avatar picture is looked up when painted, so one that arrives later shows at the
    // next drawing.
    profile_body_->paint = [p, lines, shown, avatars, e = profile_body_](QPainter& painter) {
        // Walks down by the same steps as the height sum above: the avatar and pad, then each line
        // with its gap. A changed distance has to be changed in both places.
        int y = 0;
        if (shown) {
            paint_avatar(painter, QRectF(0, 0, profile_avatar, profile_avatar), avatars,
                         shown->avatar_url, shown->display_name, p.accent, p.on_accent);
            y += profile_avatar + pad;
        }
        for (const TextLine& line : lines) {
            const int h = line.height(e->width());
            painter.setFont(ui_font(line.px, line.weight));
            painter.setPen(to_colour(line.colour));
            painter.drawText(QRect(0, y, e->width(), h), line.flags | Qt::AlignLeft | Qt::AlignTop,
                             line.text);
            y += h + line_gap;
        }
    };
}

void RoomDetailsView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), to_colour(palette_.background));
    painter.setPen(to_colour(palette_.border));
    painter.drawLine(0, 0, 0, height());
    // The rule takes pixel row 63, the last of the header; lay_out() starts the content at 64 and
    // one pixel in from the left, so neither line is covered by it.
    painter.drawLine(0, header_height - 1, width(), header_height - 1);
    painter.setPen(to_colour(palette_.text));
    painter.setFont(ui_font(text_size_px, QFont::DemiBold));
    painter.drawText(QRect(pad, 0, width() - 2 * pad, header_height),
                     Qt::AlignLeft | Qt::AlignVCenter, to_qstring(text_title));
}

void RoomDetailsView::resizeEvent(QResizeEvent*) {
    lay_out();
}

void RoomDetailsView::lay_out() {
    const int w = width();
    // The extra 8 pixels leave some room around the label, which is drawn from the left edge of
    // the button.
    const int close_width =
        QFontMetrics(ui_font(text_size_px)).horizontalAdvance(to_qstring(text_close)) + 8;
    close_->setGeometry(w - pad - close_width, 0, close_width, header_height);
    // The left border stays visible beside the content.
    const int inner_w = std::max(w - 1, 0);
    const int content_h = std::max(height() - header_height, 0);
    content_->setGeometry(1, header_height, inner_w, content_h);
    if (profile_shown_) {
        profile_panel_->setGeometry(0, 0, inner_w, content_h);
        const int back_h = QFontMetrics(ui_font(text_size_px)).height() + 2 * line_gap;
        profile_back_->setGeometry(pad, pad / 2, std::max(inner_w - 2 * pad, 0), back_h);
        profile_body_->setGeometry(pad, pad / 2 + back_h + pad, std::max(inner_w - 2 * pad, 0),
                                   std::max(profile_body_height_, 0));
        // The information and the member list are hidden now; the render that brings them back
        // calls lay_out() again.
        return;
    }
    // The information takes what it needs up to half the panel; the members have the rest.
    const int info_h = std::min(info_->natural_height(inner_w), content_h / 2);
    info_->setGeometry(0, 0, inner_w, info_h);
    // Called directly because setGeometry() sends no resize event when the size stays the same,
    // while the texts may have changed.
    info_->lay_out();
    member_list_->setGeometry(0, info_h, inner_w, std::max(content_h - info_h, 0));
    members_heading_->setGeometry(pad, 0, std::max(inner_w - 2 * pad, 0), heading_height);
    // Reads the height of the member list set just above, so the order of these calls matters. A
    // changed size makes the rows lay themselves out again through their resize event.
    rows_->setGeometry(0, heading_height, inner_w,
                       std::max(member_list_->height() - heading_height, 0));
}

} // namespace pomeli
