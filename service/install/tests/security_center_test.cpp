#include "velnor/install/security_center.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

using namespace Velnor::Install;

namespace {

using platform::securitycenter::Interface;
using platform::securitycenter::IProductRegistration;
using platform::securitycenter::kNotRegistered;
using platform::securitycenter::kPending;

// A centre whose answers the test scripts: each interface answers every call with its
// configured result, and counts the calls.
struct ScriptedCentre {
    std::map<Interface, HRESULT> open{{Interface::First, S_OK}, {Interface::Second, S_OK}};
    std::map<Interface, HRESULT> report{{Interface::First, S_OK}, {Interface::Second, S_OK}};
    std::map<Interface, int> reports, registrations, opens;
    int sleeps = 0;

    SecurityCenter Make() {
        struct Double : IProductRegistration {
            ScriptedCentre* centre;
            Interface which;
            HRESULT Register(const std::u16string&, const std::u16string&) override {
                ++centre->registrations[which];
                centre->report[which] = S_OK;  // known from now on
                return S_OK;
            }
            HRESULT Unregister() override { return centre->report[which]; }
            HRESULT ReportStatus(int32_t, int32_t) override {
                ++centre->reports[which];
                return centre->report[which];
            }
        };
        return SecurityCenter(
            [this](Interface which, std::unique_ptr<IProductRegistration>& out) {
                ++opens[which];
                if (open[which] != S_OK) return open[which];
                auto product = std::make_unique<Double>();
                product->centre = this;
                product->which = which;
                out = std::move(product);
                return S_OK;
            },
            [this](std::chrono::milliseconds) { ++sleeps; },
            u"/opt/VELNOR/Granite/Velnor.Connector.Cli");
    }
};

TEST(SecurityCenterTest, BusyCentreIsAskedTenTimesPerCall) {
    ScriptedCentre centre;
    centre.open[Interface::First] = kPending;
    centre.open[Interface::Second] = kPending;
    SecurityCenter sc = centre.Make();
    EXPECT_EQ(sc.ReportSecurityCenterStatus(0, true), kPending);
    EXPECT_EQ(centre.opens[Interface::First], 10);
    EXPECT_EQ(centre.opens[Interface::Second], 10);
}

TEST(SecurityCenterTest, UnknownProductIsRegisteredAndReportedAgain) {
    ScriptedCentre centre;
    centre.report[Interface::First] = kNotRegistered;
    centre.report[Interface::Second] = kNotRegistered;
    SecurityCenter sc = centre.Make();
    EXPECT_EQ(sc.ReportSecurityCenterStatus(2, false), S_OK);
    EXPECT_EQ(centre.registrations[Interface::First], 1);
    EXPECT_EQ(centre.registrations[Interface::Second], 1);
    // The first pass did not ask the second interface; the second pass asked both.
    EXPECT_EQ(centre.reports[Interface::Second], 2);  // once in registration, once reporting
}

TEST(SecurityCenterTest, SecondInterfaceIsToldWhenTheFirstFails) {
    ScriptedCentre centre;
    centre.report[Interface::First] = E_FAIL;
    SecurityCenter sc = centre.Make();
    EXPECT_EQ(sc.ReportSecurityCenterStatus(0, true), S_OK);
    EXPECT_EQ(centre.reports[Interface::Second], 1);

    ScriptedCentre broken;
    broken.report[Interface::Second] = E_ACCESSDENIED;
    SecurityCenter failing = broken.Make();
    EXPECT_EQ(failing.ReportSecurityCenterStatus(0, true), E_ACCESSDENIED);
}

TEST(SecurityCenterTest, StandInRecordsRegistrationAndStatus) {
    char pattern[] = "/tmp/velnor-sc-XXXXXX";
    std::string root = ::mkdtemp(pattern);
    ::setenv("VELNOR_ROOT", root.c_str(), 1);
    SecurityCenter sc(
        platform::securitycenter::OpenStandIn, [](std::chrono::milliseconds) {},
        u"/opt/VELNOR/Granite/Velnor.Connector.Cli");
    EXPECT_EQ(sc.ReportSecurityCenterStatus(2, true), S_OK);
    auto record = platform::securitycenter::ReadStandIn(Interface::Second);
    EXPECT_TRUE(record.registered);
    EXPECT_EQ(record.displayName, "VELNOR Granite");
    EXPECT_EQ(record.state, 2);
    EXPECT_EQ(record.upToDate, 1);
    EXPECT_EQ(sc.UnregisterFromSecurityCenter(), S_OK);
    EXPECT_FALSE(platform::securitycenter::ReadStandIn(Interface::First).registered);
    ::unsetenv("VELNOR_ROOT");
    std::filesystem::remove_all(root);
}

}  // namespace
