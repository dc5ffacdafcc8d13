// Video files for the opener and saved attachments.
#include "zidaru-zozado/src/media/video_file.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/blocking.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/media/media_transfer.hpp"
#include "zidaru-zozado/src/media/media_event.hpp"
#include "zidaru-zozado/src/media/media_fetch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <exception>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Names of the files this process writes: unique within the process, and the process ID keeps
// them apart from those of an earlier run.
std::atomic<std::uint64_t> file_counter{0};

std::string process_unique_name() {
    return std::to_string(::getpid()) + "-" + std::to_string(file_counter.fetch_add(1));
}

const std::string* text_member(const nlohmann::json& object, std::string_view name) {
    const auto* member = mx::json_member(object, name);
    return member != nullptr && member->is_string() ? member->get_ptr<const std::string*>()
                                                    : nullptr;
}

bool accepted_kind(std::string_view msgtype, AttachmentUse use) {
    if (use == AttachmentUse::video)
        return msgtype == "m.video" || msgtype == "m.audio";
    return msgtype == "m.file" || msgtype == "m.image" || msgtype == "m.audio" ||
           msgtype == "m.video";
}

// A whole buffer to an open file; a write cut by a signal is repeated, and one that takes
// nothing counts as failed rather than looping for ever.
std::error_code write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return {errno, std::generic_category()};
        if (written == 0)
            return std::make_error_code(std::errc::io_error);
        done += static_cast<std::size_t>(written);
    }
    return {};
}

// Creates `path` new (never through a link, never over an existing file) and writes it whole;
// on any failure the path is removed again.
std::error_code write_new_file(const fs::path& path, const std::vector<std::uint8_t>& bytes,
                               mode_t mode, bool sync) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return {errno, std::generic_category()};
    std::error_code failure = write_all(fd, bytes);
    if (!failure && sync && ::fsync(fd) != 0)
        failure = {errno, std::generic_category()};
    if (::close(fd) != 0 && !failure)
        failure = {errno, std::generic_category()};
    if (failure)
        ::unlink(path.c_str());
    return failure;
}

// Ends with cancelled once the ticket is cancelled; never otherwise.
asio::awaitable<MediaFailure> watch_cancel(RequestTicket ticket) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (ticket.cancelled())
            co_return MediaFailure::cancelled;
        timer.expires_after(media_cancel_slice);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            co_return MediaFailure::other; // the download ended first; this is never read
    }
}

// The lookup both jobs start with.
asio::awaitable<std::expected<FetchedAttachment, MediaFailure>>
look_up_attachment(std::shared_ptr<mx::Client> client, domain::AccountId session_account,
                   domain::RoomKey room, std::string event_id, AttachmentUse use) {
    auto looking = media_message_content(std::move(client), session_account, std::move(room),
                                         std::move(event_id));
    auto content = co_await std::move(looking);
    if (!content)
        co_return std::unexpected(content.error());
    co_return attachment_of(*content, use);
}

struct SavePlan {
    fs::path destination;
    fs::path beside; // the new file, in the destination's directory
};

std::expected<SavePlan, MediaFailure> plan_save(const fs::path& requested,
                                                const std::string& file_name) {
    if (!requested.is_absolute())
        return std::unexpected(MediaFailure::other);
    std::error_code error;
    fs::path destination = requested;
    if (fs::is_directory(requested, error))
        destination = requested / safe_base_name(file_name);
    if (!destination.has_filename())
        return std::unexpected(MediaFailure::other);
    // An existing file the user may not write stays theirs, even where the directory would let
    // a rename replace it.
    if (fs::exists(fs::symlink_status(destination, error)) && ::access(destination.c_str(), W_OK))
        return std::unexpected(MediaFailure::other);
    // Hidden, and long names cut so the extra part still fits a file name.
    std::string stem = destination.filename().string().substr(0, 200);
    fs::path beside =
        destination.parent_path() / ("." + stem + "." + process_unique_name() + ".part");
    return SavePlan{std::move(destination), std::move(beside)};
}

} // namespace

