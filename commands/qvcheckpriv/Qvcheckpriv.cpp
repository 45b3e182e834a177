/*
 * Checks that the calling identity can open a set of standard stream files, and turns the first
 * failure into the exit code. qvcheckpriv_main installs a stdout printer, answers -v, refuses a
 * short command line or differing real and effective ids, then passes stdin, stdout and stderr to
 * open_file in that order. open_file joins a relative name to the working directory, tries it
 * through openCall, closes it again, and repeats after waitCall when the error is a passing one.
 * Messages go through the default printer, so it is set before the first check.
 */
#include "commands/qvcheckpriv/Qvcheckpriv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/common/CheckParentDirectory.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/PrinterToStdout.h"
#include "util/VersionLine.h"
#include "util/dprintf.h"

namespace Qvcheckpriv {
int (*openCall)(const char*, int, int) = [](const char* path, int flags, int mode) {
    return ::open(path, flags, mode);
};
void (*waitCall)() = [] { ::sleep(1); };
}  // namespace Qvcheckpriv

namespace {

constexpr int Attempts = 30;
constexpr const char* Usage = "Usage: %s iwd stdin stdout stderr\n";
constexpr const char* MixedIds =
    "%s: The real and effective user or group ids differ; the check answers for one identity only.\n";

bool transient(int e) { return e == EINTR || e == EIO || e == ETIMEDOUT; }

}  // namespace

void priv_perror(char* filename, int error) {
    dprintfx(D_ALWAYS | D_DISPLAY, "%s: %s (%d)\n", filename, std::strerror(error), error);
}

int open_file(char* Iwd, char* fileid, int flags, int mode, int retry_count) {
    std::string name;
    if (fileid[0] == '/') {
        name = fileid;
    } else {
        name = Iwd;
        name += "/";
        name += fileid;
    }
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    for (int attempt = 1;; ++attempt) {
        int err = writing ? checkParentDirectory(name.c_str(), mode) : 0;
        if (err == 0) {
            // O_NONBLOCK keeps the open of a FIFO from waiting for a peer.
            const int fd = Qvcheckpriv::openCall(name.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
            if (fd >= 0) {
                ::close(fd);
                return 1;
            }
            err = errno;
        }
        // With 30 attempts a transient error costs at most 29 waits, as the last attempt reports
        // instead of waiting.
        if (!transient(err) || attempt >= retry_count) {
            priv_perror(name.data(), err);
            return 0;
        }
        Qvcheckpriv::waitCall();
    }
}

int qvcheckpriv_main(int argc, char** argv) {
    const char* base = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
    base = base ? base + 1 : (argc > 0 ? argv[0] : "qvcheckpriv");
    auto* out = new Printer(new PrinterToStdout, D_ALWAYS);
    out->catalog("quarv.cat", base, 0);
    Printer::setDefPrinter(out);
    const auto done = [](int rc) {
        std::fflush(stdout);
        Printer::setDefPrinter(nullptr);
        return rc;
    };
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-v", 2) == 0) {
            VersionLine::printHere(base);
            return done(0);
        }
    if (argc < 5) {
        dprintfx(D_ALWAYS, Usage, base);
        return done(1);
    }
    if (::getuid() != ::geteuid() || ::getgid() != ::getegid()) {
        dprintfx(D_ALWAYS, MixedIds, base);
        return done(1);
    }
    // The masks give exit codes 255, 254 and 253 for stdin, stdout and stderr; output files that
    // were missing are created and stay behind.
    if (!open_file(argv[1], argv[2], O_RDONLY, 0, Attempts)) return done(-1 & 0xff);
    if (!open_file(argv[1], argv[3], O_WRONLY | O_CREAT, 0666, Attempts)) return done(-2 & 0xff);
    if (!open_file(argv[1], argv[4], O_WRONLY | O_CREAT, 0666, Attempts)) return done(-3 & 0xff);
    return done(0);
}
