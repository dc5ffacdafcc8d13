// The device page and its removal dialog: texts, layout and painting, and the dialog's keys.
#include "dezazo-rurodir/src/signin/device_dialogs_view.hpp"

#include "dezazo-rurodir/src/signin/credential_field.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/src/theme/time_fmt.hpp"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace pomeli {
namespace {

namespace text {
constexpr std::string_view title = "Verifica dispositivi";
constexpr std::string_view close = "Chiudi · Esc";
constexpr std::string_view this_device = "Questo dispositivo";
constexpr std::string_view this_device_prefix = "Questo dispositivo · ";
constexpr std::string_view rename_placeholder = "Nuovo nome del dispositivo";
constexpr std::string_view rename = "Rinomina";
constexpr std::string_view others = "Altri dispositivi";
constexpr std::string_view refresh = "Aggiorna dispositivi";
constexpr std::string_view no_others = "Nessun altro dispositivo disponibile";
constexpr std::string_view failed = "Verifica non riuscita";
constexpr std::string_view busy = "Richiesta in corso";
constexpr std::string_view choose = "Seleziona un dispositivo";
constexpr std::string_view device_prefix = "Dispositivo: ";
constexpr std::string_view device_verified = "Dispositivo verificato";
constexpr std::string_view device_unverified = "Dispositivo non verificato";
constexpr std::string_view verified = "Verificato";
constexpr std::string_view unverified = "Non verificato";
constexpr std::string_view last_seen = "Ultima attività ";
constexpr std::string_view disconnect = "Disconnetti";
constexpr std::string_view verify = "Verifica";
constexpr std::string_view password = "Password";
constexpr std::string_view cancel = "Annulla";
constexpr std::string_view separator = " · ";
} // namespace text

struct Action {
    std::string_view label;
    engine::VerificationStep step;
};
// The order here is the order of the buttons from left to right. The constructor builds `actions_`
// from this array and the painting pairs them by index, so both must keep the same length and
// order.
constexpr std::array<Action, 3> verification_actions{{
    {"Coincidono", engine::VerificationStep::confirm},
    {"Non coincidono", engine::VerificationStep::reject},
    {"Annulla verifica", engine::VerificationStep::cancel},
}};

constexpr int margin = 24;
constexpr int gap = 8;
constexpr int line_height = 22;
constexpr int heading_height = 28;
constexpr int button_height = 32;
constexpr int row_height = 60;
// An upper limit: the column takes the page's width less both margins, but no more than this.
constexpr int content_width = 640;
constexpr int dialog_width = 380;
constexpr int field_height = 40;

QString q(std::string_view utf8) {
    return to_qstring(utf8);
}

// Names and statuses from the server on one line, single spaces, nothing at either end.
QString cleaned(std::string_view utf8) {
    return to_qstring(utf8).simplified();
}

int text_width(const QString& label, int size, int weight) {
    return text_advance(ui_font(size, weight), label);
}

void show_text(Element* element, QString label, Rgb colour, int size = text_size_px,
               int weight = QFont::Normal) {
    // Set before the label is moved into the paint function below. It carries the full text, even
    // where the painted one is cut short with an ellipsis.
    element->setAccessibleName(label);
    // The function is stored in the element it points to, so the captured pointer does not outlive
    // its target. The width is read at paint time, so the text is cut to the element's current
    // size.
    element->paint = [label = std::move(label), colour, size, weight, element](QPainter& p) {
        p.setPen(to_colour(colour));
        p.setFont(ui_font(size, weight));
        p.drawText(QRectF(element->rect()), Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(p.font()).elidedText(label, Qt::ElideRight, element->width()));
    };
    element->update();
}

// A padded button; a muted one still takes the click, which the model then refuses.
int show_button(Element* element, QString label, Rgb text_colour, const Palette& palette,
                bool enabled, std::function<void()> on_click) {
    // Twelve pixels of padding on each side. The width is returned because callers place
    // neighbours by it, such as the field left of the rename button.
    const int width = text_width(label, text_size_px, QFont::DemiBold) + 2 * 12;
    element->resize(width, button_height);
    element->setAccessibleName(label);
    element->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // The palette is captured by value: painting happens after `render` has returned, when the
    // caller's palette may be gone or changed.
    element->paint = [label = std::move(label), text_colour, palette, enabled,
                      element](QPainter& p) {
        // The half-pixel inset puts the one-pixel border on pixel centres and inside the element;
        // on the bare rectangle it would be blurred and cut at the edges.
        const QRectF box = QRectF(element->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(to_colour(palette.border), 1));
        p.setBrush(to_colour(enabled ? palette.colour_4 : palette.background));
        p.drawRoundedRect(box, rem / 2, rem / 2);
        p.setPen(to_colour(enabled ? text_colour : palette.inactive));
        p.setFont(ui_font(text_size_px, QFont::DemiBold));
        p.drawText(box, Qt::AlignCenter, label);
    };
    element->on_click = std::move(on_click);
    element->update();
    return width;
}

std::string device_title(const engine::DeviceRow& row) {
    return row.display_name.value_or(row.device_id);
}

} // namespace

