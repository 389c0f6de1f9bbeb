#include "velnor/requests/host_components.h"

#include <exception>

namespace Velnor::Requests {

void HostComponents::LoadStoredLists() {
    try {
        schedules.Load();
        records.LoadRemovableDiskWhiteList();
    } catch (const std::exception& error) {
        log(std::string("Stored lists not loaded: ") + error.what());
    }
}

}  // namespace Velnor::Requests
