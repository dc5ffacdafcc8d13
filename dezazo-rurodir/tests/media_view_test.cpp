// The chat column's media requests over a real media channel: previews newest first and one at
// a time, the viewer's requests and their stale answers, local failures of a closed channel,
// the pictures answers become, and videos handed to an opener that records its arguments.
#include "dezazo-rurodir/src/timeline/media_view.hpp"

#include "dezazo-rurodir/src/app/shell_media.hpp"

#include "dezazo-rurodir/tests/support/timeline_rows.hpp"
#include "testing/temp_dir.hpp"

#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace pomeli {
namespace {

namespace req = engine::media_request;
namespace res = engine::media_result;
using namespace std::chrono_literals;

// The placeholder text is what sets this row apart from a plain text row; no media details are
// filled in.
engine::HistoryRow image_row(const std::string& id, std::uint64_t time) {
    return testrows::item(id, time, std::string(image_placeholder_text));
}

// A row with media details and a file name for its text. The tests below get a Thumbnail request
// for it, where an image_row gets an Image request.
engine::HistoryRow video_row(const std::string& id, std::uint64_t time) {
    auto row = testrows::item(id, time, "clip.mp4");
    row.media = engine::MediaDetails{5000, 1024, std::nullopt};
    return row;
}

// The byte count is given apart from the size so that the two can disagree. A whole picture takes
// four bytes a pixel: 4 x 3 needs 48.
engine::DecodedPicture pixels(std::uint32_t w, std::uint32_t h, std::size_t bytes) {
    return engine::DecodedPicture{w, h, std::vector<std::uint8_t>(bytes, 0x7f)};
}

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
  public:
    // A null value unsets the variable, while an empty string sets it to empty. The name is kept
    // as a pointer and must outlive the object.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string because the pointer from getenv may not stay valid
        // once setenv changes the variable.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // A variable that was unset before is unset again, not left behind as an empty one.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Joins a shell to a real request channel and keeps the worker's receiving end, so a test can read
// what was asked. The sending end for results goes away with the constructor; tests hand their
// answers to pass() directly.
class MediaRequests : public ::testing::Test {
  public:
    MediaRequests() {
        ShellLaunch launch;
        launch.has_account = true;
        launch.account_id = testrows::room.account_id;
        shell = std::make_unique<Shell>(new_shell(launch, {}));
        auto [tx, rx] = engine::make_channel<engine::MediaRequest>(2);
        auto [result_tx, result_rx] = engine::make_channel<engine::MediaResult>(2);
        shell->active.link.media.emplace(engine::MediaPair{std::move(tx), std::move(result_rx)});
        requests.emplace(std::move(rx));
        open_room(
            {image_row("$old", 1000), testrows::item("$text", 2000), image_row("$new", 3000)});
    }

    void open_room(std::vector<engine::HistoryRow> rows) {
        // The reset comes with the change of room and cancels the tickets of the room being left,
        // so a late answer cannot reach the new timeline.
        reset_media_requests(shell->media);
        shell->timeline =
            std::make_shared<TimelineState>(new_timeline_state(testrows::empty_history(), true));
        shell->timeline_room = testrows::room;
        timeline_apply_page(*shell->timeline, rows);
    }
    TimelineState& timeline() { return *shell->timeline; }

