// Calls that must not let an exception out: continuations run on a completing thread,
// thread bodies and the like.
#pragma once

#include <functional>
#include <utility>

namespace Kestrin {

// Calls callable(argument). Every exception, including std::bad_function_call from an
// empty std::function, is swallowed without a trace.
template <typename Callable, typename Argument>
void InvokeNoThrow(Callable&& callable, Argument&& argument) noexcept {
    try {
        std::invoke(std::forward<Callable>(callable), std::forward<Argument>(argument));
    } catch (...) {
    }
}

}  // namespace Kestrin
