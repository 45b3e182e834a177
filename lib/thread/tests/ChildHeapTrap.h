#pragma once
// Catches a forked child that takes memory from the heap. A child forked
// from a threaded process must not allocate: another thread may have held
// the allocator's lock at the fork, and a sanitizer's allocator does not
// make that safe, so the child would wait for good, now and then. While a
// ChildHeapTrap lives, operator new in any process but the one that made
// it ends that process at once with ChildHeapTrap::ExitCode, so a test
// sees every such allocation instead of the rare hang.
//
// It replaces the global operator new: include it in one source of a test
// binary only.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

class ChildHeapTrap {
public:
    static constexpr int ExitCode = 86;

    ChildHeapTrap() { owner().store(getpid()); }
    ~ChildHeapTrap() { owner().store(0); }
    ChildHeapTrap(const ChildHeapTrap&) = delete;
    ChildHeapTrap& operator=(const ChildHeapTrap&) = delete;

    static void* take(std::size_t n) {
        const pid_t armed = owner().load(std::memory_order_relaxed);
        if (armed != 0 && getpid() != armed) _exit(ExitCode);
        if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
        throw std::bad_alloc();
    }

private:
    static std::atomic<pid_t>& owner() {
        static std::atomic<pid_t> pid{0};
        return pid;
    }
};

// Out of line: the compiler would otherwise pair a new expression with
// the free inside and warn of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) { return ChildHeapTrap::take(n); }
[[gnu::noinline]] void* operator new[](std::size_t n) { return ChildHeapTrap::take(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
