// The room details side panel, "room-details": its header with "Chiudi", then either the
// selected room's information above its member list, or one member's profile. The member list
// builds widgets only for the rows in view, so a room of ten thousand members scrolls as fast as
// one of ten.
#pragma once

#include "dezazo-rurodir/src/composer/room_member.hpp"
#include "dezazo-rurodir/src/panels/room_details.hpp"
#include "dezazo-rurodir/src/room_list/scrollbar.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"

#include <QWidget>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli {

class Element;
class ScrollbarView;

// The panel's widest; a narrower window gives a panel as wide as itself.
inline constexpr int room_details_max_width = 360;
inline constexpr int member_row_height = 44;

inline int room_details_width(int window_width) {
    return std::max(std::min(window_width, room_details_max_width), 0);
}

struct RoomDetailsListeners {
    std::function<void()> close;
    std::function<void()> copy_id;
    std::function<void()> toggle_status;
    std::function<void()> toggle_redacted;
    std::function<void()> edit;
    // A member row, with the user ID it showed.
    std::function<void(const std::string& user_id)> member;
    std::function<void()> profile_back;
};

// What one drawing of the panel shows; the pointers are the shell's and only read while drawing.
struct RoomDetailsInputs {
    std::optional<RoomDetailsInfo> info;
    const MemberProfile* profile = nullptr;
    const std::vector<RoomMember>* members = nullptr;
    const AvatarStore* avatars = nullptr;
    Palette palette = default_palette();
};

// The uniform list "members": rows of one height, only those in view built, each "member:<i>".
class MemberRowsView : public QWidget {
    Q_OBJECT
  public:
    explicit MemberRowsView(QWidget* parent);

    void set_rows(const std::vector<RoomMember>* members, const AvatarStore* avatars,
                  const Palette& palette, std::function<void(const std::string&)> on_member);
    // Moves the list by dy pixels (positive: further down the list) and builds the rows now in
    // view.
    void scroll_by(float dy);
    float offset() const { return -scroll_->offset_y; }
    // The rows built for the range in view, in list order.
    std::size_t built_rows() const { return built_; }

  protected:
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void lay_out();

    std::shared_ptr<ScrollHandle> scroll_;
    ScrollbarView* scrollbar_;
    std::vector<Element*> pool_;
    const std::vector<RoomMember>* members_ = nullptr;
    const AvatarStore* avatars_ = nullptr;
    Palette palette_ = default_palette();
    std::function<void(const std::string&)> on_member_;
    std::size_t built_ = 0;
};

class RoomDetailsView : public QWidget {
    Q_OBJECT
  public:
    explicit RoomDetailsView(QWidget* parent = nullptr);

    void set_listeners(RoomDetailsListeners listeners);
    // Draws the panel; without room information it is empty and hides itself.
    void render(const RoomDetailsInputs& inputs);
    MemberRowsView& member_rows() { return *rows_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    class InfoArea;
    void build_info();
    void build_profile();
    void render_info(const RoomDetailsInfo& info);
    void render_profile(const MemberProfile& profile, const AvatarStore* avatars);
    void lay_out();

    RoomDetailsListeners listeners_;
    Palette palette_ = default_palette();
    bool profile_shown_ = false;
    Element* close_;
    QWidget* content_;
    InfoArea* info_;
    QWidget* member_list_;
    Element* members_heading_;
    MemberRowsView* rows_;
    QWidget* profile_panel_;
    Element* profile_back_;
    Element* profile_body_;
    int profile_body_height_ = 0;
};

} // namespace pomeli
