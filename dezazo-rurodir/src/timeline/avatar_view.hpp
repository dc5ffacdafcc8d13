// The window's avatar pictures: which are ready, which are on their way and which failed
// recently, the requests to the active account's avatar loader, and the pictures the views
// draw in place of initials. UI thread only; the loader's answers come back through a queue
// any thread may push to.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"
#include "dezazo-rurodir/src/timeline/live_history.hpp"
#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/worker/handle_slot.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class QImage;
class QPainter;
class QRectF;
class QString;

namespace pomeli {

// A picture ready to draw; shared by the store and every view that draws it.
using AvatarPicture = std::shared_ptr<const QImage>;

inline constexpr std::chrono::seconds avatar_retry_delay{30};
inline constexpr std::size_t avatars_in_flight_limit = 16;

// One answer of the loader: the pixels are 8-bit RGBA, row after row.
struct AvatarResult {
    std::string uri;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<std::vector<std::uint8_t>> rgba;
    bool retryable = false;
};

// The unbounded queue the loader's fetches answer on: pushed from the worker thread, drained by
// the window.
class AvatarResultQueue {
  public:
    // Each push rings `alarm` (a clone of it), so a window at rest learns of the answer.
    void push(AvatarResult result);
    std::vector<AvatarResult> take_all();
    bool empty();
    void set_alarm(engine::Waker alarm);

  private:
    std::mutex mutex_;
    std::vector<AvatarResult> results_;
    engine::Waker alarm_;
};

// Lets the maps be searched with a view, so a pass over every room allocates nothing.
struct UriHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view uri) const {
        return std::hash<std::string_view>{}(uri);
    }
};
template <class Value>
using UriMap = std::unordered_map<std::string, Value, UriHash, std::equal_to<>>;

struct AvatarStore {
    std::shared_ptr<AvatarResultQueue> results = std::make_shared<AvatarResultQueue>();
    std::chrono::steady_clock::duration retry_delay = avatar_retry_delay;
    // A null picture: the avatar is known to have none, and is never asked for again.
    UriMap<AvatarPicture> ready;
    UriMap<SteadyTime> in_flight;
    UriMap<SteadyTime> failed;
    // The last pass wanted a picture but found the loader's slot locked: the next one asks.
    bool ask_again = false;
};

AvatarStore new_avatar_store();

// The store's pass: applies the queued answers, forgets requests 30 s old, and, when the
// loader slot can be locked at once and holds a loader, asks it for the wanted URIs it does not
// know, in order, until 16 are in flight. True when a picture became ready.
bool update_avatar_store(AvatarStore& store, const engine::AvatarLoaderSlot& loader,
                         const std::vector<std::string_view>& wanted, SteadyTime now);

// When the store next changes on its own: the earliest retry of a failure or time-out of a
// request still to come, none while nothing waits for the clock.
std::optional<SteadyTime> next_avatar_deadline(const AvatarStore& store, SteadyTime now);

// The ready picture of a URI; none while unknown, in flight, failed or without a picture.
AvatarPicture avatar_image(const AvatarStore& store, std::string_view uri);

// The picture of 8-bit RGBA pixels, none when they are fewer than the size needs or the size is
// empty. Media previews and the viewer build their pictures with it too.
AvatarPicture rgba_picture(std::uint32_t width, std::uint32_t height,
                           std::vector<std::uint8_t> rgba);

// Draws a picture filling the disc inscribed in `box`, the way every view shows an avatar.
void draw_avatar_picture(QPainter& painter, const QRectF& box, const QImage& picture);

// An avatar filling `box`: `picture` when there is one, else a disc of `background` with
// `initials` in `text`, semi-bold, sized to the disc.
void paint_avatar_or_initials(QPainter& painter, const QRectF& box, const AvatarPicture& picture,
                              const QString& initials, Rgb background, Rgb text);

// A member's avatar filling `box`: the picture the store holds for the member's avatar, else a
// disc of `background` with the member's initials in `text`, semi-bold, sized to the disc.
void paint_member_avatar(QPainter& painter, const QRectF& box, const AvatarStore& store,
                         std::string_view avatar_uri, std::string_view name, Rgb background,
                         Rgb text);

} // namespace pomeli