    // One pass of the media steps as the pump runs them.
    bool pass(std::vector<engine::MediaResult> results = {}) {
        // Answers are applied first, because an answer frees its slot and the view step can then
        // ask for the next preview in the same pass. The flush comes last so that it sends what
        // the steps before it prepared. Since |= does not short-circuit, each step runs even when
        // an earlier one has already changed something.
        bool changed = false;
        for (auto& result : results)
            if (apply_media_download(shell->media, std::move(result)))
                changed |= open_video_externally(*shell);
        changed |= update_media_view(*shell);
        changed |= save_attachment(*shell);
        changed |= flush_media_request(*shell);
        return changed;
    }
    // Drains the channel without waiting. A request is returned only once, so a test that wants to
    // answer it must keep the result.
    std::vector<engine::MediaRequest> sent() {
        std::vector<engine::MediaRequest> out;
        while (auto request = requests->try_recv())
            out.push_back(std::move(*request));
        return out;
    }
    // The request must carry a ticket, as the result is dereferenced unchecked.
    static const engine::RequestTicket& ticket_of(const engine::MediaRequest& request) {
        return *engine::media_ticket(request);
    }
    static std::string event_of(const engine::MediaRequest& request) {
        return std::visit(
            [](const auto& r) -> std::string {
                // Request kinds without an event_id give an empty string, so the visitor compiles
                // for each of them.
                if constexpr (requires { r.event_id; })
                    return r.event_id;
                else
                    return {};
            },
            request);
    }
    // Ticket and event are copied from the request, so the answer matches it as long as that
    // request is still the current one of its slot.
    static engine::MediaResult picture_answer(const engine::MediaRequest& request,
                                              engine::DecodedPicture picture) {
        return res::MediaData{ticket_of(request), event_of(request),
                              engine::FetchedMedia{{}, std::move(picture)}};
    }
    static engine::MediaResult failure_answer(const engine::MediaRequest& request,
                                              engine::MediaFailure failure) {
        return res::MediaData{ticket_of(request), event_of(request), std::unexpected(failure)};
    }
    // A missing entry is reported as a failure, and loading is returned so that the end iterator
    // is not dereferenced.
    MediaState::Kind preview_kind(const std::string& id) {
        const auto found = timeline().media_states.find(id);
        EXPECT_NE(found, timeline().media_states.end()) << id;
        return found == timeline().media_states.end() ? MediaState::Kind::loading
                                                      : found->second.kind;
    }

    std::unique_ptr<Shell> shell;
    // Optional so that a test can drop the receiver with reset(), which closes the channel from
    // the worker's side.
    std::optional<engine::ChannelReceiver<engine::MediaRequest>> requests;
};

// "$new" at 3000 is asked for before "$old" at 1000, and the text row between them is passed over.
// The second request goes out in the very pass that takes the first answer.
TEST_F(MediaRequests, PreviewsGoNewestFirstAndOneAtATime) {
    EXPECT_TRUE(pass());
    auto first = sent();
    ASSERT_EQ(first.size(), 1u);
    const auto* image = std::get_if<req::Image>(&first[0]);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->event_id, "$new");
    EXPECT_EQ(image->size, engine::ImageSize::preview);
    EXPECT_EQ(preview_kind("$new"), MediaState::Kind::loading);
    // Nothing more while the answer is awaited.
    EXPECT_FALSE(pass());
    EXPECT_TRUE(sent().empty());

    // 48 bytes fit 4 x 3 pixels of four bytes each, so the picture is accepted.
    EXPECT_TRUE(pass({picture_answer(first[0], pixels(4, 3, 48))}));
    EXPECT_EQ(preview_kind("$new"), MediaState::Kind::ready);
    EXPECT_EQ(timeline().media_states["$new"].picture->width(), 4);
    auto second = sent();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(event_of(second[0]), "$old");

    // A failed preview is shown and not asked again on this visit.
    EXPECT_TRUE(pass({failure_answer(second[0], engine::MediaFailure::too_large)}));
    EXPECT_EQ(preview_kind("$old"), MediaState::Kind::failed);
    // The code is the number of the failure: too_large is 2.
    EXPECT_EQ(timeline().media_states["$old"].code, 2);
    EXPECT_FALSE(pass());
    EXPECT_TRUE(sent().empty());
}

TEST_F(MediaRequests, VideoRowsAskForThumbnailsAndLocalRowsGetNoPreview) {
    open_room({video_row("$clip", 1000), image_row("$pic", 2000)});
    // Adds a row of our own with the same placeholder text as an image row. Having come from no
    // server event, it must not lead to a request.
    timeline_append_local(timeline(), image_placeholder_text);
    pass();
    auto first = sent();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(event_of(first[0]), "$pic");
    // A failed answer frees the slot just as a picture does, so the older "$clip" is next.
    pass({failure_answer(first[0], engine::MediaFailure::other)});
    auto second = sent();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<req::Thumbnail>(second[0]));
    EXPECT_EQ(event_of(second[0]), "$clip");
    pass({failure_answer(second[0], engine::MediaFailure::other)});
    // Only the two server rows were asked for.
    EXPECT_FALSE(pass());
    EXPECT_TRUE(sent().empty());
}

