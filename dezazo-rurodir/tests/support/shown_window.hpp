// The main window of a window test: shown, active and at its width on the test platform, with
// the steps those tests share (settling the window, finding a widget by its element id, keys to
// the focused widget, clicks).
#pragma once

#include "dezazo-rurodir/src/app/main_window.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli::testwidgets {

struct ShownWindow {
    explicit ShownWindow(Shell shell, int width = 1120) : window(std::move(shell)) {
        window.resize(width, 760);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.width() == width; }, 5000));
        settle();
    }

    // The events waiting, a render, and the events the render queued (focus moves, repaints).
    void settle() {
        QApplication::processEvents();
        window.render();
        QApplication::processEvents();
    }
    QWidget* find(const QString& id) { return window.findChild<QWidget*>(id); }
    bool shown(const QString& id) {
        const QWidget* widget = find(id);
        return widget && widget->isVisible();
    }
    void focus(const QString& id) {
        QWidget* target = find(id);
        ASSERT_NE(target, nullptr) << id.toStdString();
        target->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(target->hasFocus()) << id.toStdString();
    }
    // A key to the focused widget, or to the window when nothing holds the keyboard.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget();
        QTest::keyClick(target ? target : &window, key, modifiers);
        settle();
    }
    void click(QWidget* target) {
        ASSERT_NE(target, nullptr);
        ASSERT_TRUE(target->isVisible()) << target->objectName().toStdString();
        QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
        settle();
    }
    void click(const QString& id) {
        QWidget* target = find(id);
        ASSERT_NE(target, nullptr) << id.toStdString();
        click(target);
    }
    QString focused() {
        const QWidget* widget = QApplication::focusWidget();
        return widget ? widget->objectName() : QString();
    }
    Shell& shell() { return window.shell(); }
    NavigationState& nav() { return window.navigation(); }

    MainWindow window;
};

} // namespace pomeli::testwidgets
