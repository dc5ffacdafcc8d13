// The window's content while an account signs in, unlocks its profile or goes through the
// recovery step after a new sign-in: the form over the sign-in worker's three channels, the
// four credential fields, the three buttons, the earlier profile's offers, and the one message a
// pump pass takes from the engine.
#pragma once

#include "dezazo-rurodir/src/signin/signin_form.hpp"
#include "dezazo-rurodir/src/signin/signin_widgets.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QPointer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace pomeli::engine {
struct SignInLink;
} // namespace pomeli::engine

namespace pomeli {

class LoginField;

// An earlier profile that can be moved into the empty default place: (earlier profile
// directory, data directory).
using ProfileOffer = std::pair<std::filesystem::path, std::filesystem::path>;
// Keys of an earlier profile that can be copied: (earlier profile root, current profile root).
using KeyOffer = std::pair<std::filesystem::path, std::filesystem::path>;

// Where the probe looks for the earlier program's keyring keys: the candidates in order and the
// current profile root.
struct LegacyKeyProbe {
    std::vector<std::filesystem::path> candidates;
    std::filesystem::path current_root;
};

// What gets focus at the next render.
enum class SignInFocus : std::uint8_t {
    field_0,
    field_1,
    field_2,
    field_3,
    submit,
    recover,
    copy,
};

// Moves the earlier profile while the sign-in worker is stopped and starts the worker again on
// the profile place: the new channel ends, or none when no worker could be started again.
// `moved` tells whether the rename happened.
struct ProfileMoveOutcome {
    bool moved = false;
    std::shared_ptr<engine::SignInLink> link;
};
using ProfileMover = std::function<ProfileMoveOutcome(const ProfileOffer& offer)>;

class SignInView : public QWidget {
    Q_OBJECT
  public:
    SignInView(std::shared_ptr<engine::SignInLink> link, QWidget* parent = nullptr);
    ~SignInView() override;

    // The launch values the Shell hands on right after the construction.
    void set_keyring(bool keyring);
    void set_profile_offer(std::optional<ProfileOffer> offer);
    // Starts the one search for an earlier keyring key; its result arrives on the UI thread.
    void start_key_probe(LegacyKeyProbe probe);
    void set_profile_mover(ProfileMover mover) { mover_ = std::move(mover); }
    // Called after every change the window must show (the view's subscription).
    void set_changed_listener(std::function<void()> listener) { changed_ = std::move(listener); }

    // Takes at most one message from the engine, the recovery-setup channel first, after
    // offering a request a busy channel kept. The signed-in account when the view is done.
    std::optional<std::uint64_t> poll_signin_events();
    // The palette of the theme in force; the Shell calls it before each drawing.
    void apply_signin_theme(const Palette& palette);
    // Brings the widgets up to the form: texts, visibility, colours, focus and window title.
    void render();

    // The actions, with the source id the element was drawn under.
    void submit_signin(std::optional<std::uint64_t> source);
    void recovery_action(std::optional<std::uint64_t> source);
    void copy_recovery_key();
    // Clears the clipboard when it still holds the recovery key shown, before it is put away.
    void forget_copied_recovery_key();
    void adopt_legacy_profile();
    void on_legacy_key_found(std::optional<KeyOffer> offer);
    void on_legacy_key_copied(bool success);

    const SignInForm& form() const { return form_; }
    engine::SignInMode mode() const { return mode_; }
    const std::optional<ProfileOffer>& profile_offer() const { return profile_offer_; }
    const std::optional<KeyOffer>& key_offer() const { return key_offer_; }
    std::optional<std::string_view> profile_notice() const { return profile_notice_; }
    std::optional<std::string_view> key_notice() const { return key_notice_; }
    LoginField* field(int index) const { return fields_[std::size_t(index)]; }
    // The window title of the current state.
    QString title_text() const;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool focusNextPrevChild(bool next) override;

  private:
    void build();
    void refresh_signin_fields();
    void recreate_fields();
    void handle_tab(bool backwards);
    std::vector<SignInFocus> tab_cycle() const;
    std::optional<SignInFocus> focused_target() const;
    QWidget* focus_widget_of(SignInFocus target) const;
    bool field_of_mode(int index) const;
    bool any_field_composing() const;
    void flush_request();
    void changed();
    void layout_column();

    SignInForm form_;
    std::optional<std::uint64_t> pending_account_;
    std::optional<std::uint64_t> fields_source_;
    std::optional<SignInFocus> pending_focus_;
    std::optional<ProfileOffer> profile_offer_;
    std::optional<KeyOffer> key_offer_;
    std::optional<std::string_view> profile_notice_;
    std::optional<std::string_view> key_notice_;
    Palette palette_ = default_palette();
    engine::SignInMode mode_ = engine::SignInMode::new_sign_in;
    std::shared_ptr<engine::SignInLink> link_;
    ProfileMover mover_;
    std::function<void()> changed_;

    QWidget* column_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* key_note_ = nullptr;
    QLabel* key_label_ = nullptr;
    RecoveryKeyBox* key_box_ = nullptr;
    SignInButton* copy_ = nullptr;
    QLabel* recovery_note_ = nullptr;
    QLabel* recovery_intro_ = nullptr;
    std::array<QLabel*, 4> labels_{};
    std::array<LoginField*, 4> fields_{};
    SignInButton* recover_ = nullptr;
    QLabel* legacy_text_ = nullptr;
    QWidget* legacy_row_ = nullptr;
    SignInButton* legacy_adopt_ = nullptr;
    SignInButton* legacy_ignore_ = nullptr;
    QLabel* profile_notice_label_ = nullptr;
    QLabel* vault_text_ = nullptr;
    QWidget* vault_row_ = nullptr;
    SignInButton* vault_copy_ = nullptr;
    SignInButton* vault_skip_ = nullptr;
    QLabel* key_notice_label_ = nullptr;
    SignInButton* submit_ = nullptr;
    QLabel* status_ = nullptr;
};

// The background bodies of the earlier profile's key probe and copy; blocking keyring calls.
std::optional<KeyOffer> find_legacy_key(const LegacyKeyProbe& probe);
bool copy_legacy_key(const KeyOffer& offer);

} // namespace pomeli
