// The settings page: its layout, the painting of its switches, tiles, swatches and segments,
// and its keys.
#include "dezazo-rurodir/src/settings/settings_page.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"

#include <QEvent>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>

#include <string_view>
#include <utility>

namespace pomeli {
namespace {

namespace text {
// Builds a scrolling column of hand-painted controls and reports clicks and keys through
// callbacks. The constructor creates the elements once, set_listeners connects their clicks,
// render stores the inputs and gives each element a new paint closure, and lay_out_content
// positions them. No setting is changed here: a click or key calls a listener, and the page shows
// a new value only when render is called with it. Keyboard focus stays on the debug row, while the
// cursor in the stored inputs tells which of the three switch rows is selected.
constexpr std::string_view title = "Impostazioni";
constexpr std::string_view debug = "Modalità debug";
constexpr std::string_view appearance = "Aspetto";
constexpr std::string_view system_accent = "Colore principale di sistema";
constexpr std::string_view auto_night = "Notte automatica";
constexpr std::string_view font = "Carattere";
constexpr std::string_view privacy = "Privacy e sicurezza";
constexpr std::string_view read_receipts = "Conferme di lettura";
constexpr std::string_view hide_deleted = "Nascondi messaggi eliminati";
// These labels are looked up by enumerator value, as are the two option arrays below, so their
// order must follow the enums.
constexpr std::array<std::string_view, theme_count> themes{"Classico", "Giorno", "Scuro", "Notte"};
constexpr std::array<std::string_view, 3> auto_night_options{"No", "Orario", "Sistema"};
constexpr std::array<std::string_view, 3> font_options{"Sans", "Serif", "Mono"};
} // namespace text

// Each theme tile previews its own theme, whatever theme is in force: border, strip and first
// bar, content area, second bar.
struct ThemePreview {
    Rgb border;
    Rgb strip;
    Rgb content;
    Rgb second_bar;
};
// Indexed by the theme's enumerator value, in the same order as the tile labels.
constexpr std::array<ThemePreview, theme_count> previews{{
    {0xE4EAE6, 0xFFFFFF, 0xE9F0EB, 0xD9FDD3},
    {0xD5DCD7, 0xFFFFFF, 0xF4F6F5, 0xD2F6DD},
    {0x425C4B, 0x17231B, 0x101B14, 0x244436},
    {0x3A4B3F, 0x0B0F0C, 0x000000, 0x16301F},
}};

constexpr int margin = 12;
constexpr int row_height = 44;
constexpr int gap = 8;
constexpr int tile_gap = 6;
constexpr int tile_preview_height = 64;
constexpr int tile_label_height = 20;
constexpr int swatch_size = 28;
constexpr int icon_size = 48;
// 48 + 8 + 4 = 60 px. The border and padding on one side make 6 px, which is the offset
// paint_icon_tile uses for the picture.
constexpr int icon_tile = icon_size + 2 * 4 + 2 * 2; // picture, 0.25 rem padding, 2 px border
constexpr int segment_height = 28;
constexpr int label_height = 20;

QString q(std::string_view utf8) {
    return to_qstring(utf8);
}

// A rectangle drawn with a border of `width` px lying wholly inside `outer`.
QRectF inset(const QRectF& outer, qreal width) {
    // A pen is centred on its path, so half its width falls outside. For a 2 px border on a 100 px
    // box the path shrinks by 1 px on each side to 98 px, and the stroke then ends exactly at the
    // box's edge.
    return outer.adjusted(width / 2, width / 2, -width / 2, -width / 2);
}

void paint_switch(QPainter& p, const QRectF& track, bool on, const Palette& palette) {
    p.setPen(Qt::NoPen);
    p.setBrush(to_colour(on ? palette.accent : palette.muted_text));
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal knob = 16;
    // The 2 px margin applies at either end. On the 36 px track of a switch row, the 16 px knob
    // starts 2 px from the left when off and 18 px from the left when on.
    const qreal x = on ? track.right() - 2 - knob : track.left() + 2;
    p.setBrush(to_colour(palette.on_accent));
    p.drawEllipse(QRectF(x, track.center().y() - knob / 2, knob, knob));
}

// A whole-row switch: label at the start, switch at the end; keyboard rows carry a border that
// shows the selection while the page has the keyboard.
void paint_switch_row(QPainter& p, const QRect& area, std::string_view label, bool on,
                      std::optional<bool> selected, const Palette& palette) {
    // The conversion matters for the arithmetic below: QRectF::right() is the true edge, left plus
    // width, while QRect::right() is one less.
    const QRectF box(area);
    // An empty optional draws no border at all, whereas false draws the plain one. The system
    // accent row passes an empty one because the keyboard cannot select it.
    if (selected) {
        p.setPen(QPen(to_colour(*selected ? palette.accent : palette.border), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(inset(box, 1), rem / 2, rem / 2);
    }
    const qreal pad = rem * 0.75;
    // The track is placed from the right edge, and the label gets what remains up to `gap` px
    // before it, so a long label wraps and does not run under the switch.
    const QRectF track(box.right() - pad - 36, box.center().y() - 10, 36, 20);
    p.setPen(to_colour(palette.text));
    p.setFont(ui_font(text_size_px));
    // A label longer than the narrow drawer allows goes on to a second line of the row.
    p.drawText(
        QRectF(box.left() + pad, box.top(), track.left() - gap - box.left() - pad, box.height()),
        Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, q(label));
    paint_switch(p, track, on, palette);
}

void paint_heading(QPainter& p, const QRect& area, std::string_view label, Rgb colour, int size,
                   int weight) {
    p.setPen(to_colour(colour));
    p.setFont(ui_font(size, weight));
    p.drawText(QRectF(area), Qt::AlignVCenter | Qt::AlignLeft, q(label));
}

void paint_theme_tile(QPainter& p, const QRect& area, Theme theme, bool selected,
                      AccentColor accent, const Palette& palette) {
    const QRectF box(area);
    p.setPen(QPen(to_colour(selected ? palette.accent : palette.border), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(inset(box, 2), rem / 2, rem / 2);

    const ThemePreview& colours = previews[std::to_underlying(theme)];
    const QRectF preview(box.left() + 4, box.top() + 4, box.width() - 8, tile_preview_height);
    QPainterPath clip;
    clip.addRoundedRect(preview, rem * 0.375, rem * 0.375);
    // Save and restore confine the clip to the two fills. Without the restore, the label painted
    // further down would vanish, since it lies wholly below the clipped preview.
    p.save();
    p.setClipPath(clip);
    p.fillRect(preview, to_colour(colours.content));
    p.fillRect(QRectF(preview.left(), preview.top(), 12, preview.height()),
               to_colour(colours.strip));
    p.restore();
    p.setPen(QPen(to_colour(colours.border), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(inset(preview, 1), rem * 0.375, rem * 0.375);

    // Three message bars, the middle one on the own side, the last in the accent.
    const qreal left = preview.left() + 12 + rem / 4;
    // The bars' area begins after the 12 px strip and keeps a quarter rem free at both ends.
    const qreal right = preview.right() - rem / 4;
    const qreal radius = rem / 4;
    p.setPen(Qt::NoPen);
    p.setBrush(to_colour(colours.strip));
    p.drawRoundedRect(QRectF(left, preview.top() + 8, 18, 10), radius, radius);
    p.setBrush(to_colour(colours.second_bar));
    // The middle bar is aligned to the right edge. On a very narrow tile, `right - 22` would fall
    // left of the first bar and over the strip, so its start is held at `left`.
    p.drawRoundedRect(QRectF(std::max(left, right - 22), preview.top() + 26, 22, 10), radius,
                      radius);
    // The accent is resolved for the tile's own theme, not the one in force, so the same accent
    // may have a different shade on each tile.
    p.setBrush(to_colour(accent_colour(accent, theme)));
    p.drawRoundedRect(QRectF(left, preview.top() + 44, 12, 10), radius, radius);

    p.setPen(to_colour(palette.text));
    // Four tiles share the drawer's width: the bold label of the selected one must still fit.
    p.setFont(ui_font(11, selected ? 600 : QFont::Normal));
    p.drawText(QRectF(box.left(), preview.bottom() + 2, box.width(), tile_label_height),
               Qt::AlignCenter, q(text::themes[std::to_underlying(theme)]));
}

void paint_swatch(QPainter& p, const QRect& area, Rgb colour, bool selected,
                  const Palette& palette) {
    const QRectF box(area);
    // The ring takes the page's accent when selected, not the swatch's colour. In the 28 px
    // swatch, the 2 px ring and the 20 px disc leave a 2 px gap all round.
    p.setPen(QPen(to_colour(selected ? palette.accent : palette.border), 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(inset(box, 2));
    p.setPen(Qt::NoPen);
    p.setBrush(to_colour(colour));
    p.drawEllipse(QRectF(box.center().x() - 10, box.center().y() - 10, 20, 20));
}

const QImage& icon_picture(AppIcon icon) {
    // The pictures are decoded once, at the first paint of an icon tile, and then shared by later
    // paints, so the returned reference stays valid. A picture that fails to decode stays a null
    // image, and drawing that paints nothing.
    static const std::array<QImage, 3> pictures = [] {
        std::array<QImage, 3> loaded;
        for (std::uint8_t i = 0; i < loaded.size(); ++i) {
            const auto png = app_icon_png(static_cast<AppIcon>(i), AppIconSize::px64);
            loaded[i].loadFromData(reinterpret_cast<const uchar*>(png.data()),
                                   static_cast<int>(png.size()), "PNG");
        }
        return loaded;
    }();
    return pictures[std::to_underlying(icon)];
}

void paint_icon_tile(QPainter& p, const QRect& area, AppIcon icon, bool selected,
                     const Palette& palette) {
    const QRectF box(area);
    p.setPen(QPen(to_colour(selected ? palette.accent : palette.border), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(inset(box, 2), rem / 2, rem / 2);
    // The picture is scaled to fit the 48 px square, and without this hint the painter would pick
    // nearest pixels and leave jagged edges.
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(box.left() + 6, box.top() + 6, icon_size, icon_size), icon_picture(icon));
}

void paint_segment(QPainter& p, const QRect& area, std::string_view label, bool selected,
                   const Palette& palette) {
    const QRectF box(area);
    p.setPen(QPen(to_colour(palette.border), 1));
    // The fill marks the selected segment. Its text must change along with it, to the colour meant
    // for use on the accent.
    p.setBrush(to_colour(selected ? palette.accent : palette.background));
    p.drawRoundedRect(inset(box, 1), rem * 0.375, rem * 0.375);
    p.setPen(to_colour(selected ? palette.on_accent : palette.text));
    p.setFont(ui_font(13, selected ? 600 : QFont::Normal));
    p.drawText(box, Qt::AlignCenter, q(label));
}

// indexed("settings-theme", 2) gives "settings-theme:2".
QString indexed(const char* id, std::size_t index) {
    return QStringLiteral("%1:%2").arg(QLatin1String(id)).arg(index);
}

} // namespace

SettingsPage::SettingsPage(QWidget* parent) : QWidget(parent) {
    setObjectName("settings-page");
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The scroll area must not take the focus, because the page's keys are handled only while the
    // debug row has it.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content is not stretched by the scroll area; lay_out_content sets its size, including
    // the height that decides how far the page scrolls.
    scroll_->setWidgetResizable(false);
    // It has no parent yet: setWidget makes the scroll area its owner, and the elements created
    // below go with it, so nothing needs deleting by hand.
    content_ = new QWidget;
    content_->setObjectName("settings-content");
    scroll_->setWidget(content_);
    // This has to follow setWidget, which switches on background filling for the content. With
    // both fills off, the background that render sets on the page shows through.
    scroll_->viewport()->setAutoFillBackground(false);
    content_->setAutoFillBackground(false);

    title_ = new Element(content_, "settings-title");
    appearance_title_ = new Element(content_, "settings-appearance");
    privacy_title_ = new Element(content_, "settings-privacy");
    auto_night_label_ = new Element(content_, "settings-auto-night-label");
    font_label_ = new Element(content_, "settings-font-label");
    // The index is the cursor's value and also the order of the `rows` table in render. The layout
    // nevertheless places rows 1 and 2 far below row 0, under the privacy heading.
    rows_[0] = new Element(content_, "settings-debug");
    rows_[1] = new Element(content_, "settings-read-receipts");
    rows_[2] = new Element(content_, "settings-hide-redacted");
    system_accent_row_ = new Element(content_, "settings-accent-system");
    for (std::size_t i = 0; i < themes_.size(); ++i)
        themes_[i] = new Element(content_, indexed("settings-theme", i));
    for (std::size_t i = 0; i < accents_.size(); ++i)
        accents_[i] = new Element(content_, indexed("settings-accent", i));
    for (std::size_t i = 0; i < icons_.size(); ++i)
        icons_[i] = new Element(content_, indexed("settings-icon", i));
    for (std::size_t i = 0; i < auto_night_options_.size(); ++i)
        auto_night_options_[i] = new Element(content_, indexed("settings-auto-night", i));
    for (std::size_t i = 0; i < font_options_.size(); ++i)
        font_options_[i] = new Element(content_, indexed("settings-font", i));

    // The debug row holds the page's keyboard focus; the page's keys reach it before the
    // toolkit's own Tab handling or the scroll area's arrows.
    rows_[0]->setFocusPolicy(Qt::StrongFocus);
    rows_[0]->installEventFilter(this);
    // The content takes the viewport's width, which the scroll area settles only once it is
    // shown (the page is first laid out inside the hidden drawer) and again when its scroll bar
    // comes or goes.
    scroll_->viewport()->installEventFilter(this);
    lay_out();
}

SettingsPage::~SettingsPage() = default;

void SettingsPage::set_listeners(SettingsPageListeners listeners) {
    // The listeners are stored before the click handlers are built, because the handlers refer to
    // the stored members and not to the parameter.
    listeners_ = std::move(listeners);
    const auto call = [](const std::function<void()>& f) {
        // The capture refers to the function object passed in, not to a copy, so `call` may only
        // be given members of listeners_; a temporary would be gone by the time of the click.
        // Whether the listener is empty is tested at the click.
        return [&f] {
            if (f)
                f();
        };
    };
    rows_[0]->on_click = call(listeners_.toggle_debug);
    rows_[1]->on_click = call(listeners_.toggle_read_receipts);
    rows_[2]->on_click = call(listeners_.toggle_hide_deleted);
    system_accent_row_->on_click = call(listeners_.toggle_system_accent);
    // The index is captured by value, since the loop variable is gone when a click arrives. It
    // doubles as the enumerator, so element order must match enum order here and in the loops
    // below.
    for (std::size_t i = 0; i < themes_.size(); ++i)
        themes_[i]->on_click = [this, i] {
            if (listeners_.choose_theme)
                listeners_.choose_theme(static_cast<Theme>(i));
        };
    for (std::size_t i = 0; i < accents_.size(); ++i)
        accents_[i]->on_click = [this, i] {
            if (listeners_.choose_accent)
                listeners_.choose_accent(static_cast<AccentColor>(i));
        };
    for (std::size_t i = 0; i < icons_.size(); ++i)
        icons_[i]->on_click = [this, i] {
            if (listeners_.choose_icon)
                listeners_.choose_icon(static_cast<AppIcon>(i));
        };
    for (std::size_t i = 0; i < auto_night_options_.size(); ++i)
        auto_night_options_[i]->on_click = [this, i] {
            if (listeners_.set_auto_night)
                listeners_.set_auto_night(static_cast<AutoNight>(i));
        };
    for (std::size_t i = 0; i < font_options_.size(); ++i)
        font_options_[i]->on_click = [this, i] {
            if (listeners_.set_font)
                listeners_.set_font(static_cast<FontChoice>(i));
        };
}

void SettingsPage::render(const SettingsPageInputs& inputs) {
    // The paint closures run later, long after the caller's inputs may be gone, so they read this
    // copy. The focus handler passes inputs_ itself, which makes this a harmless self-assignment.
    inputs_ = inputs;
    const Palette& palette = inputs_.palette;
    const Settings& settings = inputs_.settings;
    // The focus state is read once and fixed into the row closures, so a change of focus shows
    // only after another render.
    const bool focused = page_focused();

    // The qualified name is needed because the local `palette` hides the widget's own function.
    QPalette background = QWidget::palette();
    background.setColor(QPalette::Window, to_colour(palette.background));
    setPalette(background);
    setAutoFillBackground(true);

    title_->paint = [this](QPainter& p) {
        paint_heading(p, title_->rect(), text::title, inputs_.palette.text, 18, 600);
    };
    appearance_title_->paint = [this](QPainter& p) {
        paint_heading(p, appearance_title_->rect(), text::appearance, inputs_.palette.muted_text,
                      13, 600);
    };
    privacy_title_->paint = [this](QPainter& p) {
        paint_heading(p, privacy_title_->rect(), text::privacy, inputs_.palette.muted_text, 13,
                      600);
    };
    auto_night_label_->paint = [this](QPainter& p) {
        paint_heading(p, auto_night_label_->rect(), text::auto_night, inputs_.palette.text, 13,
                      QFont::Normal);
    };
    font_label_->paint = [this](QPainter& p) {
        paint_heading(p, font_label_->rect(), text::font, inputs_.palette.text, 13, QFont::Normal);
    };

    const std::array<std::pair<std::string_view, bool>, 3> rows{{
        {text::debug, settings.debug},
        {text::read_receipts, settings.read_receipts},
        {text::hide_deleted, settings.hide_deleted},
    }};
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const bool selected = focused && inputs_.cursor == i;
        // The captured values are copies, since `rows` ends with this function; the labels are
        // views of string constants and outlive it. A plain bool is passed for the selection, so
        // these rows have a border even without focus.
        rows_[i]->paint = [this, i, label = rows[i].first, on = rows[i].second,
                           selected](QPainter& p) {
            paint_switch_row(p, rows_[i]->rect(), label, on, selected, inputs_.palette);
        };
    }
    // The switch is on when no accent is stored, which means the desktop's accent is followed.
    system_accent_row_->paint = [this, on = !settings.accent.has_value()](QPainter& p) {
        paint_switch_row(p, system_accent_row_->rect(), text::system_accent, on, std::nullopt,
                         inputs_.palette);
    };
    for (std::size_t i = 0; i < themes_.size(); ++i) {
        const auto theme = static_cast<Theme>(i);
        // The comparison uses the theme in force, not the stored choice, so a tile is marked even
        // while the settings follow the desktop.
        themes_[i]->paint = [this, i, theme, selected = theme == inputs_.effective_theme,
                             accent = inputs_.current_accent](QPainter& p) {
            paint_theme_tile(p, themes_[i]->rect(), theme, selected, accent, inputs_.palette);
        };
    }
    for (std::size_t i = 0; i < accents_.size(); ++i) {
        const auto accent = static_cast<AccentColor>(i);
        // The swatch shows its accent as it looks on the theme in force. The selection tests the
        // stored optional, and an empty one equals no accent, so no swatch is marked while the
        // desktop's accent is followed.
        accents_[i]->paint = [this, i, colour = accent_colour(accent, inputs_.effective_theme),
                              selected = settings.accent == accent](QPainter& p) {
            paint_swatch(p, accents_[i]->rect(), colour, selected, inputs_.palette);
        };
    }
    for (std::size_t i = 0; i < icons_.size(); ++i) {
        const auto icon = static_cast<AppIcon>(i);
        icons_[i]->paint = [this, i, icon, selected = settings.icon == icon](QPainter& p) {
            paint_icon_tile(p, icons_[i]->rect(), icon, selected, inputs_.palette);
        };
    }
    for (std::size_t i = 0; i < auto_night_options_.size(); ++i) {
        auto_night_options_[i]->paint =
            [this, i, selected = std::to_underlying(settings.auto_night) == i](QPainter& p) {
                paint_segment(p, auto_night_options_[i]->rect(), text::auto_night_options[i],
                              selected, inputs_.palette);
            };
    }
    for (std::size_t i = 0; i < font_options_.size(); ++i) {
        font_options_[i]->paint = [this, i,
                                   selected = std::to_underlying(settings.font) == i](QPainter& p) {
            paint_segment(p, font_options_[i]->rect(), text::font_options[i], selected,
                          inputs_.palette);
        };
    }
    // The new closures appear only once the elements repaint, so a repaint is queued for each of
    // them.
    for (QWidget* child : content_->findChildren<Element*>())
        child->update();
    // Scrolling happens only with keyboard focus; otherwise a click on a control further down,
    // followed by a render, would pull the view back to the cursor's row.
    if (focused)
        show_selected_row();
}

void SettingsPage::focus_page() {
    rows_[0]->setFocus(Qt::OtherFocusReason);
    // Gaining focus already renders and scrolls through the event filter, but if the row had the
    // focus before, no event comes and this call does the scrolling.
    show_selected_row();
}

bool SettingsPage::page_focused() const {
    return rows_[0]->hasFocus();
}

void SettingsPage::resizeEvent(QResizeEvent*) {
    lay_out();
}

void SettingsPage::lay_out() {
    // The scroll area is sized first because the content's layout reads the width of its viewport.
    // The layout is then called directly, since an unchanged viewport sends no resize event.
    scroll_->setGeometry(rect());
    lay_out_content();
}

void SettingsPage::lay_out_content() {
    // Both widths are held at zero or above, so a page narrower than its margins gives empty
    // elements and not negative sizes.
    const int width = std::max(scroll_->viewport()->width(), 0);
    const int inner = std::max(width - 2 * margin, 0);
    int y = margin;
    // The helper captures `y` by reference and uses its current value but never advances it; each
    // caller adds the height and spacing afterwards.
    const auto place = [&](QWidget* w, int x, int w_width, int height) {
        w->setGeometry(x, y, w_width, height);
    };
    place(title_, margin, inner, 28);
    y += 28 + gap;
    place(rows_[0], margin, inner, row_height);
    y += row_height + 2 * gap;
    place(appearance_title_, margin, inner, label_height);
    y += label_height + gap;

    // Four tiles have three gaps between them. With an inner width of 300 this gives (300 - 18) /
    // 4 = 70, and the 2 px lost in the division stay free at the right.
    const int tile_width = std::max((inner - 3 * tile_gap) / 4, 0);
    // 4 + 64 + 20 + 6 = 94 px. The label starts 2 px below the preview and ends at 90, leaving 4
    // px above the tile's lower edge.
    const int tile_height = 4 + tile_preview_height + tile_label_height + 6;
    for (std::size_t i = 0; i < themes_.size(); ++i)
        themes_[i]->setGeometry(margin + static_cast<int>(i) * (tile_width + tile_gap), y,
                                tile_width, tile_height);
    y += tile_height + 12;

    // The space left by seven swatches is shared among six gaps: for an inner width of 300, (300 -
    // 196) / 6 = 17. Below 208 the gap stays at 2 px and the row runs past the right margin.
    const int swatch_gap = std::max((inner - accent_count * swatch_size) / (accent_count - 1), 2);
    for (std::size_t i = 0; i < accents_.size(); ++i)
        accents_[i]->setGeometry(margin + static_cast<int>(i) * (swatch_size + swatch_gap), y,
                                 swatch_size, swatch_size);
    y += swatch_size + gap;
    place(system_accent_row_, margin, inner, row_height);
    y += row_height + gap;
    // Icon tiles keep their size at any width: three of 60 px with two 12 px gaps take 204 px.
    for (std::size_t i = 0; i < icons_.size(); ++i)
        icons_[i]->setGeometry(margin + static_cast<int>(i) * (icon_tile + 12), y, icon_tile,
                               icon_tile);
    y += icon_tile + 2 * gap;

    // Unlike `place`, this helper advances `y` past the label and its options, so the two groups
    // stack simply by being called in order.
    const auto segments = [&](Element* label, std::array<Element*, 3>& options) {
        place(label, margin, inner, label_height);
        y += label_height + 4;
        // Three options have two 6 px gaps: an inner width of 300 gives (300 - 12) / 3 = 96 px
        // each.
        const int option_width = std::max((inner - 2 * 6) / 3, 0);
        for (std::size_t i = 0; i < options.size(); ++i)
            options[i]->setGeometry(margin + static_cast<int>(i) * (option_width + 6), y,
                                    option_width, segment_height);
        y += segment_height + 12;
    };
    segments(auto_night_label_, auto_night_options_);
    segments(font_label_, font_options_);

    y += gap;
    place(privacy_title_, margin, inner, label_height);
    y += label_height + gap;
    place(rows_[1], margin, inner, row_height);
    y += row_height + gap;
    place(rows_[2], margin, inner, row_height);
    y += row_height + margin;
    // The new height may show or hide the scroll bar, which resizes the viewport and brings the
    // event filter back into this function. That settles, because `y` does not depend on the width
    // and the second pass finds the same height.
    content_->resize(width, y);
}

void SettingsPage::show_selected_row() {
    // The remainder keeps the index inside the array whatever the cursor holds: 4 would give row
    // 1. The vertical margin leaves 12 px of space around the row.
    scroll_->ensureWidgetVisible(rows_[inputs_.cursor % rows_.size()], 0, margin);
}

bool SettingsPage::eventFilter(QObject* watched, QEvent* event) {
    // The event is not consumed here; it goes on to the base class so that the viewport still
    // handles its own resize.
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize)
        lay_out_content();
    if (watched == rows_[0]) {
        // Qt updates the focus widget before sending these events, so page_focused already gives
        // the new state when render asks for it.
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            // The selected row's border follows the keyboard focus.
            render(inputs_);
        } else if (event->type() == QEvent::KeyPress && page_key(*static_cast<QKeyEvent*>(event))) {
            return true;
        } else if (event->type() == QEvent::ShortcutOverride) {
            // Tab must come to the page's keys, not move focus.
            const auto* key = static_cast<QKeyEvent*>(event);
            // Accepting the override claims the key from any shortcut bound to it, and it then
            // arrives as an ordinary key press for page_key. Both codes are needed because
            // Shift+Tab usually arrives as Backtab.
            if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)
                event->accept();
        }
    }
    return QWidget::eventFilter(watched, event);
}

// The result tells the event filter whether the key was used: true stops it there, false lets it
// continue to the row's own handling.
bool SettingsPage::page_key(const QKeyEvent& key) {
    // Keys on the numeric pad carry an extra modifier. Without removing it, the pad's Enter and
    // arrows would fail the comparisons with NoModifier.
    const auto mods = key.modifiers() & ~Qt::KeypadModifier;
    // This is an equality, so Ctrl+Shift does not count as Shift.
    const bool shift = mods == Qt::ShiftModifier;
    const auto move = [&](bool forward) {
        // The key counts as used even when no listener is set.
        if (listeners_.move_cursor)
            listeners_.move_cursor(forward);
        return true;
    };
    switch (key.key()) {
    case Qt::Key_Down:
        if (mods == Qt::NoModifier)
            return move(true);
        // Shift turns the direction round, so Shift+Down moves up. With another modifier the left
        // side is false, `move` is not called and the key passes on.
        return shift && move(false);
    case Qt::Key_Tab:
        if (mods == Qt::NoModifier)
            return move(true);
        return shift && move(false);
    // No modifier test here: this key already means Shift+Tab and normally arrives with Shift set.
    case Qt::Key_Backtab:
        return move(false);
    case Qt::Key_Up:
        return mods == Qt::NoModifier && move(false);
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // With a modifier, such as Ctrl+Enter, the key is left for others. Without one it flips
        // the row the cursor selects, although the debug row is the widget that received it.
        if (mods != Qt::NoModifier)
            return false;
        if (listeners_.flip_row)
            listeners_.flip_row();
        return true;
    // Escape leaves the page whatever modifiers are held.
    case Qt::Key_Escape:
        if (listeners_.close)
            listeners_.close();
        return true;
    default:
        return false;
    }
}

} // namespace pomeli
