// Values this suite gives event fields beyond those the clients already know.
#pragma once

#include <cstdint>

// The Action of a real-time detection (event 4) as the refused opener of another's file
// hears of it: the open was refused; the event names the path alone.
inline constexpr int32_t kFileEndActionOpenRefused = 5;

// The AnalysisStatus of event 7 for a submission that cannot go anywhere: no update server,
// where submissions go, is set. The submission is then listed as failed.
inline constexpr int32_t kAnalysisStatusNotSetUp = 6;
