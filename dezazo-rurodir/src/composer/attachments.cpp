// Files and pasted images becoming the composer's one attachment.
#include "dezazo-rurodir/src/composer/attachments.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QThreadPool>

#include <map>
#include <memory>
#include <utility>

namespace pomeli {

using composer_view::ComposerView;
using domain::RoomKey;

namespace {

// The newest attachment attempt of each composer, by its generation cell, which stays with the
// composer for its whole life, moves included. A read that ends after a newer attempt, or after
// the composer went on to another room, is no longer what the user wants: applied in arrival
// order, a slow first file would replace the second one the user chose after it.
using AttemptKey = std::weak_ptr<const composer_view::SendGenerationCell>;
std::map<AttemptKey, std::uint64_t, std::owner_less<AttemptKey>>& latest_attempts() {
    static std::map<AttemptKey, std::uint64_t, std::owner_less<AttemptKey>> attempts;
    return attempts;
}

struct Attempt {
    AttemptKey composer;
    std::uint64_t number = 0;
    RoomKey room;
};

Attempt new_attempt(const ComposerView& view) {
    static std::uint64_t next = 0;
    auto& attempts = latest_attempts();
    std::erase_if(attempts, [](const auto& entry) { return entry.first.expired(); });
    attempts[view.send_generation] = ++next;
    return Attempt{view.send_generation, next, view.room};
}

// The same composer, on the same room, with no newer attempt since.
bool still_wanted(const ComposerView& target, const Attempt& attempt) {
    if (!target.send_generation || target.room != attempt.room)
        return false;
    const AttemptKey key = target.send_generation;
    const std::owner_less<AttemptKey> before;
    if (before(key, attempt.composer) || before(attempt.composer, key))
        return false;
    const auto found = latest_attempts().find(key);
    return found != latest_attempts().end() && found->second == attempt.number;
}

void show_not_attachable(ComposerView& view) {
    view.notice = composer_view::notice_not_attachable;
    ++view.redraws;
}

void replace_attachment(ComposerView& view, std::string name, std::vector<std::uint8_t> bytes) {
    view.attachment = ComposerAttachment{std::move(name), std::move(bytes), std::nullopt};
    view.notice.reset();
    ++view.redraws;
}

} // namespace

std::uint64_t composer_attachment_limit(const ComposerView& view) {
    return attachment_limit(view.upload_limit);
}

void attach_file(const ComposerView& view, const std::vector<std::filesystem::path>& paths,
                 ComposerUpdate update) {
    // A composer without its generation cell has been moved from: nothing is shown for it.
    if (paths.empty() || !view.online || !view.send_generation)
        return;
    AttachmentRead request{paths.front(), composer_attachment_limit(view)};
    Attempt attempt = new_attempt(view);
    // The read may take long on a slow disk; the window goes on meanwhile, and the result comes
    // back to the UI thread as a queued call. The application waits for the pool before it goes,
    // so the call always has somewhere to land.
    QThreadPool::globalInstance()->start([request = std::move(request), update = std::move(update),
                                          attempt = std::move(attempt)]() mutable {
        auto result = read_attachment_file(request);
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [update = std::move(update), result = std::move(result),
             attempt = std::move(attempt)]() mutable {
                update([&](ComposerView& target) {
                    if (still_wanted(target, attempt))
                        apply_attachment_read(target, std::move(result));
                });
            },
            Qt::QueuedConnection);
    });
}

std::vector<std::filesystem::path> attachment_paths(const QStringList& paths) {
    std::vector<std::filesystem::path> out;
    out.reserve(static_cast<std::size_t>(paths.size()));
    // The file system's own bytes, not UTF-8 text: a name Qt could not decode still opens.
    for (const QString& path : paths)
        out.emplace_back(QFile::encodeName(path).toStdString());
    return out;
}

void apply_attachment_read(ComposerView& view, AttachmentReadResult result) {
    if (!result.name || !result.bytes) {
        show_not_attachable(view);
        return;
    }
    replace_attachment(view, std::move(*result.name), std::move(*result.bytes));
}

void attach_image_data(ComposerView& view, const PastedImage& image) {
    if (view.send_generation)
        (void)new_attempt(view);
    if (!attachment_size_acceptable(image.bytes.size(), composer_attachment_limit(view))) {
        show_not_attachable(view);
        return;
    }
    replace_attachment(view, pasted_image_name(image.format), image.bytes);
}

} // namespace pomeli