TEST_F(MediaRequests, ARoomSwitchDropsTheLatePreviewAndAsksTheNewRoomsNewestFirst) {
    pass();
    auto first = sent();
    ASSERT_EQ(first.size(), 1u);
    open_room({image_row("$a", 1000), image_row("$b", 2000)});
    // The ticket is cancelled by open_room itself, before the next pass runs.
    EXPECT_TRUE(ticket_of(first[0]).cancelled());
    // This one pass does two things: it drops the old room's answer without adding an entry for
    // "$new", and it asks for "$b", the newer row of the new room.
    pass({picture_answer(first[0], pixels(1, 1, 4))});
    EXPECT_FALSE(timeline().media_states.contains("$new"));
    auto next = sent();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(event_of(next[0]), "$b");
}

// The second click starts a new request in the viewer's slot, which cancels the first one. An
// answer to the first must then leave the viewer empty instead of showing the wrong picture.
TEST_F(MediaRequests, OnlyTheLastOfTwoQuickViewerClicksIsShown) {
    timeline().viewer_event = "$old";
    timeline().open_image_ask = "$old";
    pass();
    auto asked = sent();
    timeline().viewer_event = "$new";
    timeline().open_image_ask = "$new";
    pass();
    for (auto& request : sent())
        asked.push_back(std::move(request));
    // The viewer's requests and the previews share one channel. The size tells them apart: full
    // for the viewer, preview for the rows.
    std::vector<engine::MediaRequest> viewer;
    for (auto& request : asked)
        if (const auto* image = std::get_if<req::Image>(&request);
            image && image->size == engine::ImageSize::full)
            viewer.push_back(std::move(request));
    ASSERT_EQ(viewer.size(), 2u);
    EXPECT_TRUE(ticket_of(viewer[0]).cancelled());
    EXPECT_FALSE(ticket_of(viewer[1]).cancelled());

    // The pixels are whole, so only the outdated ticket can keep this answer from being shown.
    pass({picture_answer(viewer[0], pixels(2, 2, 16))});
    EXPECT_FALSE(timeline().viewer_state);
    pass({picture_answer(viewer[1], pixels(3, 3, 36))});
    ASSERT_TRUE(timeline().viewer_state);
    EXPECT_EQ(timeline().viewer_state->first, "$new");
    EXPECT_EQ(timeline().viewer_state->second.kind, MediaState::Kind::ready);
}

