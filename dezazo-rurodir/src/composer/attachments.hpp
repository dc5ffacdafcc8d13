// The composer's attachment from a chosen or dropped file, read on a background thread and
// applied on the UI thread while the composer still exists, and from a pasted image.
#pragma once

#include "dezazo-rurodir/src/composer/attachment_files.hpp"
#include "dezazo-rurodir/src/composer/composer_view.hpp"

#include <QStringList>

#include <filesystem>
#include <functional>
#include <vector>

namespace pomeli {

// Runs a change on the composer a read belongs to, on the UI thread, and redraws it; does
// nothing once that composer is gone. The owner decides how it finds the composer again, so a
// read that outlives it is dropped.
using ComposerUpdate =
    std::function<void(const std::function<void(composer_view::ComposerView&)>& change)>;

// The limit in force for the composer now.
std::uint64_t composer_attachment_limit(const composer_view::ComposerView& view);

// Reads the first path on the background executor and hands the result to `update`; the other
// paths are dropped unread. Nothing happens for an empty list or an offline composer. Returns at
// once. The result is applied only while it is still wanted: the composer that started the read
// exists, shows the same room, and the user has chosen no newer file nor pasted an image since
// (even one that was then refused), so the last choice wins whichever read ends first.
void attach_file(const composer_view::ComposerView& view,
                 const std::vector<std::filesystem::path>& paths, ComposerUpdate update);

// Paths as the file chooser or a drop hands them over, in their order.
std::vector<std::filesystem::path> attachment_paths(const QStringList& paths);

// A read's result: the file becomes the attachment, or the notice shows and a pending attachment
// stays.
void apply_attachment_read(composer_view::ComposerView& view, AttachmentReadResult result);

// A pasted image becomes the attachment at once, named after its format, or the notice shows
// when it is empty or too large. Either way a file read still running for the composer is no
// longer wanted.
void attach_image_data(composer_view::ComposerView& view, const PastedImage& image);

} // namespace pomeli
