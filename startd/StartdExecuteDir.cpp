/*
 * Sorts the entries of the execute directory by name: status files lead to a rebuild through the
 * hooks, usage files and step directories stay while a matching status file exists, and the rest
 * goes to cleanup. cleanup_execute_dir scans that directory and then the terminated one;
 * check_terminated_dir can also run alone. cleanup_dir and cleanup_file work through
 * removeAsOwner, which runs the removal in a child and logs the child's lines afterwards. The
 * directory and the hooks must be set before a scan.
 */
#include "StartdExecuteDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "dir.h"
#include "fwork/RunAsUser.h"
#include "job/StatusFile.h"
#include "job/UsageFile.h"
#include "util/Printer.h"
#include "util/PrinterObj.h"
#include "util/dprintf.h"

namespace {


bool startsWith(const char* name, const char* prefix) { return strncmp(name, prefix, strlen(prefix)) == 0; }

// lstat judges the name itself, so a link counts as present even when its target is gone.
bool present(const string& path) {
    struct stat st;
    return lstat(path.data(), &st) == 0;
}

}  // namespace

// The process end, the wait and the clock get working defaults; the rebuild hooks stay empty until
// set, and the scans skip an empty one.
StartdExecuteDir::StartdExecuteDir()
    : exit_process([](int code) { exit(code); }),
      sleep_ms([](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }),
      now([] { return ::time(nullptr); }) {}

void StartdExecuteDir::setExecuteDir(const string& dir) {
    execute_dir = dir;
    terminated_dir = dir + "/terminated";
}

// The status file that a usage file or a directory belongs to:
// "<dir>/job_status.<suffix>".
bool StartdExecuteDir::statusFileFor(const string& dir, const char* suffix) const {
    string path = dir + "/" + StatusFile::Prefix + "." + suffix;
    return present(path);
}

void StartdExecuteDir::cleanup_execute_dir() {
    DIR* d = opendir(execute_dir.data());
    if (!d) {
        dprintfx(D_ALWAYS, "Cannot open execute dir, %s, errno = %d. Exiting.\n", execute_dir.data(), errno);
        // The return matters when exit_process is a hook that comes back: the scan must not go on
        // without an open directory.
        exit_process(1);
        return;
    }
    terminated_dir = execute_dir + "/terminated";
    // 0755: with a world-writable directory any local user could plant
    // status files that the daemon rebuilds and reports.
    if (mkdir(terminated_dir.data(), 0755) != 0 && errno != EEXIST) {
        dprintfx(D_ALWAYS, "Cannot create terminated dir, %s, errno = %d. Exiting.\n", terminated_dir.data(), errno);
        closedir(d);
        exit_process(1);
        return;
    }
    const size_t usage_len = strlen(UsageFile::Prefix);
    // Names handed over in this pass. check_terminated_dir skips them, so a step whose file moves
    // to the terminated directory during the scan is not rebuilt a second time.
    std::set<std::string> handled;
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
        const string path = execute_dir + "/" + name;
        struct stat st;
        // lstat: a link is judged, and removed, as itself.
        if (lstat(path.data(), &st) != 0) {
            dprintfx(D_ALWAYS, "Could not stat file %s errno = %d\n", path.data(), errno);
            continue;
        }
        // The name is tested before the type, so whatever begins with the status prefix is kept
        // and passed on, even a directory.
        if (startsWith(name, StatusFile::Prefix)) {
            handled.insert(name);
            if (reconstruct_step) reconstruct_step(name);
            if (verification_needed) *verification_needed = false;
        } else if (S_ISDIR(st.st_mode)) {
            if (!strcmp(name, "terminated")) continue;
            if (!statusFileFor(execute_dir, name)) cleanup_dir(path.data(), st.st_uid);
        } else if (startsWith(name, UsageFile::Prefix)) {
            // Skips the prefix and the character after it: "job_usage.a.1.0" gives "a.1.0", and
            // the file stays if "job_status.a.1.0" exists. A name no longer than the prefix gives
            // an empty suffix, not a pointer past its end.
            const char* suffix = strlen(name) > usage_len ? name + usage_len + 1 : "";
            if (!statusFileFor(execute_dir, suffix)) cleanup_file(path.data(), st.st_uid);
        } else {
            cleanup_file(path.data(), st.st_uid);
        }
    }
    closedir(d);
    // Runs last, when handled is complete.
    check_terminated_dir(0, &handled);
}

