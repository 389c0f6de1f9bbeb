#include "gui/pages/analysis_wizard.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>

#include "gui/pages/dialog_template.h"
#include "gui/pages/manage_common.h"

namespace Velnor::Gui {

namespace {

QRect Du(int x, int y, int w, int h) { return DialogUnitsToPixels(x, y, w, h); }

// A static text of a template; texts taller than one line wrap. Always plain text: no
// text a user typed reaches a label, and none is read as markup.
QLabel* Label(QWidget* parent, const QString& text, const QRect& rect, int id = -1) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    const bool one_line = rect.height() <= DialogUnitsY(8);
    label->setGeometry(rect);
    label->setWordWrap(!one_line);
    if (one_line) FitLineHeight(label);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (id >= 0) label->setObjectName(QString::number(id));
    return label;
}

QComboBox* DropDownList(QWidget* parent, int id, const QRect& rect, const QStringList& lines) {
    auto* list = new QComboBox(parent);
    list->setObjectName(QString::number(id));
    list->setGeometry(rect);
    list->addItems(lines);
    list->setCurrentIndex(0);
    return list;
}

void SetTextOf(QWidget* box, const QString& text) {
    if (auto* line = qobject_cast<QLineEdit*>(box))
        line->setText(text);
    else if (auto* lines = qobject_cast<QPlainTextEdit*>(box))
        lines->setPlainText(text);
}

QStringList ChooseFiles(QWidget* parent, const QString& current) {
    return QFileDialog::getOpenFileNames(parent, QString(), current);
}

// The boxes of a second page: id, template place (dialog units), several lines.
struct Box {
    int id;
    int x, y, w, h;
    bool multi_line;
};

// The caption of the template each page is made on.
const char* CaptionOf(int page) {
    return page == AnalysisWizard::kEntry ? "Suspected object" : "Required Information";
}

// The second page of each kind (kind list line 0 to 3).
constexpr int kSecondPage[4] = {AnalysisWizard::kSuspectedFile, AnalysisWizard::kSuspectedSite,
                                AnalysisWizard::kFalseFile, AnalysisWizard::kFalseSite};

std::u16string U16(const QString& text) { return text.toStdU16String(); }

}  // namespace

