// When a peer that must answer probes has been silent too long: the daemon's watch of the
// scan client that reads its opens. Times are passed in. One thread.
#pragma once

#include <chrono>

namespace fsfilter {

class PeerWatch {
  public:
    using Clock = std::chrono::steady_clock;
    // A probe every `probeEvery` while the peer is watched; silent once nothing was heard of
    // it for `silentLimit`.
    PeerWatch(std::chrono::milliseconds probeEvery, std::chrono::milliseconds silentLimit)
        : probeEvery_(probeEvery), silentLimit_(silentLimit) {}

    void Start(Clock::time_point now) {
        watching_ = true;
        heard_ = now;
        nextProbe_ = now + probeEvery_;
    }
    void Stop() { watching_ = false; }
    bool Watching() const { return watching_; }
    // The peer answered (or showed otherwise that it runs).
    void Answered(Clock::time_point now) { heard_ = now; }

    enum class Due { Nothing, Probe, Silent };
    // What is due at `now`; a probe is due once each `probeEvery`.
    Due Check(Clock::time_point now) {
        if (!watching_) return Due::Nothing;
        if (now >= heard_ + silentLimit_) return Due::Silent;
        if (now < nextProbe_) return Due::Nothing;
        nextProbe_ = now + probeEvery_;
        return Due::Probe;
    }
    Clock::time_point NextDue() const {
        if (!watching_) return Clock::time_point::max();
        return std::min(nextProbe_, heard_ + silentLimit_);
    }

  private:
    std::chrono::milliseconds probeEvery_, silentLimit_;
    bool watching_ = false;
    Clock::time_point heard_, nextProbe_;
};

}  // namespace fsfilter
