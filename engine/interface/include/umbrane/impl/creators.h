// Creators of the engine's creatable classes: each makes a new object and gives it with
// one reference as IUnknown, or throws std::bad_alloc. The library's class table pairs
// them with their class ids; tests use them to reach an object without the library.
#pragma once

#include <memory>

#include "platform/com/com.h"
#include "umbrane/certificates.h"
#include "umbrane/information.h"
#include "umbrane/stream.h"

namespace Velnor {
struct Version;
namespace IO {
class Stream;
}
}  // namespace Velnor
namespace Umbrane::Cryptography {
class X509Certificate;
class X509Chain;
}  // namespace Umbrane::Cryptography

namespace Umbrane::Impl {

using ObjectCreator = platform::com::ComPtr<IUnknown> (*)();

platform::com::ComPtr<IUnknown> NewBuildInfo();
platform::com::ComPtr<IUnknown> NewEnvironment();
platform::com::ComPtr<IUnknown> NewMD5HashAlgorithm();
platform::com::ComPtr<IUnknown> NewSHA1HashAlgorithm();
platform::com::ComPtr<IUnknown> NewSHA256HashAlgorithm();
platform::com::ComPtr<IUnknown> NewHMACSHA256();
platform::com::ComPtr<IUnknown> NewMemoryStatus();
platform::com::ComPtr<IUnknown> NewPlatformInfo();
platform::com::ComPtr<IUnknown> NewHttpParser();
platform::com::ComPtr<IUnknown> NewHttpClient();
platform::com::ComPtr<IUnknown> NewHttpRequestMessage();

// Objects that other objects hand out rather than the class table.
platform::com::ComPtr<IVersion> NewVersion(const Velnor::Version& version);
// Keeps the stream alive for as long as the object lives.
platform::com::ComPtr<IStream> NewStream(std::shared_ptr<Velnor::IO::Stream> stream);
// Certificate objects share the certificate, so they stay valid after the chain or
// signature they came from is gone; a chain object refers to the chain it is given.
platform::com::ComPtr<IX509Certificate> NewX509Certificate(
    const Cryptography::X509Certificate& certificate);
platform::com::ComPtr<IX509Chain> NewX509Chain(const Cryptography::X509Chain& chain);

}  // namespace Umbrane::Impl
