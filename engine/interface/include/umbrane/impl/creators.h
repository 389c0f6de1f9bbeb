// Creators of the engine's creatable classes: each makes a new object and gives it with
// one reference as IUnknown, or throws std::bad_alloc. The library's class table pairs
// them with their class ids; tests use them to reach an object without the library.
#pragma once

#include "platform/com/com.h"

namespace Umbrane::Impl {

using ObjectCreator = platform::com::ComPtr<IUnknown> (*)();

platform::com::ComPtr<IUnknown> NewBuildInfo();
platform::com::ComPtr<IUnknown> NewEnvironment();
platform::com::ComPtr<IUnknown> NewMD5HashAlgorithm();
platform::com::ComPtr<IUnknown> NewSHA1HashAlgorithm();
platform::com::ComPtr<IUnknown> NewSHA256HashAlgorithm();
platform::com::ComPtr<IUnknown> NewHMACSHA256();

}  // namespace Umbrane::Impl
