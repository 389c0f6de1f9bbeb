// Filter programs the driver's tests share, written as the device takes them.
#pragma once

#include <vector>

#include "netfilter/protocol.h"

namespace netfilter_testing {

// The shape of the web filter's program: outbound IPv4 UDP to port 53 with data, or TCP to
// port 80 with data (either direction, either family). Six instructions:
// outbound? IPv4? udp.DstPort == 53? udp.PayloadLength > 0? tcp.DstPort == 80? tcp.PayloadLength > 0?
inline const std::vector<netfilter::Instruction> kWebProgram = {
    {2, 1, 1, 4, {}},   {5, 1, 2, 4, {}},       {54, 0, 3, 4, {53, 0, 0, 0}},
    {57, 4, 129, 4, {}}, {39, 0, 5, 130, {80, 0, 0, 0}}, {52, 4, 129, 130, {}},
};

}  // namespace netfilter_testing