void StartdExecuteDir::check_terminated_dir(int minutes, const std::set<std::string>* skip) {
    DIR* d = opendir(terminated_dir.data());
    if (!d) {
        dprintfx(D_ALWAYS, "Cannot open terminated dir, %s, errno = %d. Exiting.\n", terminated_dir.data(), errno);
        exit_process(1);
        return;
    }
    const time_t t = now();
    const size_t usage_len = strlen(UsageFile::Prefix);
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
        const string path = terminated_dir + "/" + name;
        struct stat st;
        if (lstat(path.data(), &st) != 0) {
            dprintfx(D_ALWAYS, "Could not stat file %s errno = %d\n", path.data(), errno);
            continue;
        }
        if (startsWith(name, StatusFile::Prefix)) {
            if (skip != nullptr && skip->count(name) != 0) continue;
            if (verification_needed) *verification_needed = false;
            // With minutes 60 and t 10000 the limit is 10000 - 3600 = 6400: a file changed at 6400
            // is rebuilt, one changed at 6401 waits for a later check.
            if (st.st_mtime <= t - static_cast<time_t>(minutes) * 60 && reconstruct_terminated_step)
                reconstruct_terminated_step(path.data(), 0, nullptr);
        } else if (startsWith(name, UsageFile::Prefix)) {
            const char* suffix = strlen(name) > usage_len ? name + usage_len + 1 : "";
            if (!statusFileFor(terminated_dir, suffix)) cleanup_file(path.data(), st.st_uid);
        } else {
            cleanup_file(path.data(), st.st_uid);
        }
    }
    closedir(d);
}

void StartdExecuteDir::delete_status_files(const string& step_id) {
    // The id becomes part of two paths, so one that fails this check removes nothing.
    if (!StatusFile::validStepId(step_id)) {
        dprintfx(D_ALWAYS, "delete_status_files: step id \"%s\" cannot name a file, nothing removed.\n",
                 step_id.data());
        return;
    }
    const string status = terminated_dir + "/" + StatusFile::Prefix + "." + step_id;
    const string usage = terminated_dir + "/" + UsageFile::Prefix + "." + step_id;
    dprintfx(D_DAEMON, "Removing status files:\n%s\n%s\n", status.data(), usage.data());
    // unlink never follows a link, so the daemon's own ids are safe here.
    if (unlink(status.data()) != 0 && errno != ENOENT) {
        // Saved first, as the calls in the log statement could change errno.
        const int e = errno;
        dprintfx(D_ALWAYS | D_CATALOG, 34, 21, "%1$s: 2539-605 Cannot remove status file, %2$s, errno = %3$d [%4$s].\n",
                 dprintf_command(), status.data(), e, strerror(e));
    }
    if (unlink(usage.data()) != 0 && errno != ENOENT) {
        const int e = errno;
        dprintfx(D_ALWAYS | D_CATALOG, 34, 24, "%1$s: 2539-608 Cannot remove usage file, %2$s, errno = %3$d [%4$s].\n",
                 dprintf_command(), usage.data(), e, strerror(e));
    }
}

// The parent finds owner and group, the child runs work under them, and the parent logs the
// child's text and returns its result. With UnknownOwner the path must exist; with a given uid a
// vanished path goes to unlink, where ENOENT counts as success.
int StartdExecuteDir::removeAsOwner(const char* path, unsigned uid, bool directory) {
    struct stat st;
    const bool known = lstat(path, &st) == 0;
    if (uid == UnknownOwner && !known) return -1;
    const uid_t owner = uid == UnknownOwner ? st.st_uid : static_cast<uid_t>(uid);
    gid_t group = known ? st.st_gid : 0;
    {
        // The owner's login group is preferred; the entry's own group serves for a uid without a
        // passwd entry.
        passwd pw{}, *found = nullptr;
        std::vector<char> buf(16384);
        if (getpwuid_r(owner, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) group = found->pw_gid;
    }
    // A link in place of a directory is removed itself, never its target.
    const bool walk = directory && known && S_ISDIR(st.st_mode);
    std::string target = path;
    // The child's log lines come back in a memory file: the child must not
    // take the daemon's printer lock, which another thread may have held at
    // the fork.
    RunAsUser::Work work = [walk, target](int& fd) {
        // If no memory file can be made, mem is -1: the removal still runs and just its log lines
        // are lost.
        int mem = memfd_create("removal", MFD_CLOEXEC);
        auto log = [mem](const char* line) {
            if (mem >= 0) (void)!write(mem, line, strlen(line));
        };
        int rc;
        if (walk) {
            rc = removeDir(target.c_str(), log);
        } else {
            rc = unlink(target.c_str()) == 0 || errno == ENOENT ? 0 : -1;
            if (rc != 0) {
                char line[4200];
                snprintf(line, sizeof line, "Failed to remove %s, errno(%d)\n", target.c_str(), errno);
                log(line);
            }
        }
        fd = mem;
        return rc;
    };
    int result = -1, fd = -1;
    if (RunAsUser::call(owner, group, work, result, fd) != 0) {
        dprintfx(D_ALWAYS, "Cannot remove %s as user %d, errno = %d.\n", path, static_cast<int>(owner), errno);
        return -1;
    }
    if (fd >= 0) {
        std::string text;
        char buf[4096];
        ssize_t n;
        off_t at = 0;
        // Reads from offset 0 by pread: the file position may stand after the child's last write,
        // where a plain read would find nothing.
        while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
            text.append(buf, static_cast<size_t>(n));
            at += n;
        }
        close(fd);
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            size_t end = nl == std::string::npos ? text.size() : nl + 1;
            // Logged as an argument of "%s", since a path in the line may hold percent signs.
            dprintfx(D_ALWAYS, "%s", text.substr(start, end - start).c_str());
            start = end;
        }
    }
    return result;
}

