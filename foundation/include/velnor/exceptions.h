// The exception classes of the streams and of the engine's inside, and the text of an
// HRESULT that they and the engine's error messages use. At the engine's COM-style
// interfaces every failure becomes an HRESULT; inside it, failures are these (or the
// standard families). Thrown by value, caught by reference.
#pragma once

#include <ios>
#include <stdexcept>
#include <string>

#include "platform/com/hresult.h"

namespace Velnor {

// Raised by a derived stream (or other class) for an operation it leaves out.
class NotSupportedException : public std::logic_error {
  public:
    NotSupportedException() : std::logic_error("Specified method is not supported.") {}
};

namespace IO {

// An I/O failure of a stream: a std::ios_base::failure with the standard stream error code
// (I/O error category, value 1) whose what() is exactly its message.
class IOException : public std::ios_base::failure {
  public:
    explicit IOException(const char* message)
        : std::ios_base::failure(message, std::make_error_code(std::io_errc::stream)),
          message_(message) {}
    const char* what() const noexcept override { return message_; }

  private:
    const char* message_;  // always a string literal
};

}  // namespace IO

namespace Com {

// The description of a well-known HRESULT, e.g. "E_FAIL (Unspecified failure)", or null
// for a code the engine does not name. The table is constant; safe from any thread.
const char* DescribeHResult(HRESULT hr) noexcept;

// "Exception from HRESULT: " followed by the description, or "0x%08x" of the code.
std::string GetErrorMessage(HRESULT hr);

// A failed COM-style call inside the engine.
class ComException : public std::runtime_error {
  public:
    explicit ComException(HRESULT hr) : std::runtime_error(GetErrorMessage(hr)), hr_(hr) {}

    // The failure raised when a VARIANT holds a type the caller cannot use.
    static ComException VariantTypeError() { return ComException("Variant type error.", E_FAIL); }

    // The code this exception stands for (E_FAIL for the variant type error).
    HRESULT Code() const noexcept { return hr_; }

  private:
    ComException(const char* message, HRESULT hr) : std::runtime_error(message), hr_(hr) {}
    HRESULT hr_;
};

}  // namespace Com
}  // namespace Velnor
