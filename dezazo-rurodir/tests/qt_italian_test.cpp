// Qt's own dialogs speak Italian once the program installed Qt's translation.
#include "dezazo-rurodir/src/app/qt_italian.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

TEST(QtItalian, TheFileChooserAndTheDialogButtonsReadItalian) {
    // QCoreApplication keeps a reference to argc and reads argv during its life, so both are
    // locals declared before it and outlive it.
    int argc = 1;
    char name[] = "qt_italian_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    ASSERT_TRUE(install_qt_italian(app));
    struct Case {
        const char* context;
        const char* english;
        const char* italian;
    };
    const Case cases[] = {
        {"QPlatformTheme", "Cancel", "Annulla"},
        {"QFileDialog", "&Open", "&Apri"},
        {"QFileDialog", "File &name:", "&Nome del file:"},
    };
    // translate hands back its English source text when no installed translator has the pair of
    // context and text, so a missing entry shows here as English.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.english);
        EXPECT_EQ(QCoreApplication::translate(c.context, c.english).toStdString(), c.italian);
    }
}

} // namespace
} // namespace pomeli
