// The desktop entry installer: the entry text, the escaping of its Exec path, and the three
// files it writes.
#include "dezazo-rurodir/src/app/desktop_entry.hpp"

#include "matrix-client/src/core/utf8.hpp"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <span>
#include <unistd.h>

namespace pomeli {

namespace {

class DesktopEntryCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "desktop-entry"; }

    // A path with a control character is reported with the same text as any other path an
    // entry cannot start.
    std::string message(int) const override { return "Exec path must be absolute"; }

    std::error_condition default_error_condition(int) const noexcept override {
        return std::errc::invalid_argument;
    }
};

// Control characters (C0, DEL and C1) would end the entry's line or be dropped by launchers;
// a desktop entry has no escape that every reader honours for them.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = mx::next_code_point_or_replacement(text, i);
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
            return true;
    }
    return false;
}

std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& path,
                                                      std::span<const std::byte> data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            return std::unexpected(std::error_code(error, std::generic_category()));
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    // A full disk may only show at close on some file systems; the entry must not be reported
    // as installed then.
    if (::close(fd) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
}

std::expected<void, std::error_code> write_into(const std::filesystem::path& dir,
                                                const std::string& name,
                                                std::span<const std::byte> data) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error)
        return std::unexpected(error);
    return write_whole_file(dir / name, data);
}

} // namespace

const std::error_category& desktop_entry_category() {
    static const DesktopEntryCategory category;
    return category;
}

std::error_code make_error_code(DesktopEntryError e) {
    return {static_cast<int>(e), desktop_entry_category()};
}

std::expected<std::string, std::error_code> desktop_exec_value(std::string_view exec_path) {
    if (exec_path.empty() || exec_path.front() != '/')
        return std::unexpected(DesktopEntryError::exec_path_not_absolute);
    if (has_control_character(exec_path))
        return std::unexpected(DesktopEntryError::exec_path_has_control_character);
    // Two layers: inside a quoted argument `"`, `` ` ``, `$` and `\` take a backslash; the
    // key's value is then a string, whose own escaping doubles every backslash, and a `%`
    // that is not a field code is written twice.
    std::string quoted = "\"";
    for (const char c : exec_path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    value.reserve(quoted.size() + 8);
    for (const char c : quoted) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '%')
            value += "%%";
        else
            value += c;
    }
    return value;
}

std::string desktop_entry_text(std::string_view exec_value) {
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=Pomeli\n";
    text += "Comment=Matrix chat client\n";
    text += "Exec=";
    text += exec_value;
    text += "\nIcon=";
    text += application_id;
    text += "\nTerminal=false\n";
    text += "Categories=Network;InstantMessaging;\n";
    text += "StartupWMClass=";
    text += application_id;
    text += '\n';
    return text;
}

std::expected<void, std::error_code>
install_desktop_entry(const std::filesystem::path& home, std::string_view exec_path, AppIcon icon) {
    auto exec = desktop_exec_value(exec_path);
    if (!exec)
        return std::unexpected(exec.error());
    const std::string entry = desktop_entry_text(*exec);
    const std::string id(application_id);
    // Always the `.local/share` of the home directory: launchers look there whatever
    // XDG_DATA_HOME said when the entry was installed.
    const auto share = home / ".local" / "share";

    auto written = write_into(share / "applications", id + ".desktop",
                              std::as_bytes(std::span(entry.data(), entry.size())));
    if (!written)
        return written;
    written = write_into(share / "icons" / "hicolor" / "256x256" / "apps", id + ".png",
                         app_icon_png(icon, AppIconSize::px256));
    if (!written)
        return written;
    return write_into(share / "icons" / "hicolor" / "512x512" / "apps", id + ".png",
                      app_icon_png(icon, AppIconSize::px512));
}

} // namespace pomeli