std::expected<FetchedAttachment, MediaFailure> attachment_of(const nlohmann::json& content,
                                                             AttachmentUse use) {
    const auto* msgtype = text_member(content, "msgtype");
    // Whatever is not plainly a playable video or sound is no business of the opener: a sender's
    // "file" may be anything at all.
    if (msgtype == nullptr || !accepted_kind(*msgtype, use))
        return std::unexpected(use == AttachmentUse::video ? MediaFailure::other
                                                           : MediaFailure::unusable);
    FetchedAttachment out;
    out.kind = *msgtype;
    if (const auto* info = mx::json_member(content, "info"); info != nullptr && info->is_object()) {
        if (const auto* size = mx::json_member(*info, "size");
            size != nullptr && size->is_number_unsigned())
            out.declared_size = size->get<std::uint64_t>();
        if (const auto* type = text_member(*info, "mimetype"))
            out.media_type = *type;
    }
    if (use == AttachmentUse::video &&
        !(out.media_type && opener_extension(*msgtype, *out.media_type)))
        return std::unexpected(MediaFailure::other);
    auto source = attachment_source(content);
    if (!source)
        return std::unexpected(MediaFailure::unusable);
    out.source = std::move(*source);
    if (const auto* name = text_member(content, "filename"))
        out.file_name = *name;
    else if (const auto* body = text_member(content, "body"))
        out.file_name = *body;
    return out;
}

std::optional<std::string_view> opener_extension(std::string_view msgtype,
                                                 std::string_view media_type) {
    struct Entry {
        std::string_view msgtype;
        std::string_view type;
        std::string_view extension;
    };
    static constexpr Entry table[] = {
        {"m.video", "video/mp4", "mp4"},       {"m.video", "video/webm", "webm"},
        {"m.video", "video/quicktime", "mov"}, {"m.video", "video/x-matroska", "mkv"},
        {"m.audio", "audio/ogg", "ogg"},       {"m.audio", "audio/opus", "ogg"},
        {"m.audio", "audio/mpeg", "mp3"},      {"m.audio", "audio/mp4", "m4a"},
        {"m.audio", "audio/aac", "m4a"},       {"m.audio", "audio/wav", "wav"},
        {"m.audio", "audio/x-wav", "wav"},     {"m.audio", "audio/flac", "flac"},
        {"m.audio", "audio/webm", "webm"},
    };
    for (const auto& entry : table)
        if (entry.msgtype == msgtype && entry.type == media_type)
            return entry.extension;
    return std::nullopt;
}

std::string safe_base_name(std::string_view name) {
    if (const auto last = name.find_last_of("/\\"); last != std::string_view::npos)
        name.remove_prefix(last + 1);
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            continue;
        if (out.empty() && c == '.')
            continue;
        out.push_back(c);
    }
    constexpr std::size_t max_name_bytes = 255;
    if (out.size() > max_name_bytes) {
        std::size_t cut = max_name_bytes;
        // Back to the start of a UTF-8 sequence, so the cut never splits a character.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return out.empty() ? std::string("allegato") : out;
}

std::expected<fs::path, std::error_code> prepare_video_tmp(const fs::path& video_dir) {
    fs::path dir = video_dir / "video-tmp";
    if (::mkdir(dir.c_str(), 0700) == 0)
        return dir;
    if (errno != EEXIST)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    // Opened without following a link, so the clearing below never reaches outside.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    if (::fchmod(fd, 0700) != 0) {
        const std::error_code error(errno, std::generic_category());
        ::close(fd);
        return std::unexpected(error);
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        const std::error_code error(errno, std::generic_category());
        ::close(fd);
        return std::unexpected(error);
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // A subdirectory is not ours to empty: its removal as a file fails and is let be.
        (void)::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
    return dir;
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, MediaFailure>>
download_attachment(std::shared_ptr<mx::Client> client, FetchedAttachment attachment,
                    RequestTicket ticket) {
    if (attachment.declared_size && *attachment.declared_size > attachment_size_limit)
        co_return std::unexpected(MediaFailure::too_large);
    if (ticket.cancelled())
        co_return std::unexpected(MediaFailure::cancelled);
    mx::MediaTransferLimits limits;
    limits.max_body_bytes = static_cast<std::size_t>(attachment_size_limit);
    // No whole-transfer limit: a large file on a slow line is still worth having. The idle
    // time-out stays, so a server that stops sending frees the loop.
    limits.timeout = std::chrono::hours(24);
    auto executor = co_await asio::this_coro::executor;
    auto download = [](std::shared_ptr<mx::Client> client, mx::MediaSource source,
                       mx::MediaTransferLimits limits)
        -> asio::awaitable<std::expected<mx::DownloadedMedia, mx::Error>> {
        auto downloading = client->download_media(source, limits);
        co_return co_await std::move(downloading);
    };
    // Built outside the co_await: GCC 12 may destroy temporaries of a co_await expression a
    // second time.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, download(client, std::move(attachment.source), limits),
                       asio::deferred),
        asio::co_spawn(executor, watch_cancel(ticket), asio::deferred));
    auto [order, download_error, file, watch_error, cancelled] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)watch_error;
    if (order[0] == 1)
        co_return std::unexpected(cancelled);
    if (download_error)
        co_return std::unexpected(MediaFailure::other);
    if (!file)
        co_return std::unexpected(file.error().kind == mx::ErrorKind::body_too_large
                                      ? MediaFailure::too_large
                                      : MediaFailure::other);
    if (ticket.cancelled())
        co_return std::unexpected(MediaFailure::cancelled);
    co_return std::move(file->bytes);
}

