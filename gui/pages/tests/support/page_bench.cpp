#include "support/page_bench.h"

#include <QCoreApplication>
#include <QDir>
#include <QWidget>

#include "ui/qt/resource_handle.h"

namespace page_testing {

SerializedObject SystemInfo(const InfoScript& script) {
    ServiceSystemInfoResponse info;
    info.ProgramVersion = script.program_version;
    info.DatabaseVersion = script.database_version;
    info.DatabaseDate = script.database_date;
    info.ReservedDate1 = script.update_date;
    info.NotificationsDisabled = script.notifications_disabled;
    info.ComputerProtection = script.computer;
    info.WebProtection = script.web;
    info.ProtectionSwitch3 = script.mail;
    // The service sends no passwords; should one come, the window must not keep it.
    info.SettingsPassword = u"kept-by-the-service";
    info.ResetPassword = u"kept-by-the-service";
    return ServiceResponse::MakeSystemInfo(info);
}

PageBench::PageBench(const std::u16string& pipe) {
    ui_testing::OffscreenApp();
    const std::u16string name = u"\\\\.\\pipe\\" + pipe;
    service_ = std::make_unique<ui_testing::ScriptedService>(name);
    service_->Answer(ServiceRequestKind::GetSystemInfo, SystemInfo({}));
    connector_ = std::make_unique<ServiceConnector>(name);
    bridge_ = std::make_unique<Kestrin::UI::ServiceEventBridge>(*connector_);
    context_ = std::make_unique<Velnor::Gui::GuiContext>(
        *bridge_, Kestrin::UI::ResourceHandle::Load(QString(VELNOR_BIN_DIR) +
                                                    "/libVelnor.Gui.Resource.so"));
    QObject::connect(context_.get(), &Velnor::Gui::GuiContext::systemInfoArrived,
                     [this] { ++infos_; });
}

PageBench::~PageBench() {
    context_.reset();
    bridge_.reset();
    connector_.reset();
    service_.reset();
}

bool PageBench::Connect() {
    connector_->Start();
    return ui_testing::PumpUntil([&] { return infos_ >= 1; }) &&
           service_->WaitForEventClients(1);
}

QImage Render(QWidget* widget) {
    QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(1.0);
    image.fill(Qt::transparent);
    widget->render(&image);
    return image.convertToFormat(QImage::Format_ARGB32);
}

bool SaveScreenshot(const QImage& image, const QString& name) {
    // A test run leaves the source tree as it is; scripts/screenshots.sh names docs/.
    QString folder = qEnvironmentVariable("VELNOR_GUI_SCREENSHOTS");
    if (folder.isEmpty()) folder = QCoreApplication::applicationDirPath() + "/screenshots/gui";
    QDir().mkpath(folder);
    return image.save(folder + "/" + name + ".png");
}

uint32_t ColourAt(const QImage& image, int x, int y) { return image.pixel(x, y); }

}  // namespace page_testing
