// The whole COM-style layer: GUID, HRESULT, IUnknown, BSTR, SAFEARRAY, VARIANT,
// IEnumVARIANT, ComPtr, IDispatch, connection points and creation by class id.
#pragma once

#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/com/connection_point.h"
#include "platform/com/dispatch.h"
#include "platform/com/enum_variant.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/safearray.h"
#include "platform/com/types.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
