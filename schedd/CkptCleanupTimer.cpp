/*
 * At each interval, moves the checkpoint file list aside to a uniquely named copy, runs the
 * configured cleanup program on it and logs what the program writes to stderr. Afterwards whatever
 * the copy holds is appended to the list again and the copy is deleted; the same happens when the
 * program cannot be started. The rename and the append share ckpt_cleanup_lock, which is not held
 * while the program runs. The program, spool directory and administrative ids have to be supplied
 * through configure first.
 */
#include "schedd/CkptCleanupTimer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "schedd/QuarvProcess.h"
#include "sdo/stream/FileDesc.h"
#include "thread/Event.h"
#include "util/dprintf.h"

CkptCleanupTimer::~CkptCleanupTimer() {
    IntervalTimer::update_interval(0);
    // The wait lets a running IntervalAction finish before the members it uses are destroyed.
    wait_till_inactive();
}

void CkptCleanupTimer::configure(const string& programText, const string& spoolDir, int intervalSeconds, int adminUid,
                                 int adminGid) {
    program_text = programText;
    spool_dir = spoolDir;
    interval_seconds = intervalSeconds;
    admin_uid = adminUid;
    admin_gid = adminGid;
}

bool CkptCleanupTimer::ownedFile(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return st.st_uid == 0 || (admin_uid >= 0 && st.st_uid == static_cast<uid_t>(admin_uid));
}

bool CkptCleanupTimer::copyList(const string& list, const string& copy) {
    std::lock_guard<std::mutex> g(ckpt_cleanup_lock);
    const int in = open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0 || !ownedFile(in)) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", copy.c_str(), 0, errno,
                 strerror(errno));
        if (in >= 0) close(in);
        return false;
    }
    // Appending keeps entries added to the list since it was renamed, and the list is created if
    // it has not been made again.
    const int out = open(list.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0 || !ownedFile(out)) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", list.c_str(), 0x441, errno,
                 strerror(errno));
        if (out >= 0) close(out);
        close(in);
        return false;
    }
    char buf[256];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0) dprintfx(D_ALWAYS, "Error reading data from file %s. errno=%d [%s]\n", copy.c_str(), errno, strerror(errno));
        if (n < 1) break;
        if (write(out, buf, static_cast<size_t>(n)) != n) {
            dprintfx(D_ALWAYS, "Error writing data to file %s. errno=%d [%s]\n", list.c_str(), errno, strerror(errno));
            break;
        }
    }
    close(in);
    close(out);
    return true;
}

void CkptCleanupTimer::IntervalAction() {
    // The path starts at the first slash, so x=/bin/clean gives /bin/clean; a text without one
    // means there is nothing to run.
    const char* slash = std::strchr(program_text.c_str(), '/');
    if (slash == nullptr) return;
    const std::string program(slash);
    const std::string list = std::string(spool_dir.c_str()) + "/ckpt_file_list";
    std::string copy = list + "_XXXXXX";
    // mkstemp reserves the name by creating an empty file, which the rename then replaces in one
    // step.
    const int tmp = mkstemp(copy.data());
    if (tmp < 0) return;
    {
        std::lock_guard<std::mutex> g(ckpt_cleanup_lock);
        struct stat st;
        // The list must be a plain file of root's or the administrator's; a
        // link put in its place is not moved.
        const bool plain = lstat(list.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                           (st.st_uid == 0 || (admin_uid >= 0 && st.st_uid == static_cast<uid_t>(admin_uid)));
        if (!plain || rename(list.c_str(), copy.c_str()) != 0) {
            const int e = plain ? errno : EPERM;
            dprintfx(D_ALWAYS, "CkptFileCleanup: cannot rename %s to %s, errno = %d [%s].\n", list.c_str(), copy.c_str(), e,
                     strerror(e));
            close(tmp);
            unlink(copy.c_str());
            return;
        }
    }
    close(tmp);
    // The program works on the copy as the administrative user.
    const int cfd = open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (cfd >= 0) {
        // Owner and mode are changed through a descriptor opened without following links, so they
        // apply to the file itself and not to a link's target.
        if (admin_uid >= 0 && admin_gid >= 0 && fchown(cfd, static_cast<uid_t>(admin_uid), static_cast<gid_t>(admin_gid)) != 0)
            dprintfx(D_ALWAYS, "CkptFileCleanup: cannot hand %s to the administrative user, errno = %d.\n", copy.c_str(), errno);
        fchmod(cfd, 0600);
        close(cfd);
    }

    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: Error starting checkpoint cleanup program %s, errno=%d [%s]\n", program.c_str(),
                 errno, strerror(errno));
        // The list has already been moved, so its entries must be put back before leaving.
        copyList(list.c_str(), copy.c_str());
        unlink(copy.c_str());
        return;
    }
    QuarvProcess child(admin_uid, admin_gid);
    Event ended;
    FileDesc* errw = new FileDesc(err[1]);
    // Only stderr is passed, at index 2; it takes the write end of the pipe.
    FileDesc* fds[] = {nullptr, nullptr, errw};
    std::string intervalText = std::to_string(interval_seconds);
    std::string prog = program;
    char* argv[] = {prog.data(), copy.data(), intervalText.data(), nullptr};
    const int pid = child.spawnv(&ended, 3, fds, program.c_str(), argv);
    // The parent's write end must go before the read loop: a pipe reports end of file only when no
    // writer is left.
    delete errw;
    if (pid < 0) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: Error starting checkpoint cleanup program %s, errno=%d [%s]\n", program.c_str(),
                 errno, strerror(errno));
        close(err[0]);
        copyList(list.c_str(), copy.c_str());
        unlink(copy.c_str());
        return;
    }
    dprintfx(D_CKPT, "CkptFileCleanup: Invoked checkpoint cleanup program %s.\n", program.c_str());
    char piece[133];
    bool first = true;
    // The pipe is drained before the wait, as a child blocked on a full pipe would never end.
    for (;;) {
        // Reading at most 132 bytes leaves room in piece for the terminating zero.
        const ssize_t n = read(err[0], piece, 132);
        if (n <= 0) break;
        piece[n] = '\0';
        if (first) dprintfx(D_CKPT, "Output from checkpoint cleanup program:\n");
        first = false;
        dprintfx(D_DISPLAY | D_CKPT, "\t%s", piece);
    }
    close(err[0]);
    ended.wait();
    const int status = child.waitStatus();
    // The low 7 bits hold the signal, bit 7 the core dump flag and the next byte the exit code:
    // 0x0300 logs retcode 3, and 0x8b logs termsig 11 and coredump 128.
    dprintfx(D_CKPT, "CkptFileCleanup: Checkpoint cleanup program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
             program.c_str(), status & 0x7f, status & 0x80, (status >> 8) & 0xff);
    copyList(list.c_str(), copy.c_str());
    unlink(copy.c_str());
}
