// Multicast callback lists: an ordered list of (context, handler) subscriptions called in
// order when the event is raised.
#pragma once

#include <utility>
#include <vector>

namespace Kestrin {

// Thread contract: no lock. Subscriptions are added while the owner sets itself up, before
// any thread can raise the event, and none is ever removed; Raise may then run on several
// threads at once. Exceptions from a handler propagate to the raiser and skip the rest.
template <typename... Args>
class Event {
  public:
    using Handler = void (*)(void* context, Args... args);

    // Appends a subscription; the context stays owned by the subscriber, which keeps it
    // alive as long as the event can be raised.
    void Add(void* context, Handler handler) { subscriptions_.emplace_back(context, handler); }

    // Calls every handler from first to last with its context and the arguments.
    void Raise(Args... args) const {
        for (const auto& [context, handler] : subscriptions_) handler(context, args...);
    }

  private:
    std::vector<std::pair<void*, Handler>> subscriptions_;
};

}  // namespace Kestrin
