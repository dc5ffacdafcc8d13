// Avatar files on disk, thumbnail decoding and the retry rule of avatar downloads.
#include "zidaru-zozado/src/profile/avatar_files.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>

namespace pomeli::engine {

namespace {

// Must be evaluated straight after the failing call. In the returns below, errno is read before
// closedir or a descriptor's close can change it.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// The name comes from a server's media URI: it must not be able to leave the directory or
// collide with the temporary names, which begin with ".".
bool is_plain_name(std::string_view name) {
    // example.org-abc passes; .hidden, a/b and the empty name do not.
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

struct AgedFile {
    std::filesystem::path path;
    timespec modified{};
};

std::expected<void, std::error_code> prune(const AvatarFiles& files) {
    DIR* raw = ::opendir(files.avatar_dir.c_str());
    if (raw == nullptr)
        return std::unexpected(last_error());
    std::unique_ptr<DIR, int (*)(DIR*)> listing(raw, &::closedir);
    std::vector<AgedFile> aged;
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end,
        // so it has to be zero beforehand.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0)
                return std::unexpected(last_error());
            break;
        }
        // Just the two directory entries are skipped. A temporary file left by an interrupted
        // write counts as well and ages out with the rest.
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        // A file that vanished since it was listed is passed over instead of failing the prune.
        if (::fstatat(::dirfd(listing.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        aged.push_back({files.avatar_dir / name, info.st_mtim});
    }
    if (aged.size() <= files.max_files)
        return {};
    // Oldest first; the path settles equal times, so the order does not depend on the directory
    // listing.
    std::sort(aged.begin(), aged.end(), [](const AgedFile& a, const AgedFile& b) {
        return std::tie(a.modified.tv_sec, a.modified.tv_nsec, a.path) <
               std::tie(b.modified.tv_sec, b.modified.tv_nsec, b.path);
    });
    // Cannot wrap, since smaller sizes returned above. With 12 files and a limit of 10, entries 0
    // and 1 are removed.
    const auto excess = aged.size() - files.max_files;
    for (std::size_t i = 0; i < excess; ++i)
        ::unlink(aged[i].path.c_str()); // a file that will not go is only one too many
    return {};
}

} // namespace

std::expected<void, std::error_code> write_avatar_file(const AvatarFiles& files,
                                                       std::string_view name,
                                                       std::span<const std::uint8_t> bytes) {
    if (!is_plain_name(name))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (auto made = make_private_dir(files.avatar_dir); !made && made.error() != EEXIST)
        return std::unexpected(std::error_code(made.error(), std::generic_category()));

    const auto final_path = files.avatar_dir / std::string(name);
    // Same directory, so the rename stays within one file system. The name is fixed per avatar, so
    // two writers of one name would share it; run_avatar_fetch writes under the avatar's lock.
    const auto temp_path = files.avatar_dir / ("." + std::string(name) + ".tmp");
    {
        UniqueFd fd(
            ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd)
            return std::unexpected(last_error());
        if (!write_all(fd.get(), bytes))
            return std::unexpected(errno != 0 ? last_error()
                                              : std::make_error_code(std::errc::io_error));
        // Closed by hand because a late write error can surface here, and it must stop the rename.
        // release gives up ownership, so the descriptor is not closed twice.
        if (::close(fd.release()) != 0)
            return std::unexpected(last_error());
    }
    if (::rename(temp_path.c_str(), final_path.c_str()) != 0)
        return std::unexpected(last_error());
    // The new file is already in place; the result from here on tells about the prune.
    return prune(files);
}

std::optional<AvatarImage> decode_avatar_thumbnail(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return std::nullopt;
    QByteArray data(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()));
    // The buffer refers to data and the reader to the buffer, so they are declared in this order
    // to be destroyed in reverse.
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::nullopt;
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAllocationLimit(avatar_decode_limit_mib);
    // The header's size is refused before a single pixel is decoded; the decoded size is checked
    // again for formats that cannot tell it in advance.
    const QSize announced = reader.size();
    if (announced.isValid() &&
        (announced.width() > avatar_max_side || announced.height() > avatar_max_side))
        return std::nullopt;
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return std::nullopt;
    if (image.width() > avatar_max_side || image.height() > avatar_max_side)
        return std::nullopt;
    // Fixes the byte order to R, G, B, A whatever layout the decoder produced.
    image = image.convertToFormat(QImage::Format_RGBA8888);
    if (image.isNull())
        return std::nullopt;

    AvatarImage out;
    out.width = static_cast<std::uint32_t>(image.width());
    out.height = static_cast<std::uint32_t>(image.height());
    // A 96 by 96 picture gives 384 bytes a row and 36,864 in total.
    const auto row_bytes = static_cast<std::size_t>(out.width) * 4;
    out.rgba.resize(row_bytes * out.height);
    // Copied row by row because QImage may pad its lines, while rgba has no gaps.
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(out.rgba.data() + row_bytes * static_cast<std::size_t>(y),
                    image.constScanLine(y), row_bytes);
    return out;
}

bool is_retryable_http_error(const HttpFailure& failure) {
    switch (failure.kind) {
    case HttpFailure::Kind::transport:
        return true;
    case HttpFailure::Kind::status:
        // A 503 is worth another try, a 404 is not.
        return failure.status == 429 || (failure.status >= 500 && failure.status <= 599);
    case HttpFailure::Kind::not_http:
        return false;
    }
    return false;
}

} // namespace pomeli::engine