// Builds the line from what is known, in a fixed order: trust, last activity, address, ID. The ID
// is added only for a device with a display name, since `device_title` already shows it for one
// without.
std::string device_status_label(const engine::DeviceRow& row) {
    std::string label(row.verified ? text::verified : text::unverified);
    if (row.last_seen) {
        label += text::separator;
        label += text::last_seen;
        label += format_day_label(*row.last_seen);
    }
    if (row.last_seen_address) {
        label += text::separator;
        label += *row.last_seen_address;
    }
    if (row.display_name) {
        label += text::separator;
        label += row.device_id;
    }
    return label;
}

// Builds the fixed elements once; `render` then only fills, places and shows them. Qt's parent
// links own them all, so there is nothing to delete by hand.
DeviceDialogsView::DeviceDialogsView(QWidget* parent) : QWidget(parent) {
    setObjectName("device-page");
    setFocusPolicy(Qt::ClickFocus);
    setAutoFillBackground(true);
    header_ = new Element(this, "verification-title");
    close_ = new Element(this, "verification-close");
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("verification-content");
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content's size is set by `render_content` from the rows it laid out. A resizable widget
    // would have the scroll area override it.
    scroll_->setWidgetResizable(false);
    scroll_->setFocusPolicy(Qt::NoFocus);
    content_ = new QWidget;
    content_->setObjectName("verification-content-rows");
    // `content_` was created without a parent; the scroll area takes ownership here.
    scroll_->setWidget(content_);
    own_heading_ = new Element(content_, "verification-own-device");
    own_status_ = new Element(content_, "verification-own-status");
    rename_field_ =
        new_login_field(content_, "device-rename-field", q(text::rename_placeholder), false, true);
    rename_ = new Element(content_, "device-rename");
    others_heading_ = new Element(content_, "verification-others");
    refresh_ = new Element(content_, "verification-refresh");
    empty_ = new Element(content_, "verification-empty");
    status_ = new Element(content_, "verification-status");
    progress_user_ = new Element(content_, "verification-user");
    progress_device_ = new Element(content_, "verification-device-label");
    progress_verified_ = new Element(content_, "verification-verified");
    comparison_ = new Element(content_, "verification-comparison");
    // One button per action, in the array's order, which the painting relies on when it indexes
    // both with the same number.
    for (const Action& action : verification_actions)
        actions_.push_back(new Element(content_, q(action.label)));

    layer_ = new Element(this, "device-delete-layer");
    dialog_ = new Element(layer_, "device-delete-dialog");
    // A click inside the dialog stops there instead of closing it through the layer.
    dialog_->on_click = [] {};
    dialog_label_ = new Element(dialog_, "device-delete-label");
    dialog_notice_ = new Element(dialog_, "device-delete-notice");
    dialog_cancel_ = new Element(dialog_, "device-delete-cancel");
    dialog_confirm_ = new Element(dialog_, "device-delete-confirm");
    layer_->hide();
}

