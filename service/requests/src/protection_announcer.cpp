#include "velnor/requests/protection_announcer.h"

namespace Velnor::Requests {

std::vector<ServiceEventKind> ProtectionAnnouncer::EventsBetween(std::optional<State> from,
                                                                 State to) {
    using Kind = ServiceEventKind;
    std::vector<Kind> kinds;
    const auto web = [&] {
        kinds.push_back(to.web ? Kind::WebProtectionEnabled : Kind::WebProtectionDisabled);
    };
    const auto mail = [&] {
        kinds.push_back(to.mail ? Kind::ProtectionSwitch3Enabled : Kind::ProtectionSwitch3Disabled);
    };
    if (from && from->computer == to.computer) {
        if (from->web != to.web) web();
        if (from->mail != to.mail) mail();
        return kinds;
    }
    // Only the event of all three tells computer protection; the others follow it.
    kinds.push_back(to.computer ? Kind::AllProtectionEnabled : Kind::AllProtectionDisabled);
    if (to.web != to.computer) web();
    if (to.mail != to.computer) mail();
    return kinds;
}

void ProtectionAnnouncer::SetTruth(std::function<State()> truth) {
    std::lock_guard hold(lock_);
    truth_ = std::move(truth);
}

void ProtectionAnnouncer::Send(ServiceEventKind kind, const std::function<void()>& change) {
    if (change) {
        {
            std::lock_guard hold(lock_);
            ++changing_;
        }
        change();
    }
    std::lock_guard hold(lock_);
    if (change) --changing_;
    events_.Send(kind);
    // Nobody was told anything yet: the clients take what protects for true, and now this.
    if (!told_ && !unsure_ && truth_) told_ = truth_();
    Note(kind);
    FollowHeld();
}

void ProtectionAnnouncer::Follow() {
    std::lock_guard hold(lock_);
    FollowHeld();
}

bool ProtectionAnnouncer::Answered(State state) {
    std::lock_guard hold(lock_);
    if (told_ && *told_ == state) return false;
    unsure_ = true;
    return true;
}

void ProtectionAnnouncer::Note(ServiceEventKind kind) {
    using Kind = ServiceEventKind;
    if (kind == Kind::AllProtectionEnabled || kind == Kind::AllProtectionDisabled) {
        const bool on = kind == Kind::AllProtectionEnabled;
        told_ = State{on, on, on};
        // It tells all three: no client is left taking anything else for true.
        unsure_ = false;
        return;
    }
    // One protection told while the others were never: what they are taken for is unknown.
    if (!told_) {
        unsure_ = true;
        return;
    }
    if (kind == Kind::WebProtectionEnabled || kind == Kind::WebProtectionDisabled)
        told_->web = kind == Kind::WebProtectionEnabled;
    if (kind == Kind::ProtectionSwitch3Enabled || kind == Kind::ProtectionSwitch3Disabled)
        told_->mail = kind == Kind::ProtectionSwitch3Enabled;
}

void ProtectionAnnouncer::FollowHeld() {
    if (!truth_ || changing_ > 0) return;
    const State now = truth_();
    // Nobody was told anything yet: what they learn from now on is the truth.
    if (!told_ && !unsure_) {
        told_ = now;
        return;
    }
    if (!unsure_ && *told_ == now) return;
    for (ServiceEventKind kind : EventsBetween(unsure_ ? std::nullopt : told_, now))
        events_.Send(kind);
    told_ = now;
    unsure_ = false;
}

}  // namespace Velnor::Requests
