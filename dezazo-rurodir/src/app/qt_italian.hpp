// Qt's own texts (the file chooser's labels and buttons, the standard dialog buttons) in Italian,
// like everything the window draws itself.
#pragma once

class QCoreApplication;

namespace pomeli {

// Installs the Italian translation Qt ships for its own texts; false when it is not installed,
// and Qt's texts then stay in English.
bool install_qt_italian(QCoreApplication& app);

} // namespace pomeli
