// The window over a real session against the fixture homeserver: a file dropped on the chat
// column and an image pasted into the composer each go out with Enter, reach the server as an
// upload under their names, and the room holds one message that links to it; a dropped file is
// held to the server's own upload limit; a read still running when the window closes is dropped.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/composer/attachments.hpp"
#include "dezazo-rurodir/tests/support/signed_in_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <QBuffer>
#include <QClipboard>
#include <QDropEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QTest>
#include <QThreadPool>
#include <QUrl>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli {
namespace {

constexpr AccountId account = 7;
constexpr int wait_ms = 30'000;

QByteArray png_of(int width, int height) {
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(Qt::green);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Drops the files on the chat column as a file manager does, in this order.
void drop_files(MainWindow& window, const std::vector<std::filesystem::path>& paths) {
    QMimeData data;
    QList<QUrl> urls;
    for (const auto& path : paths)
        urls << QUrl::fromLocalFile(QString::fromStdString(path.string()));
    data.setUrls(urls);
    ChatColumn& column = window.chat_column();
    const QPointF centre = QRectF(column.rect()).center();
    QDragEnterEvent enter(centre.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(&column, &enter);
    QDropEvent drop(centre, Qt::CopyAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(&column, &drop);
}

// What the server holds of one sent attachment: its message and the uploaded file it links to.
struct HeldAttachment {
    nlohmann::json content;
    testing::StoredMedia media;
};

class AttachmentWindow : public testwidgets::SignedInWindow {
  protected:
    AttachmentWindow() : SignedInWindow(account) {
        sign_in();
        h.server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, h.user_id);
            room = anna.named_room("Gita", {anna.other_user("bruno", "Bruno")}, 3);
        });
    }

    // Opens the window on the room, its composer holding the keyboard.
    void open(MainWindow& window) {
        window.resize(1120, 760);
        window.show();
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return window.shell().timeline_room.has_value(); }, wait_ms));
        window.render();
    }

    QWidget& editor(MainWindow& window) {
        auto* found = window.findChild<QWidget*>("composer-editor");
        EXPECT_NE(found, nullptr);
        return *found;
    }

    void press_enter(MainWindow& window) {
        QWidget& target = editor(window);
        target.setFocus();
        QTest::keyClick(&target, Qt::Key_Return);
    }

    // The message of the room whose file name (or body) is `name`, once its upload is there.
    std::optional<HeldAttachment> held(const std::string& name) {
        std::optional<HeldAttachment> found;
        h.server.with_state([&](testing::HomeserverState& state) {
            for (const auto& stored : state.data.rooms.at(room).events) {
                const auto& content = stored.event.value("content", nlohmann::json::object());
                if (content.value("filename", content.value("body", "")) != name)
                    continue;
                const std::string url = content.value("url", "");
                const auto slash = url.rfind('/');
                if (slash == std::string::npos)
                    continue;
                const auto media = state.media.files.find(url.substr(slash + 1));
                if (media != state.media.files.end())
                    found = HeldAttachment{content, media->second};
            }
        });
        return found;
    }

    std::optional<HeldAttachment> wait_held(const std::string& name) {
        std::optional<HeldAttachment> found;
        (void)QTest::qWaitFor(
            [&] {
                found = held(name);
                return found.has_value();
            },
            wait_ms);
        return found;
    }

    std::string room;
};

TEST_F(AttachmentWindow, ADroppedFileAndAPastedImageReachTheServerAsUploads) {
    MainWindow window(launch());
    ASSERT_NO_FATAL_FAILURE(open(window));
    auto& composer = window.shell().composer;

    const auto file = h.temp / "relazione.txt";
    write_file(file, "contenuto della relazione");
    write_file(h.temp / "seconda.txt", "non questa");
    drop_files(window, {file, h.temp / "seconda.txt"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return composer.attachment.has_value(); }, wait_ms));
    EXPECT_EQ(composer.attachment->name, "relazione.txt") << "the first dropped file only";
    press_enter(window);
    EXPECT_FALSE(composer.attachment) << "an attachment alone is something to send";

    const auto sent_file = wait_held("relazione.txt");
    ASSERT_TRUE(sent_file);
    EXPECT_EQ(sent_file->media.bytes, "contenuto della relazione");
    EXPECT_EQ(sent_file->media.filename, "relazione.txt");
    EXPECT_EQ(sent_file->content.value("msgtype", ""), "m.file");
    // From here the server's answers to sends come late, as on a busy machine: the window
    // closes while the image's answer is still on its way, and nothing is lost by that.
    h.server.add_fault({.fault = testing::fault::AnswerLate{std::chrono::milliseconds(1500)},
                        .method = "PUT",
                        .times = std::nullopt});

    auto* clipboard = new QMimeData;
    clipboard->setText("non questo");
    clipboard->setData("image/png", png_of(3, 2));
    QGuiApplication::clipboard()->setMimeData(clipboard);
    // The caption as the input method hands it over; the window draws it before the next key.
    composer_view::replace_text_in_range(composer, std::nullopt, "guarda");
    window.render();
    QWidget& target = editor(window);
    target.setFocus();
    QTest::keyClick(&target, Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(composer.attachment);
    EXPECT_EQ(composer.attachment->name, "immagine.png");
    EXPECT_EQ(composer.buffer.text, "guarda") << "the image, not the clipboard's text";
    window.render();
    press_enter(window);

    const auto sent_image = wait_held("immagine.png");
    ASSERT_TRUE(sent_image);
    EXPECT_EQ(sent_image->media.bytes, png_of(3, 2).toStdString());
    EXPECT_EQ(sent_image->media.content_type, "image/png");
    EXPECT_EQ(sent_image->content.value("msgtype", ""), "m.image");
    EXPECT_EQ(sent_image->content.value("body", ""), "guarda") << "the draft is its caption";
    EXPECT_EQ(sent_image->content["info"].value("w", 0), 3);
    EXPECT_EQ(sent_image->content["info"].value("h", 0), 2);
}

TEST_F(AttachmentWindow, ADroppedFileIsHeldToTheServersUploadLimit) {
    h.server.with_state([](testing::HomeserverState& state) { state.data.upload_size = 10; });
    MainWindow window(launch());
    ASSERT_NO_FATAL_FAILURE(open(window));
    auto& composer = window.shell().composer;
    ASSERT_TRUE(QTest::qWaitFor([&] { return composer.upload_limit == 10u; }, wait_ms));

    write_file(h.temp / "dieci.txt", "0123456789");
    drop_files(window, {h.temp / "dieci.txt"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return composer.attachment.has_value(); }, wait_ms));

    write_file(h.temp / "undici.txt", "0123456789A");
    drop_files(window, {h.temp / "undici.txt"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return composer.notice.has_value(); }, wait_ms));
    EXPECT_EQ(composer.notice, composer_view::notice_not_attachable);
    EXPECT_EQ(composer.attachment->name, "dieci.txt") << "the pending attachment stays";
}

TEST_F(AttachmentWindow, AReadStillRunningWhenTheWindowClosesIsDropped) {
    auto window = std::make_unique<MainWindow>(launch());
    ASSERT_NO_FATAL_FAILURE(open(*window));
    const auto large = h.temp / "grande.bin";
    write_file(large, "");
    std::filesystem::resize_file(large, 50 * 1024 * 1024);
    drop_files(*window, {large});
    window.reset();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    SUCCEED() << "the result found no window and changed nothing";
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
