// The body of main for the widget and screenshot tests: a QApplication in the window's font.
#pragma once

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QApplication>

#include <gtest/gtest.h>

namespace pomeli::testwidgets {

// Widgets need their application for the whole run, so main hands over to this.
inline int run_widget_tests(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setFont(ui_font(text_size_px));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace pomeli::testwidgets