TEST_F(MediaRequests, DecodedPixelsShorterThanTheirSizeFailWith255) {
    struct Case {
        const char* name;
        engine::DecodedPicture picture;
        MediaState::Kind kind;
    };
    // A 2 x 2 picture needs 2 * 2 * 4 = 16 bytes, so 16 are accepted and 15 are not. The last size
    // needs about 2^66 bytes, which does not fit in 64 bits, so a product that wraps must not be
    // taken for a size the data can meet.
    const Case cases[] = {
        {"whole", pixels(2, 2, 16), MediaState::Kind::ready},
        {"one byte short", pixels(2, 2, 15), MediaState::Kind::failed},
        {"overflowing size", pixels(0xffffffffu, 0xffffffffu, 16), MediaState::Kind::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MediaState state = media_state_of(c.picture);
        EXPECT_EQ(state.kind, c.kind);
        if (state.kind == MediaState::Kind::failed) {
            EXPECT_EQ(state.code, 255);
        }
    }
}

TEST_F(MediaRequests, AClosedChannelFailsTheViewerAndThePreviewWithSeven) {
    requests.reset(); // the worker's end is gone
    timeline().viewer_event = "$old";
    timeline().open_image_ask = "$old";
    // The viewer and the previews have slots of their own, so a single pass records a failure for
    // each of them.
    EXPECT_TRUE(pass());
    ASSERT_TRUE(timeline().viewer_state);
    EXPECT_EQ(timeline().viewer_state->second.kind, MediaState::Kind::failed);
    EXPECT_EQ(timeline().viewer_state->second.code, 7);
    EXPECT_EQ(preview_kind("$new"), MediaState::Kind::failed);
    EXPECT_EQ(timeline().media_states["$new"].code, 7);
}

TEST_F(MediaRequests, ClosingTheViewerCancelsItsWork) {
    timeline().viewer_event = "$new";
    timeline().open_image_ask = "$new";
    pass();
    auto asked = sent();
    timeline().viewer_event.reset();
    // Clearing viewer_event cancels nothing by itself. The pass notices that the viewer has closed
    // and cancels the request's ticket.
    EXPECT_TRUE(pass());
    // Both media rows in this room are images, so each request is an Image and std::get does not
    // throw.
    for (const auto& request : asked)
        if (std::get<req::Image>(request).size == engine::ImageSize::full) {
            EXPECT_TRUE(ticket_of(request).cancelled());
        }
}

// Saving an attachment: the prompt is a stand-in that remembers its call and answers when told.
class AttachmentSave : public MediaRequests {
  public:
    // Three rows, one with an ordinary size and two at the edge of the limit: "$edge" is exactly
    // at it and "$big" one byte over.
    AttachmentSave() {
        auto file = testrows::item("$file", 1000, "relazione.pdf");
        file.attachment_name = "relazione.pdf";
        file.attachment_size = 5000;
        auto big = testrows::item("$big", 2000, "film.mkv");
        big.attachment_name = "film.mkv";
        big.attachment_size = attachment_save_limit + 1;
        auto edge = testrows::item("$edge", 3000, "limite.bin");
        edge.attachment_name = "limite.bin";
        edge.attachment_size = attachment_save_limit;
        open_room({file, big, edge});
        // Stores the callback instead of answering, so a test can change things while the prompt
        // is open.
        shell->save_dialog = [this](const std::filesystem::path& start, const std::string& name,
                                    std::function<void(SaveDialogAnswer)> done) {
            prompts.push_back({start, name, std::move(done)});
        };
    }
    struct Prompt {
        std::filesystem::path start;
        std::string name;
        std::function<void(SaveDialogAnswer)> done;
    };
    // Does what a click on the row's save button does, with the file name taken from the row. The
    // row must exist; the assert ends only this helper, not the test calling it.
    void click(const std::string& id) {
        const TimelineRow* row = nullptr;
        for (const auto& r : timeline().history.rows)
            if (r.identity.id == id)
                row = &r;
        ASSERT_TRUE(row);
        save_click(timeline(), id, row->attachment_file_name.value_or(""));
    }
    void answer(std::size_t prompt, SaveDialogAnswer reply) {
        prompts.at(prompt).done(std::move(reply));
    }
    // No entry means idle, 255 means a save is in progress, and any other value is the code of a
    // failure.
    std::optional<std::uint8_t> save_state(const std::string& id) {
        const auto found = timeline().save_states.find(id);
        if (found == timeline().save_states.end())
            return std::nullopt;
        return found->second;
    }
    // Takes everything out of the channel and keeps only the saves, so previews waiting there are
    // discarded and a second call finds nothing until something new is sent.
    std::vector<req::BackgroundFetch> saves() {
        std::vector<req::BackgroundFetch> out;
        for (auto& request : sent())
            if (auto* save = std::get_if<req::BackgroundFetch>(&request))
                out.push_back(std::move(*save));
        return out;
    }
    static SaveDialogAnswer chosen(std::filesystem::path path) {
        return {SaveDialogAnswer::Kind::chosen, std::move(path)};
    }

    std::vector<Prompt> prompts;
};

TEST_F(AttachmentSave, AChosenPathIsSavedToAndTheRowGoesBackToIdle) {
    click("$file");
    // The click marks the row busy at once; the prompt opens only in the next pass.
    EXPECT_EQ(save_state("$file"), 255);
    pass();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].name, "relazione.pdf");
    answer(0, chosen("/home/u/Scaricati/relazione.pdf"));
    pass();
    auto asked = saves();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].event_id, "$file");
    EXPECT_EQ(asked[0].destination, "/home/u/Scaricati/relazione.pdf");
    // Handing the request to the worker does not end the save. The row stays busy until the
    // matching BackgroundFetchDone arrives.
    EXPECT_EQ(save_state("$file"), 255);

    EXPECT_TRUE(pass({res::BackgroundFetchDone{asked[0].ticket, "$file", {}}}));
    EXPECT_EQ(save_state("$file"), std::nullopt);
}

