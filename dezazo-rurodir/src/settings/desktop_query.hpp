// What the desktop says about its appearance: its accent colour and whether it prefers a dark
// appearance, asked of `gsettings`. The answer comes later on the UI thread, so a `gsettings`
// that hangs (a dead session bus, a stuck settings daemon) never stalls the window.
#pragma once

#include "dezazo-rurodir/src/settings/settings_file.hpp"

#include <QObject>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QProcess;
class QTimer;

namespace pomeli {

// The accent a `gsettings get … accent-color` output names: white space and single quotes
// around the name are dropped; nothing for a name the settings do not know.
std::optional<AccentColor> accent_of_gsettings_output(std::string_view output);

// Whether a `gsettings get … color-scheme` output asks for a dark appearance; nothing for an
// output that says neither.
std::optional<bool> dark_of_gsettings_output(std::string_view output);

inline constexpr std::chrono::milliseconds desktop_query_limit{3000};

// One `gsettings get org.gnome.desktop.interface <key>` run: started with an argument vector
// (never through a shell), killed when it outlives its time limit, and always reaped. The
// listener gets its standard output when it ended with status 0, nothing otherwise; it is never
// called after the query is destroyed. A listener that is done with the query drops it with
// `deleteLater`, never at once: it runs inside the child's own signal.
class DesktopQuery : public QObject {
    Q_OBJECT
  public:
    using Listener = std::function<void(std::optional<std::string>)>;

    DesktopQuery(std::string_view key, Listener listener,
                 std::chrono::milliseconds limit = desktop_query_limit, QObject* parent = nullptr);
    ~DesktopQuery() override;

    bool running() const;

  private:
    void finish(std::optional<std::string> output);

    Listener listener_;
    QProcess* process_;
    QTimer* deadline_;
    bool done_ = false;
};

} // namespace pomeli