DeviceDialogsView::~DeviceDialogsView() = default;

void DeviceDialogsView::set_listeners(DeviceDialogsListeners listeners) {
    // The click handlers read `listeners_` when they run, not when they are created, so new
    // listeners take effect without another render.
    listeners_ = std::move(listeners);
}

void DeviceDialogsView::focus_page() {
    setFocus(Qt::OtherFocusReason);
}

void DeviceDialogsView::resizeEvent(QResizeEvent*) {
    // The scroll area starts below the title, at 24 + 28 + 8 = 60 pixels, and its height stops at
    // zero on a page shorter than that.
    scroll_->setGeometry(0, margin + heading_height + gap, width(),
                         std::max(height() - margin - heading_height - gap, 0));
    layer_->setGeometry(rect());
    // Uses the width the close button got from its last `show_button`. On a very narrow page it
    // stays at the left margin and does not slide out of view.
    close_->move(std::max(width() - margin - close_->width(), margin), margin - 2);
}

void DeviceDialogsView::render(const DevicesModel& model, const Palette& palette) {
    // Qualified because the parameter `palette` hides the widget's method of the same name.
    QPalette background = QWidget::palette();
    background.setColor(QPalette::Window, to_colour(palette.background));
    setPalette(background);
    content_->setPalette(background);
    content_->setAutoFillBackground(true);
    scroll_->viewport()->setPalette(background);

    header_->setGeometry(margin, margin, 400, heading_height);
    show_text(header_, q(text::title), palette.text, 20, QFont::Bold);
    show_button(close_, q(text::close), palette.text, palette, true, [this] {
        if (listeners_.close)
            listeners_.close();
    });
    // The handler does not use its event, so null is fine. It runs after the close button was
    // filled, because only then is the width it aligns by correct.
    resizeEvent(nullptr);
    render_content(model, palette);
    render_removal(model, palette);
}

