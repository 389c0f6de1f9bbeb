// The analysis page: the samples submitted for analysis through the service, with the
// state of each submission. The list is rebuilt from each complete listing (event 14), so a
// listing that ends without a first part never doubles the rows; a status event (7) sets
// the state of every row of its submission.
#pragma once

#include "gui/pages/kestrin_page.h"
#include "gui/pages/manage_common.h"
#include "ipc/messages.h"

#include <QString>
#include <vector>

class QTableWidget;

namespace Velnor::Gui {

class AnalysisPage : public KestrinPage {
    Q_OBJECT

  public:
    static constexpr int kDialogId = 148;

    explicit AnalysisPage(GuiContext& context, QWidget* parent = nullptr);
    void InitPage() override;
    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;
    void Draw(int frame, QPainter& painter, int width, int height) override;

    QTableWidget* List() const noexcept { return list_; }
    const std::vector<ServiceSendToAnalysisRequest>& Records() const noexcept { return records_; }
    QString StatusText(int32_t status) const;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void ShowRecords(std::vector<ServiceSendToAnalysisRequest> records);

    QTableWidget* list_ = nullptr;
    std::vector<ServiceSendToAnalysisRequest> records_;
    std::vector<ServiceSendToAnalysisRequest> pending_;  // parts of a listing on its way
};

}  // namespace Velnor::Gui
