// The scheduled tasks page: the scheduled scans and updates the service keeps, with adding
// and editing through the scheduled-task wizard and deleting. The list is refilled from the
// service's answer to every request and from event 9, which the service sends after every
// change. Saving and deleting are privileged: each is read back (request 37), and a refused
// one shows the tasks the service kept and the message that an administrator is needed.
#pragma once

#include <functional>
#include <vector>

#include "gui/pages/manage_common.h"
#include "ipc/messages.h"
#include "gui/pages/kestrin_page.h"

class QTableWidget;

namespace Velnor::Gui {

class TimerPage : public KestrinPage {
    Q_OBJECT

  public:
    static constexpr int kDialogId = 202;
    // The list's columns.
    enum Column : int { kNameColumn, kTypeColumn, kStartColumn, kDetailsColumn, kPlaceColumn };

    explicit TimerPage(GuiContext& context, QWidget* parent = nullptr);
    void InitPage() override;

    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;
    void Draw(int frame, QPainter& painter, int width, int height) override;

    void OnAdd();
    void OnEdit();
    void OnDeleteTask();
    // Sends the task the wizard finished (request 34) and reads it back.
    void SaveTask(const ServiceSetTimerSettingsRequest& record);

    PagePrompts& Prompts() noexcept { return prompts_; }
    // Runs the wizard on a record (empty to add); the default runs it modally.
    std::function<void(const ServiceSetTimerSettingsRequest& record)> run_wizard;

    QTableWidget* List() const noexcept { return list_; }
    const std::vector<ServiceSetTimerSettingsRequest>& Tasks() const noexcept { return tasks_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void OnServiceAway(bool away) override;

  private:
    QString Text(int id) const { return LoadString(id); }
    void AskForTasks();
    void FillList(const std::vector<ServiceSetTimerSettingsRequest>& tasks);
    void TakeReply(const ServiceResponse& reply);
    // Sends the change, reads the tasks back; made: whether the tasks show it.
    void SendTaskChange(const SerializedObject& change,
                        std::function<bool(const std::vector<ServiceSetTimerSettingsRequest>&)> made);
    int FirstSelectedRow() const;

    PagePrompts prompts_ = PagePrompts::Desktop();
    QTableWidget* list_ = nullptr;
    std::vector<ServiceSetTimerSettingsRequest> tasks_;
};

}  // namespace Velnor::Gui
