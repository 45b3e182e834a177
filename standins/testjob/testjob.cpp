// A cooperative test job: counts to a number at a pace and appends one line
// per count ("count N") to a progress file of its own, never its output
// file, which a restart truncates. SIGUSR1 and SIGUSR2 each append one line
// ("signal USR1", "signal USR2"), so a test sees a delivered signal; the
// last line is "done" when the count is reached.
//
//   qvtestjob -f progress-file [-n count] [-i milliseconds]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

volatile sig_atomic_t usr1 = 0, usr2 = 0;

void onSignal(int s) {
    if (s == SIGUSR1) usr1 = usr1 + 1;
    else usr2 = usr2 + 1;
}

bool line(int fd, const std::string& text) {
    const std::string l = text + "\n";
    return write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

// The signals caught since the last call, one line each.
void drain(int fd) {
    while (usr1 > 0) {
        usr1 = usr1 - 1;
        line(fd, "signal USR1");
    }
    while (usr2 > 0) {
        usr2 = usr2 - 1;
        line(fd, "signal USR2");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string file;
    long count = 10, pace = 1000;
    int c;
    while ((c = getopt(argc, argv, "f:n:i:")) != -1) {
        switch (c) {
            case 'f': file = optarg; break;
            case 'n': count = std::atol(optarg); break;
            case 'i': pace = std::atol(optarg); break;
            default:
                std::fprintf(stderr, "usage: qvtestjob -f progress-file [-n count] [-i milliseconds]\n");
                return 2;
        }
    }
    if (file.empty() || count < 0 || pace < 0) {
        std::fprintf(stderr, "usage: qvtestjob -f progress-file [-n count] [-i milliseconds]\n");
        return 2;
    }
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "qvtestjob: cannot open %s: %s\n", file.c_str(), std::strerror(errno));
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);
    for (long i = 1; i <= count; ++i) {
        // A signal cuts the pause short; the rest of it is slept after the line.
        timespec left{pace / 1000, (pace % 1000) * 1000000};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) drain(fd);
        drain(fd);
        if (!line(fd, "count " + std::to_string(i))) return 1;
        std::printf("count %ld\n", i);
        std::fflush(stdout);
    }
    drain(fd);
    line(fd, "done");
    close(fd);
    return 0;
}
