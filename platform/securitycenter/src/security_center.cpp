#include "platform/security_center.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/locations.h"
#include "platform/text.h"

namespace platform::securitycenter {
namespace {

std::string Folder() { return UnderRoot(locations::kRunFolder) + "/security-center"; }

std::string FileOf(Interface which) {
    return Folder() + (which == Interface::First ? "/first" : "/second");
}

bool Save(Interface which, const StandInRecord& record) {
    std::string run = UnderRoot(locations::kRunFolder);
    for (const std::string& folder : {UnderRoot("/run"), run, Folder()})
        ::mkdir(folder.c_str(), 0755);
    std::string path = FileOf(which);
    std::string aside = path + ".new";
    {
        std::ofstream out(aside, std::ios::trunc);
        out << (record.registered ? 1 : 0) << '\n'
            << record.executablePath << '\n'
            << record.displayName << '\n'
            << record.state << '\n'
            << record.upToDate << '\n';
        if (!out.flush()) return false;
    }
    return std::rename(aside.c_str(), path.c_str()) == 0;
}

class StandIn final : public IProductRegistration {
  public:
    explicit StandIn(Interface which) : which_(which) {}

    HRESULT Register(const std::u16string& executablePath,
                     const std::u16string& displayName) override {
        StandInRecord record = ReadStandIn(which_);
        record.registered = true;
        record.executablePath = platform::ToUtf8(executablePath);
        record.displayName = platform::ToUtf8(displayName);
        return Save(which_, record) ? S_OK : E_FAIL;
    }
    HRESULT Unregister() override {
        StandInRecord record = ReadStandIn(which_);
        if (!record.registered) return kNotRegistered;
        return Save(which_, StandInRecord{}) ? S_OK : E_FAIL;
    }
    HRESULT ReportStatus(int32_t state, int32_t upToDate) override {
        StandInRecord record = ReadStandIn(which_);
        if (!record.registered) return kNotRegistered;
        record.state = state;
        record.upToDate = upToDate;
        return Save(which_, record) ? S_OK : E_FAIL;
    }

  private:
    Interface which_;
};

}  // namespace

HRESULT OpenStandIn(Interface which, std::unique_ptr<IProductRegistration>& out) {
    out = std::make_unique<StandIn>(which);
    return S_OK;
}

StandInRecord ReadStandIn(Interface which) {
    StandInRecord record;
    std::ifstream in(FileOf(which));
    std::string line;
    if (!std::getline(in, line)) return record;
    record.registered = line == "1";
    std::getline(in, record.executablePath);
    std::getline(in, record.displayName);
    if (std::getline(in, line)) record.state = std::atoi(line.c_str());
    if (std::getline(in, line)) record.upToDate = std::atoi(line.c_str());
    return record;
}

}  // namespace platform::securitycenter
