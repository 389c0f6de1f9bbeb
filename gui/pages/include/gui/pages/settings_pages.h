// The settings dialog: a frameless window with three tabs (General, Active Protection,
// Virus Scan) that show the service's settings and change each one at once. Every change
// goes through a guarded change: the service honours the setting requests only for an
// administrator and answers a refused one with nothing, so the tab reads the setting back
// and, when it did not take, shows the value read back and says that the change needs an
// administrator. Interval and size fields refuse texts that are not a number in range
// before anything is sent.
//
// The settings ask for the settings password at their first change in each run of the
// window (settings_password.h); the General tab sets and changes that password.
//
// While the service is away (it has not reported its state on the present connection) the
// dialog knows no setting: each tab is covered by the line that says the service is not
// connected, Restore Default is disabled, and nothing is sent. The tabs load once the
// service is back.
#pragma once

#include <QString>

#include <atomic>
#include <functional>

#include "gui/gui_context.h"
#include "gui/pages/guarded_change.h"
#include "gui/pages/settings_password.h"
#include "ipc/messages.h"
#include "ui/qt/gui_dialog.h"
#include "ui/widgets/buttons.h"
#include "ui/widgets/controls.h"

class QLineEdit;
class QMenu;

namespace Velnor::Gui {

class SettingsTab : public Kestrin::UI::GuiDialog {
    Q_OBJECT
  public:
    SettingsTab(GuiContext& context, int dialog_id, QWidget* parent);
    void Draw(int frame, QPainter& painter, int width, int height) override;
    // Warnings about refused input (tests replace it).
    std::function<void(QWidget* parent, const QString& text)> warn;
    // Asked before each change: false when the settings password was not given (the host
    // sets it; a tab on its own asks nothing).
    std::function<bool(QWidget* owner)> unlock;
    // Shows the service's values again.
    virtual void Load() = 0;
    // Load, unless the service is away: then the tab is covered by the line that says so,
    // and it loads once the service is back.
    void Reload();
    bool ServiceAway() const;
    QWidget* AwayCover() const noexcept { return away_cover_; }
    // Sends a change once unlocked, read back (SendGuardedChange); without the password
    // nothing is sent and the tab shows the stored values again.
    void SendChange(GuardedChange change);

  protected:
    QString Text(int id) const { return context_.Resources().LoadString(id); }
    // A heading or label at (left, top, right, bottom).
    Kestrin::UI::AdvancedText* AddText(int id, const QString& text, int left, int top, int right,
                                       int bottom, bool heading);
    Kestrin::UI::AdvancedSwitch* AddSwitch(int id, int left, int top, int right, int bottom);
    void keyPressEvent(QKeyEvent* event) override;

    GuiContext& context_;
    std::vector<int> separators_;  // y of the separator lines

  private:
    void ShowPresence();

    QWidget* away_cover_ = nullptr;
};

// General: automatic updates and their interval, real-time scanning at start,
// notifications.
class SettingsGeneralTab : public SettingsTab {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 607;
    SettingsGeneralTab(GuiContext& context, QWidget* parent = nullptr);
    ~SettingsGeneralTab() override;
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;

    Kestrin::UI::AdvancedSwitch* AutoUpdate() const { return auto_update_; }
    QLineEdit* Interval() const { return interval_; }
    Kestrin::UI::AdvancedSwitch* RealTimeAtStart() const { return real_time_; }
    Kestrin::UI::AdvancedSwitch* NotificationsOff() const { return notifications_off_; }
    void OnAutoUpdateClicked();
    void OnIntervalFinished();
    void OnRealTimeClicked();
    void OnNotificationsClicked();

    Kestrin::UI::BasicButton* PasswordButton() const { return password_; }
    void Load() override;
    // "Change password...": the settings password dialog of SettingsPasswordChangeDialog.
    void OnChangePassword();
    // Runs the change dialog (tests replace it).
    std::function<int(QDialog& dialog)> run_modal;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void SendAutoUpdate(bool enabled, int32_t hours);
    void TakeAutoUpdate(const ServiceResponse& reply);

    Kestrin::UI::AdvancedSwitch* auto_update_ = nullptr;
    QLineEdit* interval_ = nullptr;
    Kestrin::UI::AdvancedSwitch* real_time_ = nullptr;
    Kestrin::UI::AdvancedSwitch* notifications_off_ = nullptr;
    Kestrin::UI::BasicButton* password_ = nullptr;
    QString stored_interval_;
};

// Active Protection: the three protection switches with their timed disables, and the
// scan of plugged-in USB drives.
class SettingsActiveProtectionTab : public SettingsTab {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 608;
    // The menu commands of switch 1, 2, 3: enable, 10, 30, 60, 240 minutes, until restart.
    static constexpr int kCommands[3][6] = {{221, 216, 218, 217, 219, 220},
                                            {695, 690, 692, 691, 693, 694},
                                            {701, 696, 698, 697, 699, 700}};
    static constexpr int kMinutes[4] = {10, 30, 60, 240};

