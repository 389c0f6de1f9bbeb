// When a daemon probes the peer it hands work to, and when that peer counts as silent: the
// watch a driver daemon keeps of a client that reads on its behalf (a handed packet queue, a
// group of opens), so that a client that stops answering (stopped, wedged, starved) is
// taken back and the daemon's documented fail-safe holds again.
//
// The rule, given a probe interval P and a silence limit S (P < S):
// - A probe is due P after the peer was last heard from, and every P after that while it
//   stays unanswered: a peer that answers each probe sees one every P, and one that is
//   busy anyway (anything heard counts as an answer) sees none.
// - The peer is silent once nothing was heard from it for S, and its first unanswered probe
//   went out at least S - P ago. The second condition keeps a late watcher fair: a watcher
//   that was itself kept from running (stopped, or starved on a loaded machine) sends its
//   probe late, and the peer still gets S - P to answer it before it counts as silent.
//   A watcher on time sends the probe at P, so both conditions then fall together, at S.
// So a peer that stops answering is found silent within S of its last answer (plus however
// late the watcher looks), and a peer is never found silent without a probe it had S - P
// to answer.
//
// Pure: the times are passed in (any steady clock's time points), nothing is read, slept
// or sent here; the caller probes and takes the peer back. Not thread-safe: one owner.
#pragma once

#include <chrono>

namespace platform::drivers {

class PeerWatch {
public:
    using Clock = std::chrono::steady_clock;
    enum class Due {
        Nothing,  // nothing to do until NextDue()
        Probe,    // send the peer a probe now (counted as sent)
        Silent,   // the peer answered nothing within the limits: take it back
    };

    // A probe interval of zero or not below the limit is cut to half the limit, so that the
    // peer always has time to answer a probe. Not watching until Start.
    PeerWatch(Clock::duration probeEvery, Clock::duration silentLimit);

    // New limits for a watch that may be running: what was heard and sent so far stands.
    void SetLimits(Clock::duration probeEvery, Clock::duration silentLimit);
    Clock::duration ProbeEvery() const { return probeEvery_; }
    Clock::duration SilentLimit() const { return silentLimit_; }

    // Begins watching as if the peer had just been heard from; Stop ends it (Check then says
    // Nothing and NextDue is Clock::time_point::max()).
    void Start(Clock::time_point now);
    void Stop();
    bool Watching() const { return watching_; }

    // Something came from the peer (an answer to a probe, or any other message). Ignored
    // while not watching; a time before the last one heard changes nothing.
    void Answered(Clock::time_point now);

    // What is due at `now`. Probe counts the probe as sent at `now`; Silent stays the answer
    // until the peer is heard from or the watch stops.
    Due Check(Clock::time_point now);

    // When Check next has something to say: the time to sleep until.
    Clock::time_point NextDue() const;

    // How long the peer has been silent at `now` (zero while not watching), for the log.
    Clock::duration Silence(Clock::time_point now) const;

private:
    Clock::time_point SilentAt() const;

    Clock::duration probeEvery_, silentLimit_;
    bool watching_ = false;
    Clock::time_point heard_{};       // the peer was last heard from
    Clock::time_point nextProbe_{};   // the next probe is due
    Clock::time_point firstProbe_{};  // the first probe since heard_ went out (when probed_)
    bool probed_ = false;             // a probe went out since heard_
};

}  // namespace platform::drivers
