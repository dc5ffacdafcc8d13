// Asking `gsettings` for the desktop's accent and colour scheme without waiting for it.
#include "dezazo-rurodir/src/settings/desktop_query.hpp"

#include "matrix-client/src/core/characters.hpp"

#include <QProcess>
#include <QTimer>

namespace pomeli {
namespace {

constexpr const char* gsettings_program = "gsettings";
constexpr const char* interface_schema = "org.gnome.desktop.interface";

std::string_view trimmed_name(std::string_view text) {
    while (!text.empty() && mx::is_ascii_white_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && mx::is_ascii_white_space(text.back()))
        text.remove_suffix(1);
    while (!text.empty() && text.front() == '\'')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '\'')
        text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<AccentColor> accent_of_gsettings_output(std::string_view output) {
    return parse_accent(trimmed_name(output));
}

std::optional<bool> dark_of_gsettings_output(std::string_view output) {
    const std::string_view name = trimmed_name(output);
    if (name == "prefer-dark")
        return true;
    if (name == "prefer-light" || name == "default")
        return false;
    return std::nullopt;
}

DesktopQuery::DesktopQuery(std::string_view key, Listener listener, std::chrono::milliseconds limit,
                           QObject* parent)
    : QObject(parent), listener_(std::move(listener)), process_(new QProcess(this)),
      deadline_(new QTimer(this)) {
    process_->setProgram(QString::fromLatin1(gsettings_program));
    process_->setArguments({QStringLiteral("get"), QString::fromLatin1(interface_schema),
                            QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()))});
    process_->setStandardInputFile(QProcess::nullDevice());
    // Its error text is not ours to show; only the exit status and the output count.
    process_->setStandardErrorFile(QProcess::nullDevice());
    connect(process_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit || code != 0) {
            finish(std::nullopt);
            return;
        }
        const QByteArray out = process_->readAllStandardOutput();
        finish(QString::fromUtf8(out).toStdString());
    });
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // A crash or a kill also ends in `finished`, which answers; only a child that never ran
        // answers here.
        if (error == QProcess::FailedToStart)
            finish(std::nullopt);
    });
    deadline_->setSingleShot(true);
    connect(deadline_, &QTimer::timeout, this, [this] {
        // Killed, not waited for: the `finished` that follows reaps it and answers nothing.
        process_->kill();
    });
    deadline_->start(limit);
    process_->start();
}

DesktopQuery::~DesktopQuery() {
    done_ = true;
    if (process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(1000);
    }
}

bool DesktopQuery::running() const {
    return !done_;
}

void DesktopQuery::finish(std::optional<std::string> output) {
    if (done_)
        return;
    done_ = true;
    deadline_->stop();
    auto listener = std::move(listener_);
    listener(std::move(output));
}

} // namespace pomeli
