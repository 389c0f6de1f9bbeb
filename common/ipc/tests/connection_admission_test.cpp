#include <gtest/gtest.h>

#include "ipc/pipe_server.h"

namespace {

using Kestrin::ConnectionAdmission;
using Outcome = ConnectionAdmission::Outcome;

// Ordinary users fill the total between them; administrators have a reserve beyond it and
// root one beyond theirs, so that neither is turned away while ordinary users hold every
// place they may.
TEST(ConnectionAdmissionTest, OrdinaryUsersLeaveTheReservesToAdministratorsAndRoot) {
    ConnectionAdmission admission;
    Kestrin::ConnectionLimits limits;
    limits.total = 4;
    limits.adminReserve = 2;
    limits.rootReserve = 1;
    limits.perUser = 3;
    admission.SetLimits(limits);
    struct Step {
        uid_t uid;
        bool administrator;
        Outcome outcome;
    };
    const Step steps[] = {
        {1000, false, Outcome::Admitted}, {1000, false, Outcome::Admitted},
        {1000, false, Outcome::Admitted}, {1000, false, Outcome::UserFull},
        {1001, false, Outcome::Admitted}, {1001, false, Outcome::Full},  // the total is taken
        // An administrator uses its reserve, within its own cap as a user.
        {2000, true, Outcome::Admitted},  {2000, true, Outcome::Admitted},
        {2000, true, Outcome::Full},      {2001, true, Outcome::Full},
        // Root's own reserve lies beyond the administrators'.
        {0, false, Outcome::Admitted},    {0, false, Outcome::Full},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(admission.TryAdmit(step.uid, step.administrator), step.outcome)
            << step.uid << " with " << admission.Admitted() << " admitted";
    }
    EXPECT_EQ(admission.Admitted(), 7u);
    // A place an ordinary user gives up while the reserves are in use is no ordinary one
    // (every socket counts against the total); one root gives up is an administrator's.
    admission.Release(1000);
    EXPECT_EQ(admission.TryAdmit(1002), Outcome::Full);
    EXPECT_EQ(admission.TryAdmit(2001, true), Outcome::Full);
    admission.Release(0);
    EXPECT_EQ(admission.TryAdmit(2001, true), Outcome::Admitted);
}

}  // namespace