AnalysisWizard::AnalysisWizard(GuiContext& context, const std::optional<Quarantine>& quarantined,
                               QWidget* parent)
    : GuiDialog(context.Bridge(), kEntry, parent), context_(context) {
    choose_files = ChooseFiles;
    setObjectName("AnalysisWizard");
    setWindowTitle(Text(403));
    const WizardFrame frame = WizardFrame::Make(this, Du(0, 0, 275, 216).size());
    stack_ = frame.stack;
    back_ = frame.back;
    next_ = frame.next;
    finish_ = frame.finish;
    cancel_ = frame.cancel;
    // Enter in a box presses no button (the browse button would be the first in line).
    for (QPushButton* button : {back_, next_, finish_, cancel_}) button->setAutoDefault(false);
    connect(back_, &QPushButton::clicked, this, &AnalysisWizard::Back);
    connect(next_, &QPushButton::clicked, this, [this] { Next(); });
    connect(finish_, &QPushButton::clicked, this, [this] { Finish(); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

    BuildEntryPage();
    if (quarantined && !quarantined->Name.empty()) {
        // A quarantined file is submitted as a suspected file, and only that file.
        from_quarantine_ = true;
        file_->setText(QString::fromStdU16String(quarantined->Name));
        browse_->setEnabled(false);
        kinds_->setEnabled(false);
    }
    ShowPage(kEntry);
}

void AnalysisWizard::BuildEntryPage() {
    entry_ = new QWidget(stack_);
    entry_->setObjectName(QString::number(kEntry));
    Label(entry_, "Reason for sending the file", Du(0, 0, 275, 8));
    kinds_ = DropDownList(entry_, 1006, Du(0, 11, 275, 14),
                          {Text(477), Text(478), Text(479), Text(480)});
    file_label_ = Label(entry_, "File", Du(0, 26, 275, 8), 1008);
    site_label_ = Label(entry_, "Site", Du(0, 26, 275, 8), 1011);
    site_ = new QLineEdit(entry_);
    site_->setObjectName("1010");
    site_->setGeometry(Du(0, 36, 275, 14));
    browse_ = new QPushButton("...", entry_);
    browse_->setObjectName("1005");
    browse_->setAutoDefault(false);
    browse_->setGeometry(Du(252, 36, 23, 14));
    file_ = new QLineEdit(entry_);
    file_->setObjectName("1009");
    file_->setGeometry(Du(0, 36, 247, 14));
    // A path comes only from the file choice or from the quarantine record.
    file_->setEnabled(false);
    Label(entry_, "Contact e-mail", Du(0, 54, 275, 8));
    email_ = new QLineEdit(entry_);
    email_->setObjectName("1007");
    email_->setGeometry(Du(0, 64, 275, 14));
    Label(entry_,
          "Contact e-mail, will be send with suspected files to VELNOR Labs. It can be used to "
          "contact with you if need extra information for analysis. \n Entering e-mail adress "
          "is optional.",
          Du(0, 83, 275, 50));
    OnKindChanged(0);
    connect(kinds_, &QComboBox::currentIndexChanged, this, &AnalysisWizard::OnKindChanged);
    connect(browse_, &QPushButton::clicked, this, &AnalysisWizard::OnChooseFile);
    connect(file_, &QLineEdit::textChanged, this, &AnalysisWizard::UpdateEntryButtons);
    connect(site_, &QLineEdit::textChanged, this, &AnalysisWizard::UpdateEntryButtons);
    stack_->addWidget(entry_);
}

QWidget* AnalysisWizard::BuildSecondPage(int page) {
    auto* widget = new QWidget(stack_);
    widget->setObjectName(QString::number(page));
    std::vector<Box> boxes;
    switch (page) {
        case kSuspectedFile:
            Label(widget, "* Observed signs and symptoms of malware infection:", Du(0, 0, 275, 8));
            Label(widget, "File source (URL adress or vendor):", Du(0, 42, 275, 8));
            Label(widget, "Notes and additional informations:", Du(0, 84, 275, 8));
            Label(widget,
                  "* Parameter is required\n\nProviding additional information will significantly "
                  "help our laboratories in the identification and processing of samples.  ",
                  Du(0, 124, 275, 44));
            boxes = {{1014, 0, 10, 275, 28, true}, {1013, 0, 52, 275, 28, true},
                     {1012, 0, 94, 275, 28, true}};
            break;
        case kSuspectedSite:
            Label(widget, "*What is the problem with the site?", Du(0, 0, 275, 8));
            // Made anew with its page: the first line is chosen again on every visit.
            DropDownList(widget, 1016, Du(0, 11, 275, 14),
                         {Text(481), Text(482), Text(483), Text(484)});
            Label(widget, "Notes and additional informations", Du(0, 26, 275, 8));
            Label(widget, "* Parameter is required", Du(0, 66, 275, 8));
            Label(widget,
                  "Providing additional information will significantly help our laboratories in "
                  "the identification and processing of samples.",
                  Du(0, 79, 275, 17));
            boxes = {{1015, 0, 36, 275, 28, true}};
            break;
        case kFalseFile:
            Label(widget, "* Application name and version", Du(0, 0, 275, 8));
            Label(widget, "** File source (URL adress or vendor)", Du(0, 42, 275, 8));
            Label(widget, "** Application's purpose", Du(0, 84, 275, 8));
            Label(widget, "Notes and additional informations", Du(0, 126, 275, 8));
            Label(widget,
                  "* Parameter is required\n**At least on parameter is required\n\nProviding "
                  "additional information will significantly help our laboratories in the "
                  "identification and processing of samples.",
                  Du(0, 166, 275, 50));
            boxes = {{1017, 0, 10, 275, 28, true}, {1020, 0, 52, 275, 28, true},
                     {1018, 0, 94, 275, 28, true}, {1019, 0, 136, 275, 28, false}};
            break;
        case kFalseSite:
            Label(widget, "Notes and additional informations", Du(0, 0, 275, 8));
            Label(widget,
                  "Providing additional information will significantly help our laboratories in "
                  "the identification and processing of samples.",
                  Du(0, 40, 275, 44));
            boxes = {{1021, 0, 10, 275, 28, true}};
            break;
        default:
            break;
    }
    for (const Box& box : boxes) {
        QWidget* edit = nullptr;
        if (box.multi_line) {
            auto* lines = new QPlainTextEdit(widget);
            connect(lines, &QPlainTextEdit::textChanged, this, [this, lines, id = box.id] {
                texts_[id] = lines->toPlainText();
                UpdateSecondPageButtons();
            });
            edit = lines;
        } else {
            auto* line = new QLineEdit(widget);
            connect(line, &QLineEdit::textChanged, this, [this, id = box.id](const QString& text) {
                texts_[id] = text;
                UpdateSecondPageButtons();
            });
            edit = line;
        }
        edit->setObjectName(QString::number(box.id));
        edit->setGeometry(Du(box.x, box.y, box.w, box.h));
    }
    stack_->addWidget(widget);
    return widget;
}

QWidget* AnalysisWizard::Control(int id) const {
    return second_ ? second_->findChild<QWidget*>(QString::number(id)) : nullptr;
}

void AnalysisWizard::Type(int id, const QString& text) {
    if (QWidget* box = Control(id)) SetTextOf(box, text);
}

QString AnalysisWizard::Stored(int id) const {
    auto found = texts_.find(id);
    return found == texts_.end() ? QString() : found->second;
}

void AnalysisWizard::SetButtons(int buttons) {
    buttons_ = buttons;
    back_->setEnabled(buttons & kBack);
    next_->setEnabled(buttons & kNext);
    finish_->setEnabled(buttons & kFinish);
    cancel_->setEnabled(buttons & kCancel);
}

void AnalysisWizard::ShowPage(int page) {
    current_ = page;
    QWidget* widget = page == kEntry ? entry_ : second_;
    stack_->setCurrentWidget(widget);
    setWindowTitle(CaptionOf(page));
    if (page == kEntry) {
        UpdateEntryButtons();
        return;
    }
    // The page's boxes show what was typed into them before (setting the texts stores the
    // same texts again).
    for (QWidget* box : second_->findChildren<QWidget*>()) {
        bool number = false;
        const int id = box->objectName().toInt(&number);
        if (number && (qobject_cast<QLineEdit*>(box) || qobject_cast<QPlainTextEdit*>(box)))
            SetTextOf(box, Stored(id));
    }
    UpdateSecondPageButtons();
}

void AnalysisWizard::UpdateEntryButtons() {
    if (current_ != kEntry) return;
    // Next needs the object of the chosen kind: the file for the file kinds, the site for
    // the site kinds.
    const bool site = kinds_->currentIndex() == 1 || kinds_->currentIndex() == 3;
    SetButtons((site ? site_ : file_)->text().isEmpty() ? kCancel : kNext | kCancel);
}

void AnalysisWizard::UpdateSecondPageButtons() {
    if (current_ == kEntry || !second_) return;
    bool complete = true;
    if (current_ == kSuspectedFile) complete = !Stored(1014).isEmpty();
    if (current_ == kFalseFile)
        complete = !Stored(1017).isEmpty() && !Stored(1018).isEmpty() && !Stored(1020).isEmpty();
    SetButtons(complete ? kBack | kFinish | kCancel : kBack | kCancel);
}

void AnalysisWizard::OnKindChanged(int index) {
    const bool site = index == 1 || index == 3;
    file_label_->setVisible(!site);
    file_->setVisible(!site);
    browse_->setVisible(!site);
    site_label_->setVisible(site);
    site_->setVisible(site);
    UpdateEntryButtons();
}

void AnalysisWizard::OnChooseFile() {
    const QStringList chosen = choose_files(this, file_->text());
    if (chosen.isEmpty()) return;  // cancelled: the file box keeps its text
    // Several files chosen: their folder, as the desktop's multiple choice gives it first.
    file_->setText(chosen.size() == 1 ? chosen.front() : QFileInfo(chosen.front()).absolutePath());
}

bool AnalysisWizard::Next() {
    if (current_ != kEntry || !(buttons_ & kNext)) return false;
    const int kind = kinds_->currentIndex();
    if (kind < 0 || kind > 3) return false;
    if (second_) {
        stack_->removeWidget(second_);
        delete second_;
        second_ = nullptr;
    }
    second_ = BuildSecondPage(kSecondPage[kind]);
    ServiceSendToAnalysisRequest request;
    request.AnalysisType = kind + 1;
    request.FileName = U16(file_->text());
    request.SiteAddress = U16(site_->text());
    request.Email = U16(email_->text());
    request.IsQuarantineItem = from_quarantine_;
    request_ = std::move(request);
    ShowPage(kSecondPage[kind]);
    return true;
}

void AnalysisWizard::Back() {
    if (current_ == kEntry || !(buttons_ & kBack)) return;
    ShowPage(kEntry);
}

bool AnalysisWizard::Finish() {
    if (current_ == kEntry || !(buttons_ & kFinish)) return false;
    switch (current_) {
        case kSuspectedFile:
            request_.Symptoms = U16(Stored(1014));
            request_.Source = U16(Stored(1013));
            request_.Description = U16(Stored(1012));
            break;
        case kSuspectedSite: {
            auto* problems = qobject_cast<QComboBox*>(Control(1016));
            request_.Description = U16(Stored(1015));
            request_.WebSiteType = problems ? problems->currentIndex() + 1 : 1;
            break;
        }
        case kFalseFile:
            request_.ApplicationName = U16(Stored(1017));
            request_.ApplicationGoal = U16(Stored(1018));
            request_.Source = U16(Stored(1020));
            request_.Description = U16(Stored(1019));
            break;
        case kFalseSite:
            request_.Description = U16(Stored(1021));
            break;
    }
    // The outcome reaches the analysis page through the service's listing and status
    // events; the reply carries nothing.
    if (submit)
        submit(request_);
    else
        SendRequest(ServiceRequest::Make<ServiceRequestKind::SendToAnalysis>(request_));
    accept();
    return true;
}

}  // namespace Velnor::Gui
