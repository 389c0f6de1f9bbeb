// The analysis submission wizard: the first page chooses what is sent (a suspected file or
// site, a file or site wrongly detected), the object and a contact address; the second
// page, chosen by the kind, asks for the details. Finish sends one request 33 with the
// submission; Cancel sends nothing. Started for a quarantined file, the kind is fixed to a
// suspected file, the file is the quarantined one and the submission is flagged as coming
// from quarantine.
//
// Next replaces the second page as a whole (its controls are made anew, so the site's
// problem list starts on its first line again), while the texts typed into each second
// page's boxes are kept for the whole run. Nothing typed is checked: the address, the site
// and the path go to the service as typed, shown only as plain text.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>

#include "gui/gui_context.h"
#include "ipc/messages.h"
#include "ui/qt/gui_dialog.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace Velnor::Gui {

class AnalysisWizard : public Kestrin::UI::GuiDialog {
    Q_OBJECT

  public:
    // The pages by their template ids.
    enum Page : int {
        kEntry = 149, kSuspectedFile = 150, kSuspectedSite = 151, kFalseFile = 152,
        kFalseSite = 153,
    };
    // The wizard buttons a page enables (combinations of these).
    enum Buttons : int { kBack = 1, kNext = 2, kFinish = 4, kCancel = 0x10 };

    // quarantined: the quarantine record the submission is for; none for an empty start.
    AnalysisWizard(GuiContext& context, const std::optional<Quarantine>& quarantined = {},
                   QWidget* parent = nullptr);

    int CurrentPage() const noexcept { return current_; }
    // The buttons enabled now (kBack | kNext | kFinish | kCancel).
    int EnabledButtons() const noexcept { return buttons_; }
    // The submission as the pages filled it so far.
    const ServiceSendToAnalysisRequest& Request() const noexcept { return request_; }
    // The buttons of the wizard frame; each does nothing while disabled.
    bool Next();
    void Back();
    bool Finish();

    // The file choice of the "..." button: the chosen files (several may be chosen),
    // empty when cancelled. current is the file box's text. Tests replace it.
    std::function<QStringList(QWidget* parent, const QString& current)> choose_files;
    // Sends the finished submission (default: request 33 through the wizard). The page that
    // runs the wizard sends it itself, to read it back after the wizard closed.
    std::function<void(const ServiceSendToAnalysisRequest& request)> submit;
    void OnChooseFile();

    // Controls of the first page.
    QComboBox* KindList() const { return kinds_; }
    QLineEdit* FileBox() const { return file_; }
    QLineEdit* SiteBox() const { return site_; }
    QLineEdit* EmailBox() const { return email_; }
    QPushButton* BrowseButton() const { return browse_; }
    // A control of the current second page by its id (edits, the problem list); null
    // without one.
    QWidget* Control(int id) const;
    // Types into a box of the current second page (the text a user would type).
    void Type(int id, const QString& text);

  private:
    QString Text(int id) const { return context_.Resources().LoadString(id); }
    void BuildEntryPage();
    QWidget* BuildSecondPage(int page);
    void ShowPage(int page);
    void SetButtons(int buttons);
    void UpdateEntryButtons();
    void UpdateSecondPageButtons();
    void OnKindChanged(int index);
    QString Stored(int id) const;

    GuiContext& context_;
    ServiceSendToAnalysisRequest request_;
    bool from_quarantine_ = false;
    int current_ = kEntry;
    int buttons_ = kCancel;
    QStackedWidget* stack_ = nullptr;
    QWidget* entry_ = nullptr;
    QWidget* second_ = nullptr;  // the one second page in the wizard, if any
    QPushButton *back_ = nullptr, *next_ = nullptr, *finish_ = nullptr, *cancel_ = nullptr;

    QComboBox* kinds_ = nullptr;
    QLabel* file_label_ = nullptr;
    QLabel* site_label_ = nullptr;
    QLineEdit* file_ = nullptr;
    QLineEdit* site_ = nullptr;
    QPushButton* browse_ = nullptr;
    QLineEdit* email_ = nullptr;
    // The texts of the second pages' boxes by control id; they outlive the pages.
    std::map<int, QString> texts_;
};

}  // namespace Velnor::Gui
