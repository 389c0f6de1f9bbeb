// The web threats page: the addresses the web filter blocked, with the time of each block,
// and deleting selected rows or all of them. Like the quarantine page it shows the log the
// service sends in parts (event 47) after it asks, and a processing indicator meanwhile;
// deleting is privileged and read back from the next listing like the quarantine's actions.
#pragma once

#include <QStringList>

#include "gui/pages/guarded_change.h"
#include "gui/pages/manage_common.h"
#include "ipc/messages.h"
#include "gui/pages/kestrin_page.h"

class QTableWidget;

namespace Velnor::Gui {

class WebThreatsPage : public KestrinPage {
    Q_OBJECT

  public:
    static constexpr int kDialogId = 721;

    explicit WebThreatsPage(GuiContext& context, QWidget* parent = nullptr);
    void InitPage() override;
    ~WebThreatsPage() override;

    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;
    void Draw(int frame, QPainter& painter, int width, int height) override;

    void OnDelete();
    void OnDeleteAll();

    PagePrompts& Prompts() noexcept { return prompts_; }
    QTableWidget* List() const noexcept { return list_; }
    const std::vector<NetFilterLog>& Records() const noexcept { return listing_.records; }
    bool IsProcessing() const { return processing_.IsShown(); }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void OnServiceAway(bool away) override;

  private:
    QString Text(int id) const { return LoadString(id); }
    void StartWaiting();
    SerializedObject StopListing() const;
    void SendChange(const std::vector<SerializedObject>& requests,
                    ListedChange<NetFilterLog>::Judge applied);

    PagePrompts prompts_ = PagePrompts::Desktop();
    QTableWidget* list_ = nullptr;
    ProcessingIndicator processing_;
    PartedListing<NetFilterLog> listing_;
    ListedChange<NetFilterLog> change_;
};

}  // namespace Velnor::Gui