TEST_F(AttachmentSave, AFailedSaveKeepsItsCodeAndRetriesOnTheNextClick) {
    struct Case {
        const char* name;
        engine::MediaFailure failure;
    };
    for (const auto& c : {Case{"too large", engine::MediaFailure::too_large},
                          Case{"unavailable", engine::MediaFailure::other}}) {
        SCOPED_TRACE(c.name);
        // Cleared so that in each case prompt 0 is the first click's and prompt 1 the retry's.
        prompts.clear();
        click("$file");
        pass();
        answer(0, chosen("/tmp/x.pdf"));
        pass();
        auto asked = saves();
        ASSERT_EQ(asked.size(), 1u);
        pass({res::BackgroundFetchDone{asked[0].ticket, "$file", std::unexpected(c.failure)}});
        EXPECT_EQ(save_state("$file"), static_cast<std::uint8_t>(c.failure));
        // "Riprova" is the same click: busy again, and the prompt opens again.
        click("$file");
        EXPECT_EQ(save_state("$file"), 255);
        pass();
        EXPECT_EQ(prompts.size(), 2u);
        // Answers the reopened prompt, so no open prompt is left over for the next case.
        answer(1, {SaveDialogAnswer::Kind::dismissed, {}});
    }
}

TEST_F(AttachmentSave, OnlyAttachmentsUpToTheLimitOpenThePrompt) {
    // The limit is inclusive: a file of exactly attachment_save_limit bytes opens the prompt. The
    // file one byte larger opens none and gets code 2, the same as too_large.
    click("$edge");
    pass();
    EXPECT_EQ(prompts.size(), 1u);
    EXPECT_EQ(save_state("$edge"), 255);
    answer(0, {SaveDialogAnswer::Kind::dismissed, {}});
    click("$big");
    EXPECT_TRUE(pass());
    EXPECT_EQ(prompts.size(), 1u);
    EXPECT_EQ(save_state("$big"), 2);
}