    SettingsActiveProtectionTab(GuiContext& context, QWidget* parent = nullptr);
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;

    Kestrin::UI::BasicButton* SwitchButton(int which) const { return buttons_[which - 1]; }
    QMenu* SwitchMenu(int which) const { return menus_[which - 1]; }
    Kestrin::UI::AdvancedSwitch* ScanPluggedDrives() const { return usb_; }
    bool ShownOn(int which) const { return shown_on_[which - 1]; }
    void OnCommand(int command);
    void OnScanPluggedDrivesClicked();
    void Load() override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void ShowProtectionState(int which, bool on);
    void ShowFromState(const ServiceState& state);

    Kestrin::UI::BasicButton* buttons_[3] = {};
    QMenu* menus_[3] = {};
    bool shown_on_[3] = {true, true, true};
    Kestrin::UI::AdvancedSwitch* usb_ = nullptr;
};

// Virus Scan: the largest file real-time scanning examines, archive scanning, sending
// suspicious files, and the default action for an infected file.
class SettingsVirusScanTab : public SettingsTab {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 609;
    SettingsVirusScanTab(GuiContext& context, QWidget* parent = nullptr);
    ~SettingsVirusScanTab() override;

    QLineEdit* MaxSize() const { return size_; }
    Kestrin::UI::AdvancedSwitch* ArchiveScan() const { return archive_; }
    Kestrin::UI::AdvancedSwitch* SuspiciousFiles() const { return suspicious_; }
    Kestrin::UI::BasicButton* ActionButton() const { return action_; }
    QMenu* ActionMenu() const { return action_menu_; }
    QString ActionName(int32_t action) const;
    void OnSizeFinished();
    void OnArchiveClicked();
    void OnSuspiciousClicked();
    void OnAction(int32_t action);
    void Load() override;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:

    QLineEdit* size_ = nullptr;
    Kestrin::UI::AdvancedSwitch* archive_ = nullptr;
    Kestrin::UI::AdvancedSwitch* suspicious_ = nullptr;
    Kestrin::UI::BasicButton* action_ = nullptr;
    QMenu* action_menu_ = nullptr;
    QString stored_size_;
};

// Endpoint Settings: the address of the remote administration server. The host makes it
// hidden and hides its tab button, so no user reaches it. Each show and hide asks the
// service for the stored address (request 99); leaving the field with a text other than
// the stored address sends it (request 98). The service answers both with nothing, so the
// field stays empty. A reply that comes after the tab is gone is dropped.
class SettingsRemoteAdminTab : public SettingsTab {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 707;
    SettingsRemoteAdminTab(GuiContext& context, QWidget* parent = nullptr);

    QLineEdit* UrlField() const { return url_; }
    // The last address the service reported.
    const QString& StoredUrl() const noexcept { return stored_url_; }
    // The field lost the focus: a changed address goes to the service.
    void OnUrlFocusLost();
    void Load() override;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:

    QLineEdit* url_ = nullptr;
    Kestrin::UI::AdvancedText* description_ = nullptr;
    QString stored_url_;
};

// The settings host (dialog 188), run modally by the main window.
class SettingsDialog : public Kestrin::UI::GuiDialog {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 188;
    static constexpr unsigned kHeaderColour = 0xFF005475;
    static constexpr unsigned kBodyColour = 0xFFECEAE5;

    SettingsDialog(GuiContext& context, QWidget* parent = nullptr);
    void Draw(int frame, QPainter& painter, int width, int height) override;

    int SelectedTab() const noexcept { return selected_; }
    // 1 General, 2 Active Protection, 3 Virus Scan, 4 Endpoint Settings (its button hidden)
    void SelectTab(int tab);
    void OnRestoreDefault();
    // The settings password, asked once per run at the first change; true once given.
    bool Unlock(QWidget* owner);
    // Runs the password prompt (tests replace it).
    std::function<int(QDialog& dialog)> run_modal;
    SettingsTab* Tab(int tab) const { return tabs_[tab - 1]; }
    Kestrin::UI::LinkButton* TabButton(int tab) const { return tab_buttons_[tab - 1]; }
    Kestrin::UI::BasicButton* RestoreDefaultButton() const { return restore_; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private:
    GuiContext& context_;
    static constexpr int kTabs = 4;
    SettingsTab* tabs_[kTabs] = {};
    Kestrin::UI::LinkButton* tab_buttons_[kTabs] = {};
    Kestrin::UI::LinkButton* close_ = nullptr;
    Kestrin::UI::BasicButton* restore_ = nullptr;
    Kestrin::UI::AdvancedText* title_ = nullptr;
    int selected_ = 1;
    bool unlocked_ = false;
};

QDialog* CreateSettingsDialog(GuiContext& context, QWidget* parent);

}  // namespace Velnor::Gui
