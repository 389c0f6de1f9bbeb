// The signature object that the engine object's signature query hands out (never created
// by class id). It keeps a copy of the verification record, and with it the image's view,
// so a mapped file stays mapped until the object is released.
#pragma once

#include "platform/com/com.h"
#include "umbrane/cryptography/authenticode.h"
#include "umbrane/digital_signature.h"

namespace Umbrane::Impl {

// A new object with one reference; throws std::bad_alloc.
platform::com::ComPtr<IDigitalSignature> NewDigitalSignature(
    const Cryptography::AuthenticodeSignature& signature);

}  // namespace Umbrane::Impl