void DeviceDialogsView::render_content(const DevicesModel& model, const Palette& palette) {
    const int left = margin;
    // A page 800 wide gives 640, one 600 wide gives 552, and one 200 wide would give 152 but gets
    // the minimum of 200. `render_device_rows` repeats this formula, and the two must agree for
    // rows and headings to line up.
    const int width = std::max(std::min(content_width, this->width() - 2 * margin), 200);
    // `y` is the running top edge: each block is placed at it and then adds its own height, so a
    // hidden block takes up no room.
    int y = gap;

    // This device, only once its ID is known.
    const auto own_id = this_device_id(model);
    own_heading_->setVisible(own_id.has_value());
    own_status_->setVisible(own_id.has_value());
    rename_field_->setVisible(own_id.has_value());
    rename_->setVisible(own_id.has_value());
    if (own_id) {
        QString heading = q(text::this_device);
        if (model.own_device && model.own_device->display_name)
            heading = q(text::this_device_prefix) + cleaned(*model.own_device->display_name);
        own_heading_->setGeometry(left, y, width, heading_height);
        show_text(own_heading_, heading, palette.text, 16, QFont::DemiBold);
        y += heading_height;
        own_status_->setGeometry(left, y, width, line_height);
        // The engine reports this device's ID and its row separately, so until the row is there
        // the bare ID stands in.
        show_text(own_status_,
                  cleaned(model.own_device ? device_status_label(*model.own_device) : *own_id),
                  palette.muted_text);
        y += line_height + gap;
        // The button comes first because its width decides how much is left for the field. It is
        // muted while a request is pending, when `request_device_rename` would refuse.
        const int button = show_button(rename_, q(text::rename), palette.accent, palette,
                                       model.pending.empty(), [this] { submit_rename(); });
        rename_field_->setGeometry(left, y, std::max(width - button - gap, 120), field_height);
        rename_field_->apply_field_theme(palette);
        // `right()` of a Qt rectangle is its last pixel, x + width - 1, hence the added one. The
        // button is centred on the taller field: (40 - 32) / 2 puts it 4 pixels lower.
        rename_->move(rename_field_->geometry().right() + 1 + gap,
                      y + (field_height - button_height) / 2);
        y += field_height + 2 * gap;
    }

    others_heading_->setGeometry(left, y, width / 2, heading_height);
    show_text(others_heading_, q(text::others), palette.text, 16, QFont::DemiBold);
    const int refresh_width = show_button(refresh_, q(text::refresh), palette.accent, palette,
                                          model.pending.empty(), [this] {
                                              if (listeners_.refresh)
                                                  listeners_.refresh();
                                          });
    refresh_->move(left + width - refresh_width, y - 2);
    y += heading_height + gap;

    render_device_rows(model, palette, y);
    empty_->setVisible(model.devices.empty());
    if (model.devices.empty()) {
        empty_->setGeometry(left, y, width, line_height);
        show_text(empty_, q(text::no_others), palette.muted_text);
        y += line_height;
    }
    y += 2 * gap;

    // A failure outranks everything, even progress that is still stored. Busy is shown only before
    // the first progress; a step sent during a verification leaves its state text in place.
    std::string_view status = text::choose;
    if (model.failed)
        status = text::failed;
    else if (!model.progress && model.busy)
        status = text::busy;
    else if (model.progress)
        status = verification_state_text(model.progress->state);
    status_->setGeometry(left, y, width, heading_height);
    show_text(status_, q(status), palette.text, 16, QFont::DemiBold);
    y += heading_height;

    const auto& progress = model.progress;
    for (Element* e : {progress_user_, progress_device_, progress_verified_})
        e->setVisible(progress.has_value());
    if (progress) {
        progress_user_->setGeometry(left, y, width, line_height);
        show_text(progress_user_, cleaned(progress->user_id), palette.text);
        y += line_height;
        progress_device_->setGeometry(left, y, width, line_height);
        show_text(progress_device_, q(text::device_prefix) + cleaned(progress->device_id),
                  palette.text);
        y += line_height;
        // The accent colour needs both the finished state and the verified flag; until then the
        // device's trust is shown in the ordinary text colour.
        const bool highlight =
            progress->state == engine::VerificationState::done && progress->verified;
        progress_verified_->setGeometry(left, y, width, line_height);
        show_text(progress_verified_,
                  q(progress->verified ? text::device_verified : text::device_unverified),
                  highlight ? palette.accent : palette.text);
        y += line_height;
    }

    // A failure hides the numbers even if the stored state still asks to compare them, matching
    // `verification_step_allowed`, which then refuses the answers.
    const bool comparing =
        !model.failed && progress && progress->state == engine::VerificationState::compare_numbers;
    comparison_->setVisible(comparing);
    if (comparing) {
        const auto& n = progress->decimals;
        const QString numbers = QString("%1   %2   %3").arg(n[0]).arg(n[1]).arg(n[2]);
        comparison_->setGeometry(left, y + gap, width, 48);
        show_text(comparison_, numbers, palette.accent, 32, QFont::Bold);
        y += 48 + 2 * gap;
    }
    y += gap;
    render_verification_actions(model, palette, y);
    y += button_height + margin;
    // The height is what the layout used up. The second width keeps the column whole on a narrow
    // page: 200 + 48 = 248 pixels, which then scroll sideways. This must precede the scrolling
    // below, whose range depends on the size.
    content_->resize(std::max(this->width() - 2, width + 2 * margin), y);
    // Below a long list the numbers would wait off screen while the other device shows its
    // own: they come into view with their answers when the comparison begins, and after that
    // the user scrolls as they like.
    if (comparing && !comparison_in_view_) {
        // The buttons first, the numbers second: where both don't fit, the later call wins and the
        // numbers are what stays visible.
        scroll_->ensureWidgetVisible(actions_.front(), 0, gap);
        scroll_->ensureWidgetVisible(comparison_, 0, gap);
    }
    // Remembered from render to render, so the page scrolls only when a comparison begins. It
    // turns false when the comparison ends, which readies the next one.
    comparison_in_view_ = comparing;
}

