#include "velnor/io/mapped_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/unique_fd.h"
#include "velnor/text.h"

namespace Velnor::IO {

namespace {

// One guarded range per live mapping. The signal handler reads the table without locks,
// so every field is a lock-free atomic; a slot is published (end, then begin) only after
// its mapping exists, and withdrawn before the mapping goes.
struct GuardSlot {
    std::atomic<bool> used{false};
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> truncated{false};
};

constexpr int kSlots = 4096;
GuardSlot g_slots[kSlots];
struct sigaction g_previous;
std::once_flag g_installOnce;
bool g_installed = false;

void ChainToPrevious(int signal, siginfo_t* info, void* context) {
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction != nullptr) {
            g_previous.sa_sigaction(signal, info, context);
            return;
        }
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(signal);
        return;
    }
    // Not ours and nobody else's: die of it as the process would have without us.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

void OnBusError(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (info->si_code == BUS_ADRERR) {
        for (auto& slot : g_slots) {
            const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
            if (begin == 0 || address < begin ||
                address >= slot.end.load(std::memory_order_acquire)) {
                continue;
            }
            const uintptr_t pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
            void* page = reinterpret_cast<void*>(address & ~(pageSize - 1));
            // A private page of zeros takes the place of the vanished file page; the
            // faulting read then runs again and succeeds.
            if (mmap(page, pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
                MAP_FAILED) {
                slot.truncated.store(true, std::memory_order_relaxed);
                return;
            }
            break;
        }
    }
    ChainToPrevious(signal, info, context);
}

void InstallHandler() {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    g_installed = sigaction(SIGBUS, &action, &g_previous) == 0;
}

int ClaimSlot() {
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (g_slots[i].used.compare_exchange_strong(expected, true)) return i;
    }
    return -1;
}

}  // namespace

std::unique_ptr<MappedFile> MappedFile::Open(std::u16string_view path) {
    const std::string native = Text::ToUtf8(path);
    if (native.empty()) return nullptr;
    platform::UniqueFd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return nullptr;
    return FromDescriptor(fd.Get());
}

std::unique_ptr<MappedFile> MappedFile::FromDescriptor(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    std::unique_ptr<MappedFile> view(new MappedFile());
    view->size_ = static_cast<uint64_t>(st.st_size);
    if (view->size_ == 0) return view;

    std::call_once(g_installOnce, InstallHandler);
    const int slot = g_installed ? ClaimSlot() : -1;
    if (slot >= 0) {
        void* base = ::mmap(nullptr, view->size_, PROT_READ, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED) {
            g_slots[slot].used.store(false);
            return nullptr;
        }
        GuardSlot& guard = g_slots[slot];
        guard.truncated.store(false, std::memory_order_relaxed);
        guard.end.store(reinterpret_cast<uintptr_t>(base) + view->size_, std::memory_order_release);
        guard.begin.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
        view->slot_ = slot;
        view->data_ = static_cast<const uint8_t*>(base);
        return view;
    }

    // No guard to be had: read the bytes instead (what is gone by then reads as zeros).
    view->copy_.resize(view->size_);
    uint64_t done = 0;
    while (done < view->size_) {
        const ssize_t n =
            ::pread(fd, view->copy_.data() + done, view->size_ - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    view->data_ = view->copy_.data();
    view->copyShort_ = done < view->size_;
    return view;
}

MappedFile::~MappedFile() {
    if (slot_ < 0) return;
    GuardSlot& guard = g_slots[slot_];
    guard.begin.store(0, std::memory_order_release);
    guard.end.store(0, std::memory_order_release);
    ::munmap(const_cast<uint8_t*>(data_), size_);
    guard.used.store(false, std::memory_order_release);
}

bool MappedFile::Truncated() const noexcept {
    if (slot_ < 0) return copyShort_;
    return g_slots[slot_].truncated.load(std::memory_order_relaxed);
}

}  // namespace Velnor::IO
