// What the benchmarks of windows and views share: the body of main, with a QApplication in the
// window's font on the offscreen platform unless another is asked for, and the resident memory.
#pragma once

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QApplication>
#include <QtGlobal>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>

namespace pomeli::benchwidgets {

// Widgets need their application for the whole run, so main hands over to this.
inline int run_widget_benchmarks(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setFont(ui_font(text_size_px));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

inline double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

} // namespace pomeli::benchwidgets
