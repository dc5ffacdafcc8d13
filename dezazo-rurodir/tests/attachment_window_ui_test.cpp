// The window over a real session against the fixture homeserver: a file read into the composer
// and a pasted image each go out with the composer's send, reach the server as an upload under
// their names, and the room holds one message that links to it.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/composer/attachments.hpp"
#include "dezazo-rurodir/tests/support/signed_in_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <QBuffer>
#include <QImage>
#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace pomeli {
namespace {

using composer_view::ComposerView;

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
        composer = std::make_shared<ComposerView>(
            composer_view::create_composer_view(RoomKey{room, account}));
        composer->online = true;
    }

    // The window's way back to its composer, which it holds for as long as it lives.
    ComposerUpdate update() {
        return [weak = std::weak_ptr<ComposerView>(composer)](
                   const std::function<void(ComposerView&)>& change) {
            if (auto target = weak.lock())
                change(*target);
        };
    }

    bool send(MainWindow& window) {
        return window.send_draft(composer->buffer, composer->attachment, composer->mentions);
    }

    // The message of the room whose body or file name is `name`, once its upload is there.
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
    std::shared_ptr<ComposerView> composer;
};

TEST_F(AttachmentWindow, AnAttachedFileAndAPastedImageReachTheServerAsUploads) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.shell().timeline_room.has_value(); }, wait_ms));

    const auto file = h.temp / "relazione.txt";
    std::ofstream(file, std::ios::binary) << "contenuto della relazione";
    attach_file(*composer, {file}, update());
    ASSERT_TRUE(QTest::qWaitFor([&] { return composer->attachment.has_value(); }, wait_ms));
    ASSERT_TRUE(send(window)) << "an attachment alone is something to send";
    EXPECT_FALSE(composer->attachment) << "the outbox took it";

    const auto sent_file = wait_held("relazione.txt");
    ASSERT_TRUE(sent_file);
    EXPECT_EQ(sent_file->media.bytes, "contenuto della relazione");
    EXPECT_EQ(sent_file->media.filename, "relazione.txt");
    EXPECT_EQ(sent_file->content.value("msgtype", ""), "m.file");

    QMimeData clipboard;
    clipboard.setText("non questo");
    clipboard.setData("image/png", png_of(3, 2));
    const auto pasted = first_clipboard_image(clipboard);
    ASSERT_TRUE(pasted);
    attach_image_data(*composer, *pasted);
    composer->buffer.text = "guarda";
    ASSERT_TRUE(send(window));

    const auto sent_image = wait_held("immagine.png");
    ASSERT_TRUE(sent_image);
    EXPECT_EQ(sent_image->media.bytes, png_of(3, 2).toStdString());
    EXPECT_EQ(sent_image->media.content_type, "image/png");
    EXPECT_EQ(sent_image->content.value("msgtype", ""), "m.image");
    EXPECT_EQ(sent_image->content.value("body", ""), "guarda") << "the draft is its caption";
    EXPECT_EQ(sent_image->content["info"].value("w", 0), 3);
    EXPECT_EQ(sent_image->content["info"].value("h", 0), 2);
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