TEST_F(AttachmentSave, PromptAnswersThatNoLongerApplyChangeNothingOrClearTheRow) {
    struct Case {
        const char* name;
        // Runs after the prompt has opened and before it is answered, which is when the row or the
        // room can change under it.
        std::function<void(AttachmentSave&)> meanwhile;
        SaveDialogAnswer reply;
        std::optional<std::uint8_t> state_after;
        bool saved;
    };
    const Case cases[] = {
        {"dismissed",
         [](AttachmentSave&) {},
         {SaveDialogAnswer::Kind::dismissed, {}},
         std::nullopt,
         false},
        {"the prompt failed",
         [](AttachmentSave&) {},
         {SaveDialogAnswer::Kind::failed, {}},
         7,
         false},
        {"cancelled by a click on the busy button", [](AttachmentSave& t) { t.click("$file"); },
         chosen("/tmp/a.pdf"), std::nullopt, false},
        {"another room opened",
         [](AttachmentSave& t) {
             // Only the shell's idea of the open room changes here, not the timeline, so the test
             // can still read the row. It stays at 255 because an answer for another room must
             // leave this timeline alone.
             t.shell->timeline_room = domain::RoomKey{"!other:example.org", 7};
         },
         chosen("/tmp/a.pdf"), 255, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No size is set here and the prompt still opens, so an unknown size does not count as too
        // large.
        auto file = testrows::item("$file", 1000, "relazione.pdf");
        file.attachment_name = "relazione.pdf";
        // A new timeline and reset slots for each case, since the last state of one would
        // otherwise carry over into the next.
        open_room({file});
        prompts.clear();
        click("$file");
        pass();
        ASSERT_EQ(prompts.size(), 1u);
        c.meanwhile(*this);
        pass();
        answer(0, c.reply);
        pass();
        EXPECT_EQ(save_state("$file"), c.state_after);
        EXPECT_EQ(saves().empty(), !c.saved);
    }
}

// Saves share one slot. The first has not been answered when the second path is chosen, so no
// second request is sent: "$edge" returns to idle and "$file" stays busy.
TEST_F(AttachmentSave, ASecondSaveWhileOneRunsGoesBackToIdleWithoutAMessage) {
    click("$file");
    pass();
    answer(0, chosen("/tmp/one"));
    pass();
    ASSERT_EQ(saves().size(), 1u);
    click("$edge");
    pass();
    answer(1, chosen("/tmp/two"));
    pass();
    EXPECT_TRUE(saves().empty());
    EXPECT_EQ(save_state("$edge"), std::nullopt);
    EXPECT_EQ(save_state("$file"), 255);
}

TEST_F(AttachmentSave, AClosedChannelFailsTheSaveWithSeven) {
    click("$file");
    pass();
    // The channel closes while the prompt is open, so the failure is met only when the chosen path
    // is sent. It is recorded as 7, like a failed preview or viewer request.
    requests.reset();
    answer(0, chosen("/tmp/x"));
    EXPECT_TRUE(pass());
    EXPECT_EQ(save_state("$file"), 7);
}

TEST(DownloadsDir, IsDownloadsInTheHomeWhenThereElseTheHome) {
    testing::TempDir home;
    // Declared after home and so destroyed before it: HOME has its old value back before the
    // temporary directory object goes.
    ScopedEnv env("HOME", home.path().c_str());
    EXPECT_EQ(downloads_dir(), home.path());
    std::filesystem::create_directory(home.path() / "Downloads");
    EXPECT_EQ(downloads_dir(), home.path() / "Downloads");
}

// Videos go to the program POMELI_VIDEO_OPENER names; this one writes its arguments beside
// itself.
class VideoOpener : public MediaRequests {
  protected:
    VideoOpener() {
        script = dir.path() / "opener";
        // Must be the script's own path with ".args" added, as the script derives the name from
        // $0.
        record = dir.path() / "opener.args";
        // Writes the number of arguments and then each one on its own line. The text goes to a
        // temporary name first and is renamed when complete, so recorded(), which polls for the
        // file, does not read half of it.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.args.tmp\"\n"
                                 "mv \"$0.args.tmp\" \"$0.args\"\n";
        // The script is started as a program, so it needs the execute permission that a newly
        // written file lacks.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        open_room({video_row("$v1", 1000), video_row("$v2", 2000)});
    }
    std::filesystem::path video_file(const std::string& name) {
        const auto path = dir.path() / name;
        std::ofstream(path) << "video";
        return path;
    }
    // Asks for a video in the viewer and answers it with `outcome`.
    void open_video(const std::string& id,
                    std::expected<std::filesystem::path, engine::MediaFailure> outcome) {
        timeline().viewer_event = id;
        timeline().open_video_ask = id;
        pass();
        // Preview requests come through the same channel and are left unanswered. The outcome is
        // moved into the answer, which works because one call asks for one video.
        for (auto& request : sent())
            if (const auto* video = std::get_if<req::VideoFile>(&request))
                pass({res::VideoFileReady{video->ticket, video->event_id, std::move(outcome)}});
    }
    // The opener is a separate process, so this waits up to 500 * 10 ms = 5 seconds for its
    // record, and gives an empty string if none appears. The record is removed so that the next
    // call waits for a new one.
    std::string recorded() {
        for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i)
            std::this_thread::sleep_for(10ms);
        std::ifstream in(record);
        std::stringstream text;
        text << in.rdbuf();
        std::filesystem::remove(record);
        return text.str();
    }

    testing::TempDir dir;
    std::filesystem::path script;
    std::filesystem::path record;
};

