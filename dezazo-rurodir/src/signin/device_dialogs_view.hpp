// The device page the window shows in place of its columns: this device (with its rename), the
// account's other devices with their verified marks, the running verification with the numbers
// to compare and its three answers, and the dialog that removes another device with the account
// password. Drawn from the active account's model on every render; every button hands one of the
// model's operations to the window.
#pragma once

#include "dezazo-rurodir/src/signin/device_dialog.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QWidget>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class QScrollArea;

namespace pomeli {

class Element;
class LoginField;

// The status line under a device's title: verified or not, last activity, address, and the
// device ID when the title shows the display name.
std::string device_status_label(const engine::DeviceRow& row);

struct DeviceDialogsListeners {
    std::function<void()> close;
    std::function<void()> refresh;
    std::function<void(std::size_t)> verify;
    std::function<void(std::size_t)> remove;
    std::function<void(engine::VerificationStep)> step;
    std::function<void(std::string)> rename;
    std::function<void()> removal_close;
    // The password leaves the field by being moved out; the field is left empty.
    std::function<void(mx::SecretBuffer)> removal_confirm;
};

class DeviceDialogsView : public QWidget {
    Q_OBJECT
  public:
    explicit DeviceDialogsView(QWidget* parent = nullptr);
    ~DeviceDialogsView() override;

    void set_listeners(DeviceDialogsListeners listeners);
    void render(const DevicesModel& model, const Palette& palette);
    // The page's own keyboard focus, where a closed removal dialog returns it.
    void focus_page();
    // The removal dialog's password field while the dialog is shown, else none.
    LoginField* removal_field() const { return removal_field_; }
    LoginField* rename_field() const { return rename_field_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void render_content(const DevicesModel& model, const Palette& palette);
    void render_device_rows(const DevicesModel& model, const Palette& palette, int& y);
    void render_verification_actions(const DevicesModel& model, const Palette& palette, int& y);
    void render_removal(const DevicesModel& model, const Palette& palette);
    void confirm_removal();
    void submit_rename();

    DeviceDialogsListeners listeners_;
    Element* header_;
    Element* close_;
    QScrollArea* scroll_;
    QWidget* content_;
    Element* own_heading_;
    Element* own_status_;
    LoginField* rename_field_;
    Element* rename_;
    Element* others_heading_;
    Element* refresh_;
    Element* empty_;
    std::vector<Element*> rows_;
    Element* status_;
    Element* progress_user_;
    Element* progress_device_;
    Element* progress_verified_;
    Element* comparison_;
    // The numbers were shown at the last render: they were brought into view then.
    bool comparison_in_view_ = false;
    std::vector<Element*> actions_;
    Element* layer_;
    Element* dialog_;
    Element* dialog_label_;
    Element* dialog_notice_;
    Element* dialog_cancel_;
    Element* dialog_confirm_;
    LoginField* removal_field_ = nullptr;
    // The device the removal field was made for: a new removal gets a new, empty field.
    std::string removal_device_;
};

} // namespace pomeli