asio::awaitable<std::expected<fs::path, MediaFailure>>
write_video_temp(std::optional<fs::path> video_dir, std::shared_ptr<mx::Client> client,
                 domain::AccountId session_account, RequestTicket ticket, std::string event_id,
                 asio::any_io_executor pool) {
    if (!video_dir)
        co_return std::unexpected(MediaFailure::other);
    auto looking =
        look_up_attachment(client, session_account, ticket.key, event_id, AttachmentUse::video);
    auto attachment = co_await std::move(looking);
    if (!attachment)
        co_return std::unexpected(attachment.error());
    const std::string extension(*opener_extension(attachment->kind, *attachment->media_type));
    auto downloading = download_attachment(client, std::move(*attachment), ticket);
    auto bytes = co_await std::move(downloading);
    if (!bytes)
        co_return std::unexpected(bytes.error());

    auto job = [video_dir = *video_dir, extension,
                bytes = std::move(*bytes)]() -> std::expected<fs::path, MediaFailure> {
        auto dir = prepare_video_tmp(video_dir);
        if (!dir)
            return std::unexpected(MediaFailure::other);
        fs::path path = *dir / (process_unique_name() + "." + extension);
        if (write_new_file(path, bytes, 0600, false))
            return std::unexpected(MediaFailure::other);
        return path;
    };
    auto writing = mx::run_blocking_on(std::move(pool), std::move(job));
    std::optional<std::expected<fs::path, MediaFailure>> written;
    try {
        written.emplace(co_await std::move(writing));
    } catch (const std::exception&) {
        written.emplace(std::unexpected(MediaFailure::other));
    }
    co_return std::move(*written);
}

asio::awaitable<std::expected<void, MediaFailure>>
write_attachment_file(std::shared_ptr<mx::Client> client, domain::AccountId session_account,
                      media_request::BackgroundFetch request, asio::any_io_executor pool) {
    auto looking = look_up_attachment(client, session_account, request.ticket.key, request.event_id,
                                      AttachmentUse::save);
    auto attachment = co_await std::move(looking);
    if (!attachment)
        co_return std::unexpected(attachment.error());
    std::string file_name = attachment->file_name;
    auto downloading = download_attachment(client, std::move(*attachment), request.ticket);
    auto bytes = co_await std::move(downloading);
    if (!bytes)
        co_return std::unexpected(bytes.error());

    auto job = [requested = std::move(request.destination), file_name = std::move(file_name),
                bytes = std::move(*bytes)]() -> std::expected<void, MediaFailure> {
        auto plan = plan_save(requested, file_name);
        if (!plan)
            return std::unexpected(plan.error());
        // 0666 less the umask, as any file the user makes; synced before the rename, so the
        // name never points at a file whose bytes are not on disk yet.
        if (write_new_file(plan->beside, bytes, 0666, true))
            return std::unexpected(MediaFailure::other);
        if (::rename(plan->beside.c_str(), plan->destination.c_str()) != 0) {
            ::unlink(plan->beside.c_str());
            return std::unexpected(MediaFailure::other);
        }
        return {};
    };
    auto writing = mx::run_blocking_on(std::move(pool), std::move(job));
    std::optional<std::expected<void, MediaFailure>> written;
    try {
        written.emplace(co_await std::move(writing));
    } catch (const std::exception&) {
        written.emplace(std::unexpected(MediaFailure::other));
    }
    co_return std::move(*written);
}

} // namespace pomeli::engine
