// qv_zdcr-checkpoint, recording form: stands in for the checkpoint product's
// checkpoint program where a test only needs to see how it was run. It
// writes to standard output one line per argument ("arg N=VALUE"), then its
// ids ("uid=U gid=G euid=U egid=G"), its supplementary groups ("groups=..."),
// whether it leads its process group ("pgrp_leader=1") and the product
// variable QV_ZDCR_LOG ("log=..."), and exits 0.
//
// QV_ZDCR_STANDIN in its environment changes the end:
//   "bigerr"  closes standard output, then writes 1 MiB to standard error
//             and exits 1 (a reader that stops at the first end of file
//             would leave it blocked);
//   "exit3"   exits 3 after the record;
//   "signal"  dies by SIGKILL after the record;
//   "wait"    waits after the record (at most 300 s) until SIGINT, then
//             says "interrupted" on standard error and exits 1, as the
//             product's program does when its checkpoint is aborted.
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const char* mode = std::getenv("QV_ZDCR_STANDIN");
    const bool waits = mode != nullptr && std::strcmp(mode, "wait") == 0;
    // Blocked before anything else, so an interruption waits for it.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    if (waits) sigprocmask(SIG_BLOCK, &interrupt, nullptr);
    for (int i = 0; i < argc; ++i) std::printf("arg %d=%s\n", i, argv[i]);
    std::printf("uid=%u gid=%u euid=%u egid=%u\n", getuid(), getgid(), geteuid(), getegid());
    int n = getgroups(0, nullptr);
    std::vector<gid_t> g(n > 0 ? n : 0);
    if (n > 0) n = getgroups(n, g.data());
    std::string groups;
    for (int i = 0; i < n; ++i) {
        if (i > 0) groups.push_back(',');
        groups.append(std::to_string(g[i]));
    }
    std::printf("groups=%s\n", groups.c_str());
    std::printf("pgrp_leader=%d\n", getpgrp() == getpid() ? 1 : 0);
    const char* log = std::getenv("QV_ZDCR_LOG");
    std::printf("log=%s\n", log != nullptr ? log : "");
    std::fflush(stdout);
    if (mode == nullptr) return 0;
    if (std::strcmp(mode, "bigerr") == 0) {
        std::fclose(stdout);
        static char block[4096];
        std::memset(block, 'e', sizeof block);
        for (int i = 0; i < 256; ++i)
            if (std::fwrite(block, 1, sizeof block, stderr) != sizeof block) return 2;
        return 1;
    }
    if (std::strcmp(mode, "exit3") == 0) return 3;
    if (std::strcmp(mode, "signal") == 0) raise(SIGKILL);
    if (waits) {
        const struct timespec bound = {300, 0};
        if (sigtimedwait(&interrupt, nullptr, &bound) == SIGINT) {
            std::fputs("interrupted\n", stderr);
            return 1;
        }
        return 0;
    }
    return 0;
}
