// The engine's stream object: a COM-style view of an engine byte stream, handed out by
// the HTTP objects. Lengths and positions are 64-bit; counts of one Read or Write are
// 32-bit and never negative. One thread at a time per object.
#pragma once

#include "umbrane/object_model.h"

namespace Umbrane {

struct ITask;  // the engine's asynchronous task (declared with the task objects)

struct IStream : IUnknown {
    static constexpr IID kIid = MakeGuid("45BE06A8-E3BF-4DC6-9DB6-15C6C02B4913");
    virtual HRESULT CanRead(int32_t* value) = 0;
    virtual HRESULT CanSeek(int32_t* value) = 0;
    virtual HRESULT CanWrite(int32_t* value) = 0;
    virtual HRESULT GetLength(int64_t* length) = 0;
    virtual HRESULT GetPosition(int64_t* position) = 0;
    // Negative: E_INVALIDARG.
    virtual HRESULT SetPosition(int64_t position) = 0;
    // count < 0, or count > 0 with a null buffer: E_INVALIDARG. read may be null.
    virtual HRESULT Read(uint8_t* buffer, int32_t count, int32_t* read) = 0;
    // The byte, or -1 at the end.
    virtual HRESULT ReadByte(int32_t* value) = 0;
    // origin 0 begin, 1 current, 2 end; newPosition may be null.
    virtual HRESULT Seek(int64_t offset, int32_t origin, int64_t* newPosition) = 0;
    virtual HRESULT SetLength(int64_t length) = 0;
    virtual HRESULT Write(const uint8_t* buffer, int32_t count, int32_t* written) = 0;
    // E_FAIL when the byte was not written.
    virtual HRESULT WriteByte(uint8_t value) = 0;
    virtual HRESULT ReadAsync(uint8_t* buffer, int32_t count, IUnknown* context, ITask** task) = 0;
    virtual HRESULT WriteAsync(const uint8_t* buffer, int32_t count, IUnknown* context,
                               ITask** task) = 0;
    // Reads this stream to its end and writes it to destination, bufferSize bytes at a
    // time; copied (may be null) gets the total written. A failure of either side ends
    // the copy and is returned.
    virtual HRESULT CopyTo(IStream* destination, int32_t bufferSize, uint64_t* copied) = 0;
    // Copies on a job of its own through this stream's ReadAsync and the destination's
    // WriteAsync; the task's result is the total written (VT_I8). An inner failure ends the
    // copy with what was copied; an inner result that is not VT_I4 fails the task. A context
    // (may be null) is asked before each round whether to stop (ICopyContext).
    virtual HRESULT CopyToAsync(IStream* destination, int32_t bufferSize, IUnknown* context,
                                ITask** task) = 0;
    virtual HRESULT Flush() = 0;
    virtual HRESULT FlushAsync(ITask** task) = 0;

  protected:
    ~IStream() = default;
};

// What a caller passes as the context of CopyToAsync. The engine calls ShouldStop directly
// (it does not ask QueryInterface for it) before each round and ends the copy when the call
// fails or answers non-zero.
struct ICopyContext : IUnknown {
    static constexpr IID kIid = MakeGuid("3993C5E6-A3A4-486A-BF66-53A0BCBC7D5F");
    virtual HRESULT ShouldStop(int32_t* stop) = 0;

  protected:
    ~ICopyContext() = default;
};

}  // namespace Umbrane
