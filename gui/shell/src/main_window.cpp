#include "gui/main_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace Velnor::Gui {

namespace {

// String ids of the resource library's text table.
constexpr int kTitleText = 1;
constexpr int kProtectedText = 2;
constexpr int kUnprotectedText = 3;
constexpr int kConnectingText = 4;

struct PageInfo {
    int id;
    const char* title;
};

constexpr PageInfo kPages[] = {
    {kHomePage, "Home"},           {kScanPage, "Scan"},       {kScanProgressPage, "Scan progress"},
    {kUpdatePage, "Update"},       {kQuarantinePage, "Quarantine"},
    {kAboutPage, "About"},         {kHelpPage, "Help"},       {kSettingsPage, "Settings"},
};

const char* OnOff(bool on) { return on ? "On" : "Off"; }

}  // namespace

MainWindow::MainWindow(GuiContext& context, QWidget* parent)
    : GuiDialog(context.Bridge(), 0, parent), context_(context) {
    setWindowTitle(Text(kTitleText, "Velnor"));
    setObjectName("VelnorMainWindow");
    resize(760, 480);

    auto* layout = new QVBoxLayout(this);
    headline_ = new QLabel(this);
    QFont big = headline_->font();
    big.setPointSize(big.pointSize() + 8);
    big.setBold(true);
    headline_->setFont(big);
    layout->addWidget(headline_);
    details_ = new QLabel(this);
    details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(details_);

    auto* body = new QHBoxLayout();
    auto* navigation = new QVBoxLayout();
    pages_ = new QStackedWidget(this);
    for (const PageInfo& page : kPages) {
        const QString title = Text(page.id, page.title);
        auto* placeholder = new QLabel(title, pages_);
        placeholder->setAlignment(Qt::AlignCenter);
        placeholder->setObjectName(QString("page%1").arg(page.id));
        page_index_[page.id] = pages_->addWidget(placeholder);
        if (page.id == kScanProgressPage || page.id == kSettingsPage) continue;
        auto* button = new QPushButton(title, this);
        connect(button, &QPushButton::clicked, this, [this, id = page.id] { ShowPage(id); });
        navigation->addWidget(button);
    }
    navigation->addStretch();
    body->addLayout(navigation);
    body->addWidget(pages_, 1);
    layout->addLayout(body, 1);

    connect(&context_, &GuiContext::stateChanged, this, &MainWindow::Refresh);
    ShowPage(kHomePage);
    Refresh();
}

QString MainWindow::Text(int id, const char* fallback) const {
    const QString text = context_.Resources().LoadString(id);
    return text.isEmpty() ? QString::fromUtf8(fallback) : text;
}

void MainWindow::ShowPage(int page_id) {
    auto found = page_index_.find(page_id);
    if (found == page_index_.end()) found = page_index_.find(kHomePage);
    pages_->setCurrentIndex(found.value());
    current_page_ = found.key();
}

void MainWindow::Act(const CommandLine& command) {
    switch (command.Command().Type) {
        case kScanCommand: {
            const QStringList paths = command.ScanPaths();
            if (paths.isEmpty()) break;  // nothing usable to scan: the scan page opens
            ServiceScanFilesRequest request;
            for (const QString& path : paths) request.Paths.push_back(path.toStdU16String());
            SendRequest(ServiceRequest::Make<ServiceRequestKind::ScanFiles>(request));
            break;
        }
        case kScanRemovableDrivesCommand:
            SendRequest(ServiceRequest::Make<ServiceRequestKind::ScanRemovableDrives>(
                ServiceScanFilesRequest{}));
            break;
        default:
            break;
    }
    ShowPage(command.TargetPage());
}

void MainWindow::Refresh() {
    const ServiceState& state = context_.State();
    const bool protected_all =
        state.ComputerProtection && state.WebProtection && state.ProtectionSwitch3;
    if (!context_.IsConnected())
        headline_->setText(Text(kConnectingText, "Connecting to the protection service..."));
    else
        headline_->setText(protected_all ? Text(kProtectedText, "Your computer is protected")
                                         : Text(kUnprotectedText, "Protection is off"));
    const QString updated = context_.FormatDateTime();
    details_->setText(
        QString("Computer protection: %1    Web protection: %2    E-mail protection: %3\n"
                "Notifications: %4    Update available: %5\n"
                "Build %6, signatures %7, last update: %8")
            .arg(OnOff(state.ComputerProtection), OnOff(state.WebProtection),
                 OnOff(state.ProtectionSwitch3), state.NotificationsDisabled ? "Off" : "On",
                 state.UpdateAvailable ? "Yes" : "No")
            .arg(state.BuildNumber)
            .arg(state.VersionNumber)
            .arg(updated.isEmpty() ? QString("never") : updated));
}

}  // namespace Velnor::Gui
