// A picture of the composer under a real X server after a file was read into it and a pasted
// image was refused: the file's name with the notice beside it.
#include "dezazo-rurodir/src/composer/attachments.hpp"
#include "dezazo-rurodir/src/composer/composer_widget.hpp"
#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "testing/temp_dir.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

namespace pomeli::composer_view {
namespace {

TEST(AttachmentScreenshot, AReadFileWithTheNoticeOfARefusedPaste) {
    pomeli::testing::TempDir dir;
    std::ofstream(dir / "relazione-trimestrale.pdf", std::ios::binary) << "%PDF-1.7";
    ComposerView view =
        create_composer_view(domain::RoomKey{"!stanza:example.org", 1}, default_palette(), true);
    // Declared after the view, so it is destroyed first and takes its child composer with it while
    // the view that widget points to still exists.
    QWidget owner;
    auto* widget = new ComposerWidget(&owner);
    // Pins the composer to the owner's bottom edge at full width: in an owner 200 high, a composer
    // 60 high starts at y 140.
    const auto place = [&] {
        const int h = widget->height_for(owner.width());
        widget->setGeometry(0, owner.height() - h, owner.width(), h);
    };
    widget->set_listeners(ComposerWidgetListeners{.send = nullptr, .height_changed = place});
    widget->set_view(&view);
    owner.setAutoFillBackground(true);
    owner.resize(720, 200);
    owner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
    place();
    widget->render();

    widget->attach_paths({QString::fromStdString((dir / "relazione-trimestrale.pdf").string())});
    // The attachment may arrive after attach_paths returns, so events are processed until the view
    // holds it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.attachment.has_value(); }));
    // An image without bytes is refused. It goes straight to the view, bypassing the widget, hence
    // the render call before the picture.
    attach_image_data(view, PastedImage{PastedImageFormat::png, {}});
    ASSERT_EQ(view.notice, notice_not_attachable);
    widget->render();
    QApplication::processEvents();
    // The remove button still showing means the refusal left the earlier file attached.
    EXPECT_TRUE(widget->findChild<QWidget*>("composer-attachment-remove")->isVisible());
    testshots::save_picture(owner.grab(), "composer-attachment-refused.png");
}

} // namespace
} // namespace pomeli::composer_view

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
