// The analysis page: the samples submitted for analysis through the service, with the
// state of each submission. The list is rebuilt from each complete listing (event 14), so a
// listing that ends without a first part never doubles the rows; a status event (7) sets
// the state of every row of its submission.
//
// "Send for analysis..." runs the submission wizard empty; a quarantine record handed over
// by the quarantine page (kSendForAnalysis, then the navigation to this page) runs it for
// that file as soon as the page shows. The page keeps its own copy of the record.
// Submitting is privileged: the page sends the wizard's submission and reads it back from
// the next listing; a refused one brings the message that an administrator is needed. A
// submission the service cannot send anywhere (no update server set) brings the message
// that submissions are not set up.
#pragma once

#include "gui/pages/guarded_change.h"
#include "gui/pages/kestrin_page.h"
#include "gui/pages/manage_common.h"
#include "ipc/messages.h"

#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QDialog;
class QTableWidget;

namespace Kestrin::UI {
class BasicButton;
}

namespace Velnor::Gui {

class AnalysisPage : public KestrinPage {
    Q_OBJECT

  public:
    static constexpr int kDialogId = 148;
    // The message that submissions are not set up: its text and window name.
    static constexpr int kNotSetUpText = 9019;
    static constexpr char kNotSetUpName[] = "analysisNotSetUp";

    explicit AnalysisPage(GuiContext& context, QWidget* parent = nullptr);
    void InitPage() override;
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;
    void Draw(int frame, QPainter& painter, int width, int height) override;

    QTableWidget* List() const noexcept { return list_; }
    const std::vector<ServiceSendToAnalysisRequest>& Records() const noexcept { return records_; }
    QString StatusText(int32_t status) const;

    // kSendForAnalysis: lparam points to the Quarantine record to submit (copied here).
    bool OnPageMessage(int message, int64_t wparam, int64_t lparam) override;
    // "Send for analysis...": the wizard without a record.
    void OnSendForAnalysis();
    // Runs the wizard modally, for the handed-over record if there is one, then forgets
    // the record.
    void RunWizard();
    const std::optional<Quarantine>& PendingRecord() const noexcept { return pending_record_; }
    Kestrin::UI::BasicButton* SendButton() const noexcept { return send_; }
    // Runs the wizard (tests replace it).
    std::function<int(QDialog& dialog)> run_modal;

  protected:
    void showEvent(QShowEvent* event) override;
    void OnServiceAway(bool away) override;

  private:
    void ShowRecords(std::vector<ServiceSendToAnalysisRequest> records);
    void Submit(const ServiceSendToAnalysisRequest& request);
    void SayNotSetUp();

    QTableWidget* list_ = nullptr;
    Kestrin::UI::BasicButton* send_ = nullptr;
    std::optional<Quarantine> pending_record_;
    std::vector<ServiceSendToAnalysisRequest> records_;
    std::vector<ServiceSendToAnalysisRequest> pending_;  // parts of a listing on its way
    ListedChange<ServiceSendToAnalysisRequest> change_;
    QPointer<QMessageBox> not_set_up_;
};

}  // namespace Velnor::Gui
