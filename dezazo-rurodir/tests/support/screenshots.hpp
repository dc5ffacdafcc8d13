// Saving windows' pictures for the screenshot tests, into POMELI_SCREENSHOT_DIR.
#pragma once

#include <QDir>
#include <QPixmap>
#include <QString>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace pomeli::testshots {

inline QString screenshot_dir() {
    const char* dir = std::getenv("POMELI_SCREENSHOT_DIR");
    return dir ? QString::fromLocal8Bit(dir) : QDir::currentPath() + "/screenshots";
}

inline void save_picture(const QPixmap& picture, const QString& name) {
    QDir().mkpath(screenshot_dir());
    ASSERT_TRUE(picture.save(screenshot_dir() + "/" + name, "PNG"));
}

// Resizes the window, lets `settle` bring its drawing up to date, and saves its picture.
inline void shoot(QWidget& window, int width, int height, const QString& name,
                  const std::function<void()>& settle) {
    window.resize(width, height);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.width() == width; }, 5000));
    settle();
    const QPixmap picture = window.grab();
    ASSERT_EQ(picture.width(), width);
    save_picture(picture, name);
}

} // namespace pomeli::testshots
