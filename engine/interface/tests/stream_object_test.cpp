#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "support/wrong_type_stream.h"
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
}

// Takes a task's result, which must be of the given type.
int64_t ResultOf(Umbrane::ITask* task, VARTYPE type) {
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(task->GetResult(&result), S_OK);
    EXPECT_EQ(result.vt, type);
    return type == VT_I4 ? result.lVal : type == VT_I8 ? result.llVal : -1;
}

TEST(StreamObject, AsynchronousReadWriteAndFlushAreFinishedTasks) {
    auto memory = std::make_shared<Velnor::IO::MemoryStream>();
    auto stream = Over(memory);
    const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ComPtr<Umbrane::ITask> task;
    ASSERT_EQ(stream->WriteAsync(bytes, 10, nullptr, task.Put()), S_OK);
    EXPECT_EQ(ResultOf(task.Get(), VT_I4), 10);
    ASSERT_EQ(memory->GetLength(), 10u);

    ASSERT_EQ(stream->SetPosition(0), S_OK);
    uint8_t back[16] = {};
    ASSERT_EQ(stream->ReadAsync(back, 16, nullptr, task.Put()), S_OK);
    int32_t completed = 0;
    EXPECT_EQ(task->IsCompleted(&completed), S_OK);
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(ResultOf(task.Get(), VT_I4), 10);
    EXPECT_EQ(ResultOf(task.Get(), VT_I4), 10);  // the value stays
    EXPECT_EQ(std::memcmp(back, bytes, 10), 0);
    uint64_t id = 7;
    EXPECT_EQ(task->GetId(&id), S_OK);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(task->Cancel(), E_NOTIMPL);
    EXPECT_EQ(task->Wait(-2), E_INVALIDARG);
    EXPECT_EQ(task->Wait(0), S_OK);

    ASSERT_EQ(stream->FlushAsync(task.Put()), S_OK);
    EXPECT_EQ(ResultOf(task.Get(), VT_EMPTY), -1);

    EXPECT_EQ(stream->ReadAsync(nullptr, 1, nullptr, task.Put()), E_INVALIDARG);
    EXPECT_EQ(stream->WriteAsync(bytes, -1, nullptr, task.Put()), E_INVALIDARG);
    EXPECT_EQ(stream->ReadAsync(back, 1, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(stream->FlushAsync(nullptr), E_POINTER);

    // A failing read is the task's failure, not the call's.
    auto readOnly = Over(std::make_shared<Velnor::IO::MemoryStream>(bytes, sizeof bytes));
    ASSERT_EQ(readOnly->WriteAsync(bytes, 1, nullptr, task.Put()), S_OK);
    VARIANT result;
    VariantInit(&result);
    EXPECT_TRUE(FAILED(task->GetResult(&result)));
}

// Lets a copy go on for the given number of rounds.
class StopAfter final : public Umbrane::Impl::UnknownImpl<Umbrane::ICopyContext> {
  public:
    explicit StopAfter(int rounds) : rounds_(rounds) {}
    HRESULT ShouldStop(int32_t* stop) override {
        *stop = rounds_-- <= 0 ? 1 : 0;
        return S_OK;
    }

  private:
    int rounds_;
};

TEST(StreamObject, CopyToAsyncCopiesOnAJobAndHonoursItsContext) {
    static const char kText[] = "twenty-six letters a to z.";
    const auto sourceOver = [] {
        return Over(std::make_shared<Velnor::IO::MemoryStream>(kText, sizeof kText - 1));
    };
    auto target = std::make_shared<Velnor::IO::MemoryStream>();
    auto source = sourceOver();
    ComPtr<Umbrane::ITask> task;
    ASSERT_EQ(source->CopyToAsync(Over(target).Get(), 4, nullptr, task.Put()), S_OK);
    EXPECT_EQ(task->Wait(-1), S_OK);
    EXPECT_EQ(ResultOf(task.Get(), VT_I8), int64_t{sizeof kText - 1});
    ASSERT_EQ(target->GetLength(), sizeof kText - 1);
    EXPECT_EQ(std::memcmp(target->Data(), kText, sizeof kText - 1), 0);

    // Two rounds of four bytes, then the context says stop.
    auto stopper = Umbrane::Impl::MakeObject<StopAfter>(2);
    auto partial = std::make_shared<Velnor::IO::MemoryStream>();
    source = sourceOver();
    ASSERT_EQ(source->CopyToAsync(Over(partial).Get(), 4, stopper.Get(), task.Put()), S_OK);
    EXPECT_EQ(ResultOf(task.Get(), VT_I8), 8);
    EXPECT_EQ(partial->GetLength(), 8u);

    // A buffer of 0 copies nothing; a write that fails ends the copy with what was copied.
    source = sourceOver();
    ASSERT_EQ(source->CopyToAsync(Over(partial).Get(), 0, nullptr, task.Put()), S_OK);
    EXPECT_EQ(ResultOf(task.Get(), VT_I8), 0);
    source = sourceOver();
    ASSERT_EQ(source->CopyToAsync(sourceOver().Get(), 4, nullptr, task.Put()), S_OK);
    EXPECT_EQ(ResultOf(task.Get(), VT_I8), 0);

    // A destination whose write task is not a 32-bit count fails the task itself.
    ComPtr<Umbrane::IStream> odd(
        Umbrane::Impl::MakeObject<testing_support::WrongTypeStream>().Get());
    source = sourceOver();
    ASSERT_EQ(source->CopyToAsync(odd.Get(), 4, nullptr, task.Put()), S_OK);
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(task->GetResult(&result), E_FAIL);

    // A caller that lets go of the source at once still gets the whole copy.
    auto whole = std::make_shared<Velnor::IO::MemoryStream>();
    source = sourceOver();
    ASSERT_EQ(source->CopyToAsync(Over(whole).Get(), 1, nullptr, task.Put()), S_OK);
    source = nullptr;
    EXPECT_EQ(ResultOf(task.Get(), VT_I8), int64_t{sizeof kText - 1});

    source = sourceOver();
    EXPECT_EQ(source->CopyToAsync(nullptr, 4, nullptr, task.Put()), E_INVALIDARG);
    EXPECT_EQ(source->CopyToAsync(odd.Get(), -1, nullptr, task.Put()), E_INVALIDARG);
    EXPECT_EQ(source->CopyToAsync(odd.Get(), 4, nullptr, nullptr), E_POINTER);
}

}  // namespace
