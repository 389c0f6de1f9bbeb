// The update page: the database and program versions the service reports, the time of the
// last update, one button that starts an update or stops a running download, and the
// service's update events shown as a state (ring, status line, accent colour). Without an
// update server the service answers a check or an update with event 49, and the page says
// that updates are not set up.
#pragma once

#include "gui/pages/kestrin_page.h"
#include "ui/widgets/controls.h"

namespace Velnor::Gui {

class UpdatePage : public KestrinPage {
    Q_OBJECT

  public:
    static constexpr int kDialogId = 204;
    enum State : int {
        kUpToDate = 0, kFailed, kNoUpdate, kUpdating, kStopped, kUpdateNeeded,
        kNotSetUp,  // the service names no update server (event 49)
    };

    explicit UpdatePage(GuiContext& context, QWidget* parent = nullptr);
    void InitPage() override;
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;
    bool OnPageMessage(int message, int64_t wparam, int64_t lparam) override;
    void Draw(int frame, QPainter& painter, int width, int height) override;

    void OnUpdate();

    int ShownState() const noexcept { return state_; }
    uint64_t Progress() const noexcept { return progress_; }
    Kestrin::UI::AdvancedText* StatusLine() const { return status_; }
    Kestrin::UI::AdvancedText* DateText() const { return date_; }
    Kestrin::UI::BasicButton* UpdateButton() const { return button_; }
    Kestrin::UI::Argb Accent() const noexcept { return accent_; }
    // The versions drawn: what the service reported on the present connection; none while
    // it is away.
    QString ProgramVersionText() const;
    QString DatabaseVersionText() const;

  protected:
    void showEvent(QShowEvent* event) override;
    void OnServiceAway(bool away) override;

  private:
    void SetUpdateState(int state);
    void SetStatus(const QString& text, int pixels, Kestrin::UI::Argb colour);
    void SetButton(int text, uint32_t image);

    Kestrin::UI::AdvancedProgressControl* ring_ = nullptr;
    Kestrin::UI::AdvancedText* status_ = nullptr;
    Kestrin::UI::AdvancedText* date_ = nullptr;
    Kestrin::UI::BasicButton* button_ = nullptr;
    uint64_t progress_ = 0;
    int state_ = -1;
    Kestrin::UI::Argb accent_ = 0;
    bool saying_away_ = false;  // the status line says that the service is not connected
};

}  // namespace Velnor::Gui
