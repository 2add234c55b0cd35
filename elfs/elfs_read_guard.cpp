// elfs_read_guard: copies out of an image's file mapping that survive the
// file being cut short under it. A page of a mapping that lies past the
// file's end since it was truncated raises SIGBUS when read; for the copy's
// length a handler turns that signal into a failed copy (siglongjmp back
// into the copy), so the reader reports "the image changed while it was
// read" like any other refusal instead of the process dying. Outside a
// guarded copy the process's own SIGBUS disposition is in place, so any
// other fault still stops the program.
#include <setjmp.h>
#include <signal.h>
#include <string.h>

#include <atomic>

#include "detail/elfs_image.h"

uint32_t elfsImageChanged = 0;

namespace {

// The copy under way on this thread and where its bytes come from.
thread_local sigjmp_buf* guardReturn = nullptr;
thread_local const unsigned char* guardFrom = nullptr;
thread_local size_t guardLength = 0;

void onBusError(int signo, siginfo_t* info, void*)
{
    const auto* at = static_cast<const unsigned char*>(info->si_addr);
    if (guardReturn != nullptr && at >= guardFrom &&
        at - guardFrom < static_cast<ptrdiff_t>(guardLength)) {
        siglongjmp(*guardReturn, 1);
    }
    // Not ours: the default action, when the instruction runs again.
    signal(signo, SIG_DFL);
}

}  // namespace

namespace elfs_detail {

namespace {

// Runs copy() with SIGBUS at [from, from + n) turned into a false return.
template <class Copy>
bool guarded(const unsigned char* from, size_t n, Copy copy)
{
    if (n == 0) return true;
    struct sigaction ours = {};
    struct sigaction theirs = {};
    ours.sa_sigaction = onBusError;
    ours.sa_flags = SA_SIGINFO;
    sigemptyset(&ours.sa_mask);
    if (sigaction(SIGBUS, &ours, &theirs) != 0) return false;
    sigjmp_buf back;
    // volatile: the value must survive the jump back.
    volatile bool copied = false;
    if (sigsetjmp(back, 1) == 0) {
        guardReturn = &back;
        guardFrom = from;
        guardLength = n;
        // The handler reads these: they must be stored before the copy
        // starts, which a compiler that knows memcpy would otherwise delay.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        copy();
        std::atomic_signal_fence(std::memory_order_seq_cst);
        copied = true;
    }
    guardReturn = nullptr;
    sigaction(SIGBUS, &theirs, nullptr);
    if (!copied) elfsImageChanged = 1;
    return copied;
}

}  // namespace

bool guardedCopy(void* to, const unsigned char* from, size_t n)
{
    return guarded(from, n, [&] { memcpy(to, from, n); });
}

bool guardedCopyEntries(void* to, size_t entrySize, const unsigned char* from, size_t count,
                        size_t stride)
{
    const size_t span = count > 0 ? (count - 1) * stride + entrySize : 0;
    return guarded(from, span, [&] {
        auto* out = static_cast<unsigned char*>(to);
        for (size_t i = 0; i < count; ++i)
            memcpy(out + i * entrySize, from + i * stride, entrySize);
    });
}

}  // namespace elfs_detail
