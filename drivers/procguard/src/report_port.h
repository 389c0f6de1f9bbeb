// The guard's report port (procguard/exec_reports.h): a root-only SOCK_SEQPACKET socket
// that serves one client at a time, and only a peer running as root. Reports go out as
// they come and never wait: with no client, or one that does not read, a report is dropped
// and counted, and the client hears the counts (a Lost record) before its next report.
//
// One thread (the daemon's loop); the loop waits on ListenerFd and ClientFd.
#pragma once

#include <span>
#include <string>

#include "platform/unique_fd.h"
#include "procguard/exec_reports.h"

namespace procguard {

class ReportPort {
  public:
    ReportPort() = default;
    ~ReportPort();  // removes the socket
    ReportPort(const ReportPort&) = delete;
    ReportPort& operator=(const ReportPort&) = delete;

    // Makes the socket at ReportPortPath() (mode 0600); 0 or an errno value, with the reason.
    int Listen(std::string* error);
    int ListenerFd() const { return listener_.Get(); }
    // The client's connection, -1 while there is none.
    int ClientFd() const { return client_.Get(); }

    // A peer came: it becomes the client when it runs as root and no other client is there.
    void Accept();
    // A connection made elsewhere (a test's socket pair), served as an accepted one.
    void Adopt(platform::UniqueFd fd);
    // The client's connection is readable: what it sent is dropped; its end is noticed.
    void OnClient();

    // One report for the client: sent at once, or dropped and counted.
    void Offer(const ExecReport& report);
    // The kernel's count of reports it dropped with its buffer full (a total).
    void KernelDropped(uint64_t total);
    const ReportsLost& Lost() const { return lost_; }

  private:
    // False when the record did not go; a client that has gone is let go.
    bool Send(std::span<const uint8_t> record);
    // Sends the counts when the client has not heard them yet.
    bool TellLost();

    platform::UniqueFd listener_;
    platform::UniqueFd client_;
    std::string path_;
    ReportsLost lost_;
    ReportsLost told_;  // what the present client has heard
};

}  // namespace procguard
