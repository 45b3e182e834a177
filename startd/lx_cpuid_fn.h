#pragma once
// The processor's identification (the CPUID instruction), and the count of
// online CPUs the affinity table starts from. Tests replace both with a
// layout of their own; null hooks use the machine.

// Executes CPUID for the leaf and stores EAX and EBX (ECX and EDX are not
// filled). Where the instruction does not exist both read 0.
void GETCPUID(int leaf, unsigned* eax, unsigned* ebx, unsigned* ecx, unsigned* edx);

namespace lx_cpuid {
// In place of the instruction: fills eax and ebx for the leaf.
extern void (*hook)(int leaf, unsigned* eax, unsigned* ebx);
// In place of sysconf(_SC_NPROCESSORS_ONLN).
extern long (*online_cpus_hook)();
long onlineCpus();
}  // namespace lx_cpuid
