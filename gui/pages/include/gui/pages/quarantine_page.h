// The quarantine page: what the service holds in quarantine, with adding files, restoring
// (to the original place, to a chosen folder, or as an exclusion), deleting selected or all
// records, and handing one record to the analysis page. The service sends every listing as
// a run of events 26 (first flagged, at most five records each, last flagged) after the
// page asks for it and after every action; while one is awaited the page shows its
// processing indicator. Every action is privileged: the page asks for the listing again
// once the service answered it, and an action the listing shows refused brings the message
// that an administrator is needed.
#pragma once

#include <QStringList>

#include <atomic>
#include <vector>

#include "gui/pages/guarded_change.h"
#include "gui/pages/manage_common.h"
#include "ipc/messages.h"
#include "gui/pages/kestrin_page.h"

class QLabel;
class QMenu;
class QProgressBar;
class QTableWidget;

namespace Kestrin::UI {
class BasicButton;
}

namespace Velnor::Gui {

class QuarantinePage : public KestrinPage {
    Q_OBJECT

  public:
    static constexpr int kDialogId = 180;
    // Commands of the list's menu.
    enum Command : int {
        kRestoreToOriginal = 32781,
        kRestoreTo = 32783,
        kException = 32780,
        kDelete = 32779,
        kSendForAnalysis = 32782,
    };

    explicit QuarantinePage(GuiContext& context, QWidget* parent = nullptr);
    void InitPage() override;
    ~QuarantinePage() override;

    void OnServiceEvent(const int32_t& kind, IServiceEventArgument* argument) override;
    void Draw(int frame, QPainter& painter, int width, int height) override;

    // Buttons.
    void OnAddToQuarantine();
    void OnRestoreButton();
    void OnDeleteButton();
    void OnDeleteAll();
    // The menu's commands, acting on the rows selected when it closed.
    void CaptureSelection();
    void OnMenuCommand(int command);

    PagePrompts& Prompts() noexcept { return prompts_; }
    QTableWidget* List() const noexcept { return list_; }
    QMenu* Menu() const noexcept { return menu_; }
    const std::vector<Quarantine>& Records() const noexcept { return listing_.records; }
    bool IsProcessing() const;
    bool ItemButtonsEnabled() const;

  signals:
    // "Send for analysis": the record for the analysis page's wizard.
    void sendForAnalysis(const Quarantine& record);

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void OnServiceAway(bool away) override;

  private:
    QString Text(int id) const { return LoadString(id); }
    void Reset();
    void StartWaiting();
    void EnableItemButtons(bool on);
    int FirstSelectedRow() const;
    QStringList SelectedIds() const;
    template <ServiceRequestKind Kind>
    void SendIds(const QStringList& ids);
    // Sends the action's requests, waits for the listing that answers them.
    void SendChange(const std::vector<SerializedObject>& requests,
                    ListedChange<Quarantine>::Judge applied);
    // The records have left the list when the action took.
    void SendLeaving(const std::vector<SerializedObject>& requests, const QStringList& ids);

    PagePrompts prompts_ = PagePrompts::Desktop();
    QTableWidget* list_ = nullptr;
    ProcessingIndicator processing_;
    Kestrin::UI::BasicButton* restore_ = nullptr;
    Kestrin::UI::BasicButton* delete_ = nullptr;
    Kestrin::UI::BasicButton* delete_all_ = nullptr;
    QMenu* menu_ = nullptr;
    PartedListing<Quarantine> listing_;
    ListedChange<Quarantine> change_;
    QStringList selected_ids_;
    int restore_index_ = 0;
};

}  // namespace Velnor::Gui
