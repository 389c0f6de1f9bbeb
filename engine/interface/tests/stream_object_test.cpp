#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "umbrane/impl/creators.h"
#include "velnor/io/stream.h"

namespace {

using platform::com::ComPtr;

ComPtr<Umbrane::IStream> Over(std::shared_ptr<Velnor::IO::Stream> stream) {
    return Umbrane::Impl::NewStream(std::move(stream));
}

TEST(StreamObject, ReadsWritesAndCopies) {
    static const char kText[] = "hello, stream";
    auto source = Over(std::make_shared<Velnor::IO::MemoryStream>(kText, sizeof kText - 1));
    auto target = std::make_shared<Velnor::IO::MemoryStream>();
    auto destination = Over(target);

    int32_t flag = -1;
    EXPECT_EQ(source->CanWrite(&flag), S_OK);
    EXPECT_EQ(flag, 0);

    // Nothing asked, nothing read, even without a buffer.
    int32_t read = -1;
    EXPECT_EQ(source->Read(nullptr, 0, &read), S_OK);
    EXPECT_EQ(read, 0);
    EXPECT_EQ(source->Read(nullptr, 1, &read), E_INVALIDARG);
    EXPECT_EQ(source->Read(nullptr, -1, &read), E_INVALIDARG);

    uint64_t copied = 99;
    EXPECT_EQ(source->CopyTo(destination.Get(), 0, &copied), S_OK);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(source->CopyTo(destination.Get(), 4, &copied), S_OK);  // several rounds
    EXPECT_EQ(copied, sizeof kText - 1);
    ASSERT_EQ(target->GetLength(), sizeof kText - 1);
    EXPECT_EQ(std::memcmp(target->Data(), kText, sizeof kText - 1), 0);
    EXPECT_EQ(source->CopyTo(nullptr, 4, &copied), E_INVALIDARG);

    // A read-only view refuses writes with a failure, not an exception.
    const uint8_t byte = 1;
    int32_t written = -1;
    EXPECT_EQ(source->Write(&byte, 1, &written), E_FAIL);
    EXPECT_EQ(source->WriteByte(1), E_FAIL);
}

TEST(StreamObject, PositionsAre64BitAndChecked) {
    auto stream = Over(std::make_shared<Velnor::IO::MemoryStream>());
    const int64_t far = (int64_t{5} << 30) + 3;  // past 4 GiB: nothing may truncate it
    int64_t position = 0;
    ASSERT_EQ(stream->Seek(far, 0, &position), S_OK);
    EXPECT_EQ(position, far);
    EXPECT_EQ(stream->GetPosition(&position), S_OK);
    EXPECT_EQ(position, far);
    EXPECT_EQ(stream->Seek(0, 7, nullptr), E_INVALIDARG);
    EXPECT_EQ(stream->SetPosition(-1), E_INVALIDARG);
    EXPECT_EQ(stream->SetLength(-1), E_INVALIDARG);
    EXPECT_EQ(stream->GetLength(nullptr), E_POINTER);
    EXPECT_EQ(stream->ReadAsync(nullptr, 0, nullptr, nullptr), E_NOTIMPL);
}

}  // namespace
