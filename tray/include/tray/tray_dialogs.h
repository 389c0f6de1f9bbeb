// The windows of the tray agent: the quick panel, the threat alert, the disable-protection
// dialog and the removable-disk prompt. None of them runs modally: each is shown and reports
// its end through a signal, so the event stream and the other prompts keep flowing while
// one waits for the user. The one-second timers of the alert and the prompt call Tick, which
// tests call directly.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QTimer>

#include <cstdint>
#include <optional>
#include <string>

#include "tray/tray_context.h"
#include "ui/qt/gui_dialog.h"
#include "ui/widgets/buttons.h"
#include "ui/widgets/controls.h"

namespace Velnor::Tray {

// One queued alert.
struct TrayAlert {
    enum Kind : int32_t { kFileThreat = 1, kBlockedSite = 2 };
    std::u16string ThreatName;
    std::u16string FilePath;
    int32_t Action = 0;  // 0, 1 or 4 select the action text
    int32_t Kind = kFileThreat;
    std::string SiteAddress;  // blocked sites only
};

// The texts an alert shows: the name line, the action line and the path line (empty for a
// blocked site).
struct AlertTexts {
    QString Name, Action, Path;
};
AlertTexts MakeAlertTexts(const TrayContext& context, const TrayAlert& alert);

// Frameless dialog base: a drawn header that drags the window, placement helpers.
class TrayDialog : public Kestrin::UI::GuiDialog {
    Q_OBJECT
  public:
    TrayDialog(TrayContext& context, int dialog_id, int header_height, QWidget* parent);
    // Moves the window so its bottom-right corner is the work area's.
    void PlaceBottomRight();
    int Ticks() const noexcept { return ticks_; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Windows of the corner (alert, removable disk) sit in the work area's bottom-right
    // corner when shown and start their one-second timer then.
    void showEvent(QShowEvent* event) override;
    bool in_corner_ = false;

    TrayContext& context_;
    int header_height_;
    int ticks_ = 0;
    QTimer timer_;

  private:
    QPoint drag_offset_;
    bool dragging_ = false;
};

class QuickPanel : public TrayDialog {
    Q_OBJECT
  public:
    enum Row : int { kOpen = 1000, kProtection = 1001, kSettings = 1002, kQuarantine = 1010,
                     kUpdates = 1011, kNotifications = 1012, kSwitch = 1017 };
    QuickPanel(TrayContext& context, QWidget* parent = nullptr);

    Kestrin::UI::MenuButton* RowButton(int id) const;
    Kestrin::UI::AdvancedSwitch* Switch() const noexcept { return switch_; }
    // Places the panel with its bottom-right corner at the point (10 where that is < 10).
    void PlaceAt(QPoint pointer);
    void Draw(int frame, QPainter& painter, int width, int height) override;
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;

  signals:
    // All protection is on and the user asked to switch it off.
    void disableProtectionRequested();

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void ToggleProtection();
    void RefreshTexts();

    std::map<int, Kestrin::UI::MenuButton*> rows_;
    Kestrin::UI::AdvancedSwitch* switch_ = nullptr;
    int separator_y_ = 0;
};

class VirusAlertDialog : public TrayDialog {
    Q_OBJECT
  public:
    VirusAlertDialog(TrayContext& context, int64_t alert_id, const TrayAlert& alert,
                     QWidget* parent = nullptr);

    int64_t AlertId() const noexcept { return alert_id_; }
    int TicksToClose() const noexcept { return ticks_to_close_; }
    QCheckBox* CloseAll() const noexcept { return close_all_; }
    Kestrin::UI::LinkButton* CloseLink() const noexcept { return close_link_; }
    QString NameLine() const { return name_->Text(); }
    Kestrin::UI::AdvancedText* NameText() const noexcept { return name_; }
    QString ActionLine() const { return action_->Text(); }
    QString PathLine() const { return path_->Text(); }
    Kestrin::UI::AdvancedText* ActionText() const noexcept { return action_; }
    Kestrin::UI::AdvancedText* PathText() const noexcept { return path_; }
    void Tick();
    void Draw(int frame, QPainter& painter, int width, int height) override;
    // However the alert closes (its link, its time, Escape, the window manager), it is
    // dismissed.
    void done(int result) override;

  signals:
    void alertClosed(int64_t alert_id, bool close_all);

  private:
    void Report();

    int64_t alert_id_;
    int ticks_to_close_;
    Kestrin::UI::LinkButton* close_link_;
    Kestrin::UI::AdvancedText* name_;
    Kestrin::UI::AdvancedText* action_;
    Kestrin::UI::AdvancedText* path_;
    QCheckBox* close_all_;
    bool reported_ = false;
};

class DisableProtectionDialog : public TrayDialog {
    Q_OBJECT
  public:
    explicit DisableProtectionDialog(TrayContext& context, QWidget* parent = nullptr);
    QComboBox* Choice() const noexcept { return choice_; }
    Kestrin::UI::BasicButton* OkButton() const noexcept { return ok_; }
    Kestrin::UI::BasicButton* CancelButton() const noexcept { return cancel_; }
    Kestrin::UI::LinkButton* CloseLink() const noexcept { return close_link_; }
    void Draw(int frame, QPainter& painter, int width, int height) override;

  private:
    void Confirm();

    QComboBox* choice_;
    Kestrin::UI::BasicButton* ok_;
    Kestrin::UI::BasicButton* cancel_;
    Kestrin::UI::LinkButton* minimise_link_;
    Kestrin::UI::LinkButton* close_link_;
};

// Scans an arrived drive as the prompt's "Scan" does: request 28 for the drive, the
// remembered choice stored when the prompt offered one, and Velnor.Gui on its page.
void StartDriveScan(TrayContext& context, const QString& drive, std::optional<bool> remember);

class RemovableDiskDialog : public TrayDialog {
    Q_OBJECT
  public:
    static constexpr int kTicksToClose = 10;
    RemovableDiskDialog(TrayContext& context, QString drive, QWidget* parent = nullptr);

    const QString& Drive() const noexcept { return drive_; }
    Kestrin::UI::ActivityButton* ScanButton() const noexcept { return scan_; }
    Kestrin::UI::ActivityButton* SkipButton() const noexcept { return skip_; }
    QCheckBox* Remember() const noexcept { return remember_; }
    void Tick();
    void Draw(int frame, QPainter& painter, int width, int height) override;

  private:
    void Scan();

    QString drive_;
    Kestrin::UI::ActivityButton* scan_;
    Kestrin::UI::ActivityButton* skip_;
    Kestrin::UI::LinkButton* close_link_;
    QCheckBox* remember_;
};

}  // namespace Velnor::Tray
