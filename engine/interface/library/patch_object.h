// The creator of the database patcher object, for the class table.
#pragma once

#include "platform/com/com_ptr.h"

namespace Umbrane::Impl {

platform::com::ComPtr<IUnknown> NewPatch();

}  // namespace Umbrane::Impl
