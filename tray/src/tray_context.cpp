#include "tray/tray_context.h"

#include <QDir>

#include "ui/qt/process_instance.h"

namespace Velnor::Tray {

TrayContext::TrayContext(Kestrin::UI::ServiceEventBridge& bridge,
                         std::shared_ptr<Kestrin::UI::ResourceHandle> resources,
                         QString program_folder, QObject* parent)
    : QObject(parent),
      bridge_(bridge),
      resources_(std::move(resources)),
      program_folder_(std::move(program_folder)),
      cache_(bridge) {
    if (!resources_) resources_ = std::make_shared<Kestrin::UI::ResourceHandle>();
    connect(&cache_, &Kestrin::UI::ServiceStateCache::stateChanged, this, &TrayContext::stateChanged);
}

TrayContext::~TrayContext() = default;

void TrayContext::Send(const SerializedObject& request) { bridge_.SendRequest(request, this); }

void TrayContext::SendGuarded(Kestrin::UI::GuardedChange change, QObject* guard) {
    Kestrin::UI::SendGuardedChange(bridge_, guard ? guard : this,
                                   Text(Kestrin::UI::kAdministratorNeededText), std::move(change));
}

bool TrayContext::StartGui(const QStringList& arguments) {
    auto launch = Velnor::details::ProcessInstance::Create();
    launch->UseShell = false;
    launch->File = QDir(program_folder_).filePath(kGuiProgram);
    launch->Parameters = arguments;
    return launch->Start();
}

}  // namespace Velnor::Tray
