// The service's side of the network filter device: opening it, the one routine through
// which every request goes, the start sequence that loads the service's filter program,
// and the receive and send requests of the packet thread.
//
// The device is the vnetflt daemon's root-only SOCK_SEQPACKET socket (DevicePath()); a
// handle is the connected socket's descriptor, -1 when closed. Failures return false and
// leave errno as the last error (EINVAL for the invalid-parameter cases).
//
// Thread contract: the start sequence runs once before the packet thread exists; after
// it only the packet thread issues requests, one at a time. ShutdownDevice may be called
// from any thread to end a waiting Recv.
#pragma once

#include <cstdint>
#include <functional>

#include "netfilter/protocol.h"

namespace Velnor::NetFilter {

// The address record exactly as the device reads and writes it (12 bytes).
struct NetFilterAddress {
    uint32_t interfaceIndex = 0;
    uint32_t subInterfaceIndex = 0;
    uint8_t direction = 0;  // 0 outbound, 1 inbound
    uint8_t unused[3] = {};
};
static_assert(sizeof(NetFilterAddress) == netfilter::kAddressSize);

inline constexpr uint64_t kServicePriorityArgument = 33172;  // 32768 + 404
inline constexpr uint64_t kServiceQueueLength = 8192;
inline constexpr uint64_t kServiceQueueTime = 1024;
inline constexpr uint32_t kReceiveBuffer = 0xFFFF;

// The process-wide handle, opened by the start sequence (-1 while closed).
extern int DeviceHandle;

// Connects to the device; the handle or -1 (errno set). Only a daemon running as root is
// accepted as the device.
int OpenDevice();
// Ends a waiting Recv (it fails with ECANCELED); the handle stays allocated.
void ShutdownDevice();

// One request: the header built from magic, version, selector and argument, the data
// buffer (input for START_FILTER and SEND, room for the answer for RECV and GET_PARAM).
// For RECV and SEND the argument is the address of the caller's NetFilterAddress, which
// is read (SEND) or filled (RECV) here. `bytes` is written only on success. Requests other
// than RECV wait at most 10 s for their answer; RECV waits until a packet arrives or the
// handle is shut down (then errno is ECANCELED).
bool IoControl(int handle, netfilter::ControlCode code, uint8_t selector, uint64_t argument, void* data,
               uint32_t length, uint32_t* bytes);
bool IoControlSync(int handle, netfilter::ControlCode code, uint8_t selector, uint64_t argument, void* data,
                   uint32_t length);

// Parameter 0 (queue length, 1 to 8192) or 1 (queue time in ms, 128 to 2048) on the
// process-wide handle; anything else: false, errno EINVAL, no request.
bool SetParam(uint8_t parameter, uint64_t value);
// Receives one diverted packet into a 65535-byte buffer.
bool Recv(uint8_t* buffer, NetFilterAddress* address, uint32_t* length);
// Hands a packet back (a received one goes on; another one is sent anew).
bool Send(const uint8_t* packet, uint32_t length, const NetFilterAddress* address);

// The start sequence: open, compile ServiceFilterText, set the priority, start the
// filter, tune the queue, then call startPacketThread. False when the device is absent or
// a step up to the filter's start failed (the handle is then closed); the queue-tuning
// failures print their text and go on.
bool StartNetFilterDevice(const std::function<void()>& startPacketThread);

}  // namespace Velnor::NetFilter
