// Contents over streams, the read-only view, and the bridge over a caller's IStream.
#include "umbrane/net/http_content.h"

#include <gtest/gtest.h>

#include "net/stream_adapters.h"
#include "support/wrong_type_stream.h"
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

TEST(StreamWrapper, FailuresBecomeComExceptions) {
    platform::com::ComPtr<IStream> odd(Impl::MakeObject<testing_support::WrongTypeStream>().Get());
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