TEST_F(VideoOpener, TheOpenerGetsThePathAsItsOnlyArgumentAndTheViewerCloses) {
    ScopedEnv opener(video_opener_variable, script.c_str());
    // A name with a space and a shell character stays one argument.
    const auto first = video_file("a clip;$(x).mp4");
    open_video("$v1", first);
    // The leading 1 is the argument count. A name split at the space, or run through a shell,
    // would give another count or another text.
    EXPECT_EQ(recorded(), "1\n" + first.string() + "\n");
    EXPECT_FALSE(timeline().viewer_event);
    EXPECT_EQ(shell->media.last_opened_video, first);

    // The next video replaces the first, whose file goes.
    const auto second = video_file("b.mp4");
    open_video("$v2", second);
    EXPECT_EQ(recorded(), "1\n" + second.string() + "\n");
    // The last opened file is kept when its opener starts, as the player may still be reading it,
    // and is removed once the next video takes its place.
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_TRUE(std::filesystem::exists(second));
}

TEST_F(VideoOpener, AnOpenerThatCannotStartFailsWithSevenAndTheFileGoes) {
    struct Case {
        const char* name;
        std::string program;
    };
    const Case cases[] = {
        {"empty name", ""},
        {"no such program", (dir.path() / "missing").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv opener(video_opener_variable, c.program.c_str());
        const auto file = video_file("c.mp4");
        // The download succeeds here and only the start of the program fails, so the file has to
        // be deleted and the viewer given code 7. The viewer stays open on "$v1" to show it.
        open_video("$v1", file);
        EXPECT_FALSE(std::filesystem::exists(file));
        ASSERT_TRUE(timeline().viewer_state);
        EXPECT_EQ(timeline().viewer_state->second.kind, MediaState::Kind::failed);
        EXPECT_EQ(timeline().viewer_state->second.code, 7);
        EXPECT_EQ(timeline().viewer_event, "$v1");
    }
}

TEST_F(VideoOpener, AVideoThatArrivesAfterTheViewerClosedIsDeletedAndNotOpened) {
    ScopedEnv opener(video_opener_variable, script.c_str());
    timeline().viewer_event = "$v1";
    timeline().open_video_ask = "$v1";
    pass();
    auto asked = sent();
    timeline().viewer_event.reset();
    pass();
    const auto file = video_file("late.mp4");
    for (auto& request : asked)
        if (const auto* video = std::get_if<req::VideoFile>(&request)) {
            // The slot gave up its request when the viewer closed, so the answer is refused. False
            // means there is nothing to open, and the refusal also deletes the file, which no one
            // else would do.
            EXPECT_FALSE(apply_media_download(
                shell->media, res::VideoFileReady{video->ticket, video->event_id, file}));
        }
    EXPECT_FALSE(std::filesystem::exists(file));
    // An opener started by mistake would run in its own process, so it gets a moment to write its
    // record before the check.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST(VideoOpenerProgram, IsTheWholeValueWhenSetAndValidElseXdgOpen) {
    struct Case {
        const char* name;
        const char* value;
        std::string want;
    };
    // Unset and empty differ: a null value removes the variable and gives the default, while an
    // empty one is returned as it is. The value is one program name, so its spaces, leading and
    // trailing ones included, are kept.
    const Case cases[] = {
        {"unset", nullptr, "xdg-open"},
        {"empty is used as it stands", "", ""},
        {"spaces are not split", " my player --flag ", " my player --flag "},
        {"not UTF-8", "\xff\xfe", "xdg-open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv opener(video_opener_variable, c.value);
        EXPECT_EQ(video_opener_program(), c.want);
    }
}

} // namespace
} // namespace pomeli
