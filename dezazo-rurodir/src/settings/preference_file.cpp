// Bounded reads and durable replacement of the preference files.
#include "dezazo-rurodir/src/settings/preference_file.hpp"

#include "zidaru-zozado/src/profile/private_files.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <system_error>

namespace pomeli {
namespace {

std::unexpected<std::string> failure(int error) {
    return std::unexpected(std::generic_category().message(error));
}

} // namespace

std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        return failure(errno);
    }
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0)
        return failure(errno);
    if (!S_ISDIR(info.st_mode))
        return failure(ENOTDIR);
    return {};
}

std::expected<std::string, int> read_preference_file(const std::filesystem::path& path,
                                                     std::size_t limit) {
    // Non-blocking, so a FIFO in the file's place is refused instead of waiting for a writer.
    engine::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return std::unexpected(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(errno);
    if (!S_ISREG(info.st_mode))
        return std::unexpected(EINVAL);
    if (static_cast<std::uint64_t>(info.st_size) > limit)
        return std::unexpected(EFBIG);
    std::string text;
    char buffer[8192];
    for (;;) {
        const auto got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(errno);
        if (got == 0)
            return text;
        // The file may grow between the size check and the read.
        if (text.size() + static_cast<std::size_t>(got) > limit)
            return std::unexpected(EFBIG);
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

std::expected<void, std::string> replace_preference_file(const std::filesystem::path& dir,
                                                         std::string_view name,
                                                         std::string_view text) {
    if (auto made = make_private_dirs(dir); !made)
        return made;
    // A temporary name of this writer's own: two windows saving at once never write into one
    // file, and a leftover of a crashed writer is never picked up as ours.
    std::string temporary = (dir / (std::string(name) + ".tmp.XXXXXX")).native();
    engine::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd)
        return failure(errno);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::expected<void, std::string> done;
    if (!engine::write_all(fd.get(), bytes) || !engine::flush_fd(fd.get()))
        done = failure(errno);
    // A close that fails after the flush still reports a lost write.
    if (done && ::close(fd.release()) != 0)
        done = failure(errno);
    if (done && ::rename(temporary.c_str(), (dir / name).c_str()) != 0)
        done = failure(errno);
    if (!done) {
        ::unlink(temporary.c_str());
        return done;
    }
    if (!engine::flush_dir(dir))
        return failure(errno);
    return {};
}

void append_json_string(std::string& out, std::string_view text) {
    // Room and account keys are printable ASCII, which the serializer writes as it stands;
    // anything else takes the serializer's own escaping.
    const bool plain = std::ranges::all_of(
        text, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    out += nlohmann::json(std::string(text))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace pomeli