void DeviceDialogsView::render_device_rows(const DevicesModel& model, const Palette& palette,
                                           int& y) {
    const int left = margin;
    const int width = std::max(std::min(content_width, this->width() - 2 * margin), 200);
    // Rows are kept and reused: a row may be the one whose click is being handled right now.
    while (rows_.size() > model.devices.size()) {
        // Hidden at once, because the deferred deletion happens only back in the event loop and
        // the surplus row would still be drawn until then.
        rows_.back()->hide();
        rows_.back()->deleteLater();
        rows_.pop_back();
    }
    while (rows_.size() < model.devices.size()) {
        const auto index = QString::number(rows_.size());
        // Rows are added and dropped only at the end, so the number in a row's name stays equal to
        // its position, and the lookup of its button by name below keeps working.
        auto* row = new Element(content_, "verification-device:" + index);
        new Element(row, "verification-device-delete:" + index);
        rows_.push_back(row);
    }
    for (std::size_t i = 0; i < model.devices.size(); ++i) {
        const engine::DeviceRow& device = model.devices[i];
        Element* row = rows_[i];
        row->setGeometry(left, y, width, row_height);
        const QString title = cleaned(device_title(device));
        const QString status = cleaned(device_status_label(device));
        const bool verified = device.verified;
        auto* remove = row->findChild<Element*>("verification-device-delete:" + QString::number(i));
        // The handler captures the row's position, not its device. It refers to the list as
        // rendered here, so the page must be rendered again after each change of the list;
        // `begin_device_removal` checks the bounds.
        const int remove_width =
            show_button(remove, q(text::disconnect), palette.danger, palette, true, [this, i] {
                if (listeners_.remove)
                    listeners_.remove(i);
            });
        remove->move(width - remove_width - gap, (row_height - button_height) / 2);
        // The right limit for the row's text. With a row of 640 and a button of 100 it is 640 -
        // 100 - 16 = 524.
        const int text_right = width - remove_width - 2 * gap;
        row->setAccessibleName(title);
        // Captures finished strings and flags, so painting never reaches into the model, whose
        // rows may have been replaced since.
        row->paint = [row, title, status, verified, palette, text_right](QPainter& p) {
            const QRectF box = QRectF(row->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
            p.setPen(QPen(to_colour(palette.border), 1));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(box, rem / 2, rem / 2);
            int right = text_right;
            // The word is only painted, not a button: the click belongs to the whole row. Its
            // width plus the gap is taken from the space for title and status, so neither runs
            // under it.
            if (!verified) {
                p.setFont(ui_font(text_size_px, QFont::DemiBold));
                const QString verify = q(text::verify);
                const int w = QFontMetrics(p.font()).horizontalAdvance(verify);
                p.setPen(to_colour(palette.accent));
                p.drawText(QRectF(right - w, 0, w, row->height()), Qt::AlignVCenter, verify);
                right -= w + gap;
            }
            const qreal text_left = 12;
            p.setPen(to_colour(palette.text));
            p.setFont(ui_font(text_size_px, QFont::DemiBold));
            const QFontMetrics title_metrics(p.font());
            p.drawText(QRectF(text_left, 8, right - text_left, 20), Qt::AlignLeft,
                       title_metrics.elidedText(title, Qt::ElideRight, right - text_left));
            p.setPen(to_colour(verified ? palette.accent : palette.muted_text));
            p.setFont(ui_font(12));
            const QFontMetrics status_metrics(p.font());
            p.drawText(QRectF(text_left, 32, right - text_left, 18), Qt::AlignLeft,
                       status_metrics.elidedText(status, Qt::ElideRight, right - text_left));
        };
        // Only a device that is not verified yet starts a verification from its row.
        if (verified) {
            // Must be cleared explicitly, since a reused row may still hold the handler from when
            // an unverified device stood here.
            row->on_click = nullptr;
            row->setCursor(Qt::ArrowCursor);
        } else {
            row->on_click = [this, i] {
                if (listeners_.verify)
                    listeners_.verify(i);
            };
            row->setCursor(Qt::PointingHandCursor);
        }
        // A child added to a parent that is already visible stays hidden in Qt until shown, so new
        // rows need this.
        row->show();
        row->update();
        y += row_height + gap;
    }
}

void DeviceDialogsView::render_verification_actions(const DevicesModel& model,
                                                    const Palette& palette, int& y) {
    int x = margin;
    for (std::size_t k = 0; k < verification_actions.size(); ++k) {
        const Action action = verification_actions[k];
        // All three buttons are drawn in every state, and the ones that don't apply are muted.
        // Asking the model's own rule keeps the look and the effect of a click in step.
        const bool enabled = verification_step_allowed(model, action.step);
        const int width = show_button(actions_[k], q(action.label), palette.text, palette, enabled,
                                      [this, action] {
                                          if (listeners_.step)
                                              listeners_.step(action.step);
                                      });
        actions_[k]->move(x, y);
        x += width + gap;
    }
}

void DeviceDialogsView::render_removal(const DevicesModel& model, const Palette& palette) {
    const DeviceRemoval* removal = model.removal ? &*model.removal : nullptr;
    // Also true when another device's removal took the place of the last one between two renders.
    // The field is then replaced, so a password typed for one device is not offered for another.
    if (!removal || removal->device_id != removal_device_) {
        // The field of a removal that ended goes, its text wiped with it.
        if (removal_field_) {
            LoginField* old = std::exchange(removal_field_, nullptr);
            // Asked before hiding, because a hidden widget loses the focus and the answer would be
            // false.
            const bool focused = old->hasFocus();
            // Cleared now and not left to the destructor, which runs only when the event loop gets
            // to the deferred deletion.
            old->clear_field();
            old->hide();
            old->deleteLater();
            if (focused)
                focus_page();
        }
        removal_device_.clear();
    }
    if (!removal) {
        layer_->hide();
        return;
    }
    // The field outlives repeated renders of the same removal, so typed text and cursor survive a
    // notice or a new listing. Only a new field is given the focus at the end.
    const bool fresh = removal_field_ == nullptr;
    if (fresh) {
        removal_field_ =
            new_login_field(dialog_, "device-delete-password", q(text::password), true, true);
        // Remembered to recognise, on the next render, whether the field still belongs to the
        // removal shown.
        removal_device_ = removal->device_id;
    }
    layer_->setGeometry(rect());
    // Darkens the page behind the dialog with a partly transparent black, so the page stays
    // recognisable beneath.
    layer_->paint = [this](QPainter& p) { p.fillRect(layer_->rect(), QColor(0, 0, 0, 110)); };
    layer_->on_click = [this] {
        if (listeners_.removal_close)
            listeners_.removal_close();
    };
    const int inner = dialog_width - 2 * margin;
    int y = margin;
    dialog_label_->setGeometry(margin, y, inner, heading_height);
    show_text(dialog_label_, cleaned(removal->label), palette.text, 16, QFont::DemiBold);
    y += heading_height + gap;
    removal_field_->setGeometry(margin, y, inner, field_height);
    removal_field_->apply_field_theme(palette);
    removal_field_->show();
    y += field_height + gap;
    // Without a notice its line takes no room, and the dialog is 30 pixels lower in height: 172
    // instead of 202.
    dialog_notice_->setVisible(removal->notice.has_value());
    if (removal->notice) {
        dialog_notice_->setGeometry(margin, y, inner, line_height);
        show_text(dialog_notice_, q(*removal->notice), palette.danger);
        y += line_height + gap;
    }
    y += gap;
    // Muted while an attempt is under way, when `submit_device_removal` would refuse another.
    // Cancel stays enabled, so the user can leave without waiting for the answer.
    const int confirm_width =
        show_button(dialog_confirm_, q(text::disconnect), palette.danger, palette,
                    !removal->removing, [this] { confirm_removal(); });
    dialog_confirm_->move(dialog_width - margin - confirm_width, y);
    const int cancel_width =
        show_button(dialog_cancel_, q(text::cancel), palette.text, palette, true, [this] {
            if (listeners_.removal_close)
                listeners_.removal_close();
        });
    // Placed from the confirm button's position, so that one has to be moved first.
    dialog_cancel_->move(dialog_confirm_->x() - gap - cancel_width, y);
    y += button_height + margin;
    // Done last, when `y` is the dialog's full height. One third of the spare height goes above
    // it: on a page 700 high, a dialog of 172 starts at (700 - 172) / 3 = 176. On a low page it
    // starts at the margin.
    dialog_->setGeometry((width() - dialog_width) / 2, std::max((height() - y) / 3, margin),
                         dialog_width, y);
    dialog_->paint = [this, palette](QPainter& p) {
        const QRectF box = QRectF(dialog_->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(to_colour(palette.border), 1));
        p.setBrush(to_colour(palette.background));
        p.drawRoundedRect(box, rem * 0.75, rem * 0.75);
    };
    layer_->show();
    // Puts the layer above its siblings, so the page beneath gets no clicks while the dialog is
    // open.
    layer_->raise();
    layer_->update();
    dialog_->update();
    // Comes after the layer is shown, since a hidden widget cannot hold the keyboard focus.
    if (fresh)
        removal_field_->focus_field();
}

void DeviceDialogsView::confirm_removal() {
    // Both are checked before the text is taken, so a password never leaves the field without
    // someone to receive it.
    if (!removal_field_ || !listeners_.removal_confirm)
        return;
    // The password leaves the field with each attempt, so after a wrong one the user types it
    // anew.
    listeners_.removal_confirm(removal_field_->take_field_text());
}

void DeviceDialogsView::submit_rename() {
    if (!listeners_.rename)
        return;
    // An empty name is not sent, so pressing enter in an untouched field does nothing.
    if (rename_field_->input().text().empty())
        return;
    // Taking the text out keeps the field unmasked, which wiping it would not.
    const mx::SecretBuffer typed = rename_field_->take_field_text();
    // The request carries the name as an ordinary string, so it is copied out here while `typed`
    // is still alive.
    listeners_.rename(std::string(typed.view()));
}

void DeviceDialogsView::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Shift and the keypad flag don't count, so the keypad's enter, which Qt reports as a key of
    // its own, confirms like the main one.
    const bool plain =
        (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0;
    if (removal_field_ && layer_->isVisible()) {
        // The dialog keeps its keys: enter confirms, escape closes, the rest stayed with the field.
        if (enter && plain)
            confirm_removal();
        else if (event->key() == Qt::Key_Escape && listeners_.removal_close)
            listeners_.removal_close();
        // Accepted even when the key did nothing. Otherwise Qt would pass it on to the parent
        // widget, which could act on it behind the open dialog.
        event->accept();
        return;
    }
    // The focus check keeps enter from renaming the device while the focus is on the page itself.
    if (enter && plain && rename_field_->hasFocus()) {
        submit_rename();
        event->accept();
        return;
    }
    // Ignoring the event lets Qt hand it to the parent widget. The page does not act on escape
    // itself when no dialog is open.
    event->ignore();
}

} // namespace pomeli
