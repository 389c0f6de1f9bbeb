#include "platform/peer_watch.h"

#include <algorithm>

namespace platform::drivers {

PeerWatch::PeerWatch(Clock::duration probeEvery, Clock::duration silentLimit) {
    SetLimits(probeEvery, silentLimit);
}

void PeerWatch::SetLimits(Clock::duration probeEvery, Clock::duration silentLimit) {
    silentLimit_ = std::max(silentLimit, Clock::duration(2));
    probeEvery_ = probeEvery > Clock::duration::zero() && probeEvery < silentLimit_ ? probeEvery : silentLimit_ / 2;
    if (watching_ && !probed_) nextProbe_ = heard_ + probeEvery_;
}

void PeerWatch::Start(Clock::time_point now) {
    watching_ = true;
    probed_ = false;
    heard_ = now;
    nextProbe_ = now + probeEvery_;
}

void PeerWatch::Stop() { watching_ = false; }

void PeerWatch::Answered(Clock::time_point now) {
    if (!watching_ || now < heard_) return;
    heard_ = now;
    probed_ = false;
    nextProbe_ = now + probeEvery_;
}

PeerWatch::Clock::time_point PeerWatch::SilentAt() const {
    return std::max(heard_ + silentLimit_, firstProbe_ + (silentLimit_ - probeEvery_));
}

PeerWatch::Due PeerWatch::Check(Clock::time_point now) {
    if (!watching_) return Due::Nothing;
    if (probed_ && now >= SilentAt()) return Due::Silent;
    if (now < nextProbe_) return Due::Nothing;
    if (!probed_) {
        probed_ = true;
        firstProbe_ = now;
    }
    // A watcher that comes late sends one probe, not the ones it missed.
    nextProbe_ = now + probeEvery_;
    return Due::Probe;
}

PeerWatch::Clock::time_point PeerWatch::NextDue() const {
    if (!watching_) return Clock::time_point::max();
    return probed_ ? std::min(nextProbe_, SilentAt()) : nextProbe_;
}

PeerWatch::Clock::duration PeerWatch::Silence(Clock::time_point now) const {
    return watching_ && now > heard_ ? now - heard_ : Clock::duration::zero();
}

}  // namespace platform::drivers
