// The avatar store's pass, the avatars the window wants, feeding the timeline, and the member
// avatar the panels draw.
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"

#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/src/timeline/history.hpp"
#include "zidaru-zozado/src/profile/avatar_loader.hpp"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

namespace pomeli {
namespace {

// The loader's answer as the store reads it.
AvatarResult result_of(engine::AvatarReply reply) {
    // Without an image rgba stays absent, which apply_result reads as a failure, and the retry
    // flag then decides whether it is final.
    AvatarResult result{std::move(reply.uri), 0, 0, std::nullopt, reply.retry};
    if (reply.image) {
        result.width = reply.image->width;
        result.height = reply.image->height;
        result.rgba = std::move(reply.image->rgba);
    }
    return result;
}

void forget_failure(AvatarStore& store, std::string_view uri) {
    // The entry is looked up first because erasing by key in C++20 needs a std::string, while find
    // accepts the view through UriHash.
    if (const auto found = store.failed.find(uri); found != store.failed.end())
        store.failed.erase(found);
}

// Files one answer. A usable picture and a final refusal both end in ready, the latter as null; a
// retryable failure is stamped with the time in failed. became_ready is only ever raised, so one
// flag can gather a whole batch.
void apply_result(AvatarStore& store, AvatarResult result, SteadyTime now, bool& became_ready) {
    if (const auto found = store.in_flight.find(result.uri); found != store.in_flight.end())
        store.in_flight.erase(found);
    AvatarPicture picture;
    if (result.rgba)
        picture = rgba_picture(result.width, result.height, std::move(*result.rgba));
    // Pixels that do not fit their stated size give a null picture here and are handled like a
    // missing image.
    if (picture) {
        // The failure is cleared before the next line moves the URI into the map key; afterwards
        // result.uri could no longer be used for the lookup.
        forget_failure(store, result.uri);
        store.ready[std::move(result.uri)] = std::move(picture);
        became_ready = true;
    } else if (result.retryable) {
        store.failed[std::move(result.uri)] = now;
    } else {
        forget_failure(store, result.uri);
        store.ready[std::move(result.uri)] = nullptr;
    }
}

bool wanted_now(const AvatarStore& store, std::string_view uri, SteadyTime now) {
    if (store.ready.contains(uri) || store.in_flight.contains(uri))
        return false;
    const auto failed = store.failed.find(uri);
    // A failure blocks its URI until the full delay has passed: with 30 s, one stamped at second
    // 10 is wanted again from second 40.
    return failed == store.failed.end() || now - failed->second >= store.retry_delay;
}

} // namespace

void AvatarResultQueue::push(AvatarResult result) {
    engine::Waker alarm;
    {
        std::lock_guard lock(mutex_);
        results_.push_back(std::move(result));
        // The alarm is cloned under the lock but rung after it is released, so a woken window can
        // drain the queue without waiting for this thread. The result is already stored by then.
        alarm = alarm_.clone();
    }
    std::move(alarm).wake();
}

bool AvatarResultQueue::empty() {
    std::lock_guard lock(mutex_);
    return results_.empty();
}

void AvatarResultQueue::set_alarm(engine::Waker alarm) {
    std::lock_guard lock(mutex_);
    alarm_ = std::move(alarm);
}

std::vector<AvatarResult> AvatarResultQueue::take_all() {
    std::lock_guard lock(mutex_);
    // The exchange leaves an empty vector behind, so each answer is handed out once and the lock
    // is held only for the swap.
    return std::exchange(results_, {});
}

AvatarStore new_avatar_store() {
    return AvatarStore{};
}

AvatarPicture rgba_picture(std::uint32_t width, std::uint32_t height,
                           std::vector<std::uint8_t> rgba) {
    if (width == 0 || height == 0)
        return nullptr;
    // The sizes are computed in 64 bits, and the division tests for overflow before the product is
    // used. A 2 by 2 picture has rows of 8 bytes and needs at least 16; extra bytes are tolerated.
    const std::uint64_t row = std::uint64_t{width} * 4;
    if (row > std::numeric_limits<std::uint64_t>::max() / height || row * height > rgba.size())
        return nullptr;
    // QImage takes its dimensions as int. Dividing the width's limit by four keeps the bytes of a
    // row within int as well.
    if (width > static_cast<std::uint32_t>(std::numeric_limits<int>::max() / 4) ||
        height > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
        return nullptr;
    // Converted once here to the format the window paints fastest, so drawing a row never
    // converts pixels again.
    const QImage pixels(rgba.data(), static_cast<int>(width), static_cast<int>(height),
                        static_cast<qsizetype>(row), QImage::Format_RGBA8888);
    // The QImage above only borrows rgba, which dies with this call. Converting to another format
    // allocates pixels of its own, so the shared picture can outlive the buffer.
    return std::make_shared<const QImage>(
        pixels.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

bool update_avatar_store(AvatarStore& store, const engine::AvatarLoaderSlot& loader,
                         const std::vector<std::string_view>& wanted, SteadyTime now) {
    bool became_ready = false;
    // Answers are applied before anything is asked, so finished requests free their places in this
    // same pass.
    for (auto& result : store.results->take_all())
        apply_result(store, std::move(result), now, became_ready);
    // A timed-out request is dropped without being marked failed, so it may be asked again just
    // below. Its late answer is still applied, since apply_result does not require an in_flight
    // entry.
    std::erase_if(store.in_flight,
                  [&](const auto& entry) { return now - entry.second >= avatar_retry_delay; });

    // The worker holds the slot only for a moment; a pass that finds it busy asks next time
    // rather than stall the window. An empty slot is filled when the session starts, which
    // the session's first events announce; a locked one is asked again on the next pass.
    const bool asked = loader.try_with([&](const engine::AvatarLoader& avatar_loader) {
        for (const std::string_view uri : wanted) {
            // Requests of earlier passes count too: with 14 still in flight, this pass adds at
            // most two.
            if (store.in_flight.size() >= avatars_in_flight_limit)
                break;
            if (!wanted_now(store, uri, now))
                continue;
            // Recorded before loading, so a URI listed twice in wanted is skipped the second time
            // by wanted_now.
            store.in_flight.emplace(std::string(uri), now);
            // The callback holds the shared queue and not the store, so an answer may arrive after
            // the store is gone and never touches the maps from another thread.
            avatar_loader.load(std::string(uri),
                               [results = store.results](engine::AvatarReply reply) {
                                   results->push(result_of(std::move(reply)));
                               });
        }
    });
    // Set only if another pass could send something: the slot was busy, a place is free and some
    // URI is still wanted. When the slot cannot tell whether it holds a loader, it is assumed to.
    store.ask_again = !asked && loader.try_holds_handle().value_or(true) &&
                      store.in_flight.size() < avatars_in_flight_limit &&
                      std::ranges::any_of(wanted, [&](std::string_view uri) {
                          return wanted_now(store, uri, now);
                      });
    return became_ready;
}

std::optional<SteadyTime> next_avatar_deadline(const AvatarStore& store, SteadyTime now) {
    std::optional<SteadyTime> next;
    const auto consider = [&](SteadyTime at) {
        // Moments already reached are left out, since a pass made now handles them; returning them
        // would have the caller wake at once, again and again.
        if (at > now && (!next || at < *next))
            next = at;
    };
    // Each map uses the delay that its own expiry test uses. With the default 30 s, a request from
    // second 10 and a failure from second 5 give 40 and 35, so at second 20 the answer is 35.
    for (const auto& [uri, since] : store.in_flight)
        consider(since + avatar_retry_delay);
    for (const auto& [uri, since] : store.failed)
        consider(since + store.retry_delay);
    return next;
}

AvatarPicture avatar_image(const AvatarStore& store, std::string_view uri) {
    const auto found = store.ready.find(uri);
    // A stored null and an unknown URI look the same to the caller, who draws initials for both.
    return found == store.ready.end() ? nullptr : found->second;
}

void draw_avatar_picture(QPainter& painter, const QRectF& box, const QImage& picture) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath disc;
    disc.addEllipse(box);
    // Intersecting keeps the clip the caller has already set, such as a scrolled area's edge;
    // restore then brings that clip back.
    painter.setClipPath(disc, Qt::IntersectClip);
    painter.drawImage(box, picture);
    painter.restore();
}

void paint_avatar_or_initials(QPainter& painter, const QRectF& box, const AvatarPicture& picture,
                              const QString& initials, Rgb background, Rgb text) {
    if (picture) {
        draw_avatar_picture(painter, box, *picture);
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(to_colour(background));
    painter.drawEllipse(box);
    painter.setPen(to_colour(text));
    // Two letters fit a disc at four tenths of its size.
    painter.setFont(ui_font(std::max(1, static_cast<int>(box.height() * 0.4)), QFont::DemiBold));
    painter.drawText(box, Qt::AlignCenter, initials);
    painter.restore();
}

void paint_member_avatar(QPainter& painter, const QRectF& box, const AvatarStore& store,
                         std::string_view avatar_uri, std::string_view name, Rgb background,
                         Rgb text) {
    paint_avatar_or_initials(painter, box, avatar_image(store, avatar_uri),
                             to_qstring(replier_initials(name)), background, text);
}

} // namespace pomeli
