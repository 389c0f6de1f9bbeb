// Contents over streams, the read-only view, and the bridge over a caller's IStream.
#include "umbrane/net/http_content.h"

#include <gtest/gtest.h>

#include "net/stream_adapters.h"
#include "umbrane/impl/creators.h"
#include "umbrane/impl/task_impl.h"
#include "umbrane/impl/unknown_impl.h"
#include "velnor/exceptions.h"

namespace {

using namespace Umbrane;
using Velnor::IO::MemoryStream;

std::shared_ptr<MemoryStream> Bytes(const std::string& text, uint64_t position = 0) {
    auto stream = std::make_shared<MemoryStream>();
    stream->Write(text.data(), text.size());
    stream->SetPosition(position);
    return stream;
}

std::string Text(MemoryStream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.Data()), stream.GetLength());
}

// A stream that can only be read forward.
class ForwardOnly final : public Velnor::IO::DelegatingStreamPtr {
  public:
    using DelegatingStreamPtr::DelegatingStreamPtr;
    bool CanSeek() override { return false; }
    void Flush() override {}
};

TEST(StreamContent, ReplaysASeekableStreamButNotAForwardOnlyOne) {
    Net::StreamContent seekable(Bytes("abcdef", 2));
    MemoryStream out;
    EXPECT_EQ(seekable.SerializeToStreamAsync(out).get(), 4u);
    EXPECT_EQ(seekable.SerializeToStreamAsync(out).get(), 4u);
    EXPECT_EQ(Text(out), "cdefcdef");

    Net::StreamContent once(std::make_shared<ForwardOnly>(Bytes("xyz")));
    MemoryStream first;
    EXPECT_EQ(once.SerializeToStreamAsync(first).get(), 3u);
    uint64_t length = 5;
    EXPECT_FALSE(once.TryComputeLength(length));
    try {
        once.SerializeToStreamAsync(first);
        FAIL() << "a forward-only content cannot be read twice";
    } catch (const Velnor::IO::IOException& e) {
        EXPECT_STREQ(e.what(), "Content stream has already read.");
    }
}

TEST(StreamContent, LengthAndTheSharedReadStream) {
    std::string hundred(100, 'x');
    Net::StreamContent content(Bytes(hundred, 10));
    uint64_t length = 0;
    ASSERT_TRUE(content.TryComputeLength(length));
    EXPECT_EQ(length, 90u);

    auto first = content.ReadAsStream();
    auto second = content.ReadAsStream();
    EXPECT_EQ(first, second);
    char buffer[10];
    first->Read(buffer, sizeof buffer);
    EXPECT_EQ(second->GetPosition(), 20u);
    try {
        first->CanWrite();
        FAIL() << "a read-only view does not answer CanWrite";
    } catch (const Velnor::NotSupportedException& e) {
        EXPECT_STREQ(e.what(), "Specified method is not supported.");
    }
    EXPECT_THROW(first->Write("a", 1), Velnor::NotSupportedException);
    EXPECT_THROW(first->Flush(), Velnor::NotSupportedException);
}

// A caller stream whose asynchronous read answers with a task of the wrong type.
class WrongTypeStream final : public Impl::UnknownImpl<IStream> {
  public:
    HRESULT CanRead(int32_t* v) override { return *v = 1, S_OK; }
    HRESULT CanSeek(int32_t* v) override { return *v = 0, S_OK; }
    HRESULT CanWrite(int32_t* v) override { return *v = 0, S_OK; }
    HRESULT GetLength(int64_t*) override { return E_NOTIMPL; }
    HRESULT GetPosition(int64_t*) override { return E_NOTIMPL; }
    HRESULT SetPosition(int64_t) override { return E_NOTIMPL; }
    HRESULT Read(uint8_t*, int32_t, int32_t* read) override { return *read = 0, E_ACCESSDENIED; }
    HRESULT ReadByte(int32_t*) override { return E_NOTIMPL; }
    HRESULT Seek(int64_t, int32_t, int64_t*) override { return E_NOTIMPL; }
    HRESULT SetLength(int64_t) override { return E_NOTIMPL; }
    HRESULT Write(const uint8_t*, int32_t, int32_t*) override { return E_NOTIMPL; }
    HRESULT WriteByte(uint8_t) override { return E_NOTIMPL; }
    HRESULT ReadAsync(uint8_t*, int32_t, IUnknown*, ITask** task) override {
        std::promise<int64_t> done;
        done.set_value(5);
        *task = Impl::MakeObject<Interop::TaskImpl<int64_t>>(done.get_future().share()).Detach();
        return S_OK;
    }
    HRESULT WriteAsync(const uint8_t*, int32_t, IUnknown*, ITask**) override { return E_NOTIMPL; }
    HRESULT CopyTo(IStream*, int32_t, uint64_t*) override { return E_NOTIMPL; }
    HRESULT CopyToAsync(IStream*, int32_t, IUnknown*, ITask**) override { return E_NOTIMPL; }
    HRESULT Flush() override { return S_OK; }
    HRESULT FlushAsync(ITask**) override { return E_NOTIMPL; }
};

TEST(StreamWrapper, FailuresBecomeComExceptions) {
    platform::com::ComPtr<IStream> odd(Impl::MakeObject<WrongTypeStream>().Get());
    Interop::StreamWrapper wrapper(odd);
    EXPECT_TRUE(wrapper.CanRead());
    EXPECT_FALSE(wrapper.CanSeek());
    char buffer[8];
    try {
        wrapper.ReadAsync(buffer, sizeof buffer).get();
        FAIL() << "a VT_I8 result is not a read count";
    } catch (const Velnor::Com::ComException& e) {
        EXPECT_STREQ(e.what(), "Variant type error.");
    }
    try {
        wrapper.Read(buffer, sizeof buffer);
        FAIL() << "a failed read must raise";
    } catch (const Velnor::Com::ComException& e) {
        EXPECT_EQ(e.Code(), E_ACCESSDENIED);
    }
}

TEST(StreamWrapper, BridgesAnEngineStreamBothWays) {
    auto bytes = Bytes("round trip");
    Interop::StreamWrapper wrapper(Impl::NewStream(bytes));
    EXPECT_EQ(wrapper.GetLength(), 10u);
    wrapper.SetPosition(6);
    MemoryStream out;
    EXPECT_EQ(wrapper.CopyToAsync(out, 3).get(), 4u);
    EXPECT_EQ(Text(out), "trip");
    EXPECT_EQ(wrapper.Seek(0, 0), 0u);
    EXPECT_EQ(wrapper.ReadByte(), 'r');
}

}  // namespace
