/*
 * Answers CPUID and the online CPU count from a hook when one is installed, otherwise from the
 * instruction and sysconf.
 */
#include "startd/lx_cpuid_fn.h"

#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace lx_cpuid {
void (*hook)(int, unsigned*, unsigned*) = nullptr;
long (*online_cpus_hook)() = nullptr;

long onlineCpus() { return online_cpus_hook != nullptr ? online_cpus_hook() : sysconf(_SC_NPROCESSORS_ONLN); }
}  // namespace lx_cpuid

void GETCPUID(int leaf, unsigned* eax, unsigned* ebx, unsigned*, unsigned*) {
    unsigned a = 0, b = 0;
    if (lx_cpuid::hook != nullptr) {
        lx_cpuid::hook(leaf, &a, &b);
    } else {
#if defined(__x86_64__) || defined(__i386__)
        unsigned c = 0, d = 0;
        __cpuid(static_cast<unsigned>(leaf), a, b, c, d);
#endif
    }
    // Either output may be null; a and b start at 0, so a hook that stores nothing reads as 0.
    if (eax != nullptr) *eax = a;
    if (ebx != nullptr) *ebx = b;
}