void StartdExecuteDir::cleanup_dir(const char* dir, unsigned uid) {
    dprintfx(D_ALWAYS, "Cleanup_dir: Job %s Removing directory.\n", dir);
    const char* base = strrchr(dir, '/');
    base = base ? base + 1 : dir;
    // A path ending in "/", "." or ".." names no entry of its own; going on could reach the
    // directory that holds the steps.
    if (!*base || !strcmp(base, ".") || !strcmp(base, "..")) {
        dprintfx(D_ALWAYS, "Cleanup_dir: %s names no step directory, nothing removed.\n", dir);
        return;
    }
    if (uid == UnknownOwner) {
        struct stat st;
        if (lstat(dir, &st) != 0) {
            dprintfx(D_ALWAYS, "CLEANUP_DIR: Cannot stat %s. errno = %d.  Directory may not be removable\n", dir, errno);
            return;
        }
        uid = st.st_uid;
    }
    if (removeAsOwner(dir, uid, true) != 0) dprintfx(D_ALWAYS, "Job %s Cannot remove directory\n", dir);
}

void StartdExecuteDir::cleanup_file(const char* file, unsigned uid) {
    const char* base = strrchr(file, '/');
    base = base ? base + 1 : file;
    // Keeps a file named exactly "core"; "core.1" is removed.
    if (!strcmp(base, "core")) return;
    dprintfx(D_ALWAYS, "Cleanup: erasing %s\n", file);
    struct stat st;
    if (uid == UnknownOwner) {
        if (lstat(file, &st) != 0) {
            dprintfx(D_ALWAYS, "CLEANUP_DIR: Cannot stat %s. errno = %d.  Directory may not be removable\n", file,
                     errno);
            // Still tried; unlink never follows a link.
            if (unlink(file) != 0 && errno != ENOENT)
                dprintfx(D_ALWAYS, "Failed to remove %s, errno(%d)\n", file, errno);
            return;
        }
        uid = st.st_uid;
    }
    removeAsOwner(file, uid, false);
}

void StartdExecuteDir::clean_starter_log(int pid) {
    // For pid 4711 the pieces are the starter log's path with ".4711" and with ".4711.old" added.
    const string piece = starter_log + "." + pid;
    const string old_piece = piece + ".old";
    // Ten looks with nine waits of 100 ms between them: at most 900 ms of waiting for the piece.
    // The merge is tried either way.
    for (int look = 0; look < 10; ++look) {
        if (look > 0) sleep_ms(100);
        if (present(piece)) break;
    }
    // The ".old" piece goes first, so that its lines come before those of the current piece.
    clean_starter_pid(old_piece);
    clean_starter_pid(piece);
}

void StartdExecuteDir::clean_starter_pid(const string& file) {
    if (!present(file)) {
        dprintfx(D_DAEMON, "Log file %s does not exist, cannot merge with %s.\n", file.data(), starter_log.data());
        return;
    }
    dprintfx(D_DAEMON, "Initiating merge of starter log %s with %s.\n", file.data(), starter_log.data());
    if (!starterPrinter) return;
    // Held over the whole copy, so that others who take the printer's lock cannot write in
    // between.
    starterPrinter->lock();
    if (PrinterObj* out = starterPrinter->output()) out->dcopy(file.data());
    starterPrinter->unlock();
}
