#include "thread/ProcessMgr.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "thread/Process.h"
#include "thread/SynchronizationEvent.h"
#include "thread/Thread.h"

int (*ProcessMgr::descriptor_number)(FileDesc*) = nullptr;
FileDesc* (*ProcessMgr::make_descriptor)(int) = nullptr;
void (*ProcessMgr::free_descriptor)(FileDesc*) = nullptr;

void ProcessMgr::init() {
    std::lock_guard<std::mutex> lk(init_mtx_);
    if (did_init) return;
    did_init = 1;
    Thread::register_signal_handler(SIGCHLD, Process::handle);
}

void ProcessMgr::lock() { init(); }
void ProcessMgr::lock_in_destructor() {}
void ProcessMgr::unlock() {}
void ProcessMgr::ready() {}
int ProcessMgr::initial_code() { return 0; }

int ProcessMgr::spawn(Process* p) {
    lock();
    // The child writes its exec errno here; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        const int err = errno;
        if (p->process_args) p->process_args->_spawn_rc = -1;
        p->init_failure();
        errno = err;
        return -1;
    }
    int pid;
    int err = 0;
    {
        // Held across the fork so that the reaper sees the child registered.
        std::lock_guard<std::mutex> lk(mtx_);
        exec_report_fd_ = report[1];
        pid = fork(p);
        exec_report_fd_ = -1;
        if (pid > 0) {
            p->pid_.store(pid);
            children_[pid] = Child{p, false, true, false, 0};
        } else {
            err = errno;
        }
    }
    close(report[1]);
    unlock();
    if (pid <= 0) {
        close(report[0]);
        if (p->process_args) p->process_args->_spawn_rc = -1;
        p->init_failure();
        errno = err;
        return -1;
    }
    int exec_errno = 0;
    ssize_t n;
    while ((n = read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n != static_cast<ssize_t>(sizeof exec_errno) || p->execFailureEnds()) {
        execSucceeded(p, pid);
        return pid;
    }
    reapFailedExec(p, pid);
    if (p->process_args) p->process_args->_spawn_rc = -1;
    errno = exec_errno;
    return -1;
}

void ProcessMgr::reapFailedExec(Process* p, int pid) {
    std::unique_lock<std::mutex> lk(mtx_);
    auto it = children_.find(pid);
    if (it == children_.end()) return;
    int status = it->second.status;
    const bool ended = it->second.ended;
    // Not posted: for the caller the child never ran.
    children_.erase(it);
    lk.unlock();
    if (!ended)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    p->wait_status_.store(status);
    p->pid_.store(-1);
}

void ProcessMgr::execSucceeded(Process* p, int pid) {
    {
        std::lock_guard<std::mutex> lk(mtx_);
        auto it = children_.find(pid);
        if (it == children_.end()) return;
        it->second.exec_pending = false;
        if (!it->second.ended) return;
        // It ended before its exec was known to have worked: post it now.
        it->second.posting = true;
    }
    p->terminated();
    post(p);
    std::lock_guard<std::mutex> lk(mtx_);
    children_.erase(pid);
    posted_cv_.notify_all();
}

int ProcessMgr::fork(Process* p) {
    // The child allocates nothing: another thread may have held the
    // allocator's lock at the fork, and not every allocator (a sanitizer's)
    // makes its locks safe across it.
    ProcessArgs* a = p->process_args;
    std::vector<int> src(a != nullptr && a->_descriptor_count > 0 ? a->_descriptor_count : 0, -1);
    pid_t pid = ::fork();
    if (pid == 0) child_side(p, src.data());
    return pid;
}

void ProcessMgr::child_side(Process* p, int* src) {
    int report = exec_report_fd_;
    p->initialize();
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ProcessArgs* a = p->process_args;
    int count = a ? a->_descriptor_count : 0;
    if (count > 0) {
        // Move the sources above the targets first, so that no dup2 closes a
        // source that is still to be copied.
        for (int i = 0; i < count; ++i) {
            FileDesc* f = a->_descriptor_array ? a->_descriptor_array[i] : nullptr;
            if (!f) continue;
            int fd = descriptor_number ? descriptor_number(f) : -1;
            if (fd < 0) {
                reportExecFailure(report, EBADF);
                p->exec_failure();
                _exit(127);
            }
            src[i] = fcntl(fd, F_DUPFD, count);
        }
        // The report descriptor goes above the targets too, and survives.
        if (report >= 0) report = fcntl(report, F_DUPFD_CLOEXEC, count);
        for (int i = 0; i < count; ++i) {
            if (src[i] >= 0)
                dup2(src[i], i);
            else
                close(i);
        }
        if (report >= 0) {
            if (report > count) close_range(count, report - 1, 0);
            close_range(report + 1, UINT_MAX, 0);
        } else {
            close_range(count, UINT_MAX, 0);
        }
    }
    if (a) p->execIt();
    reportExecFailure(report, a ? errno : ENOEXEC);
    p->exec_failure();
    _exit(127);
}

void ProcessMgr::reportExecFailure(int fd, int err) {
    if (fd >= 0) {
        ssize_t n;
        while ((n = write(fd, &err, sizeof err)) < 0 && errno == EINTR) {
        }
    }
    errno = err;
}

void ProcessMgr::post(Process* p) {
    if (p->process_args && p->process_args->_sync_event) p->process_args->_sync_event->post_ready();
}

void ProcessMgr::reap() {
    std::vector<std::pair<int, Process*>> ended;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        for (auto it = children_.begin(); it != children_.end();) {
            // Reaped already: its exec report pending, or its end being
            // posted by another reaper (waiting again would find no child).
            if (it->second.ended || it->second.posting) {
                ++it;
                continue;
            }
            int status = 0;
            pid_t r = waitpid(it->first, &status, WNOHANG);
            if (r == 0 || (r < 0 && errno == EINTR)) {
                ++it;
                continue;
            }
            // Ended (or, for ECHILD, no longer ours to wait for).
            if (r < 0) status = -1;
            if (it->second.exec_pending) {
                // The spawn decides: posted when its exec worked, not when
                // it failed.
                it->second.ended = true;
                it->second.status = status;
                if (it->second.process) it->second.process->wait_status_.store(status);
                ++it;
                continue;
            }
            if (it->second.process) {
                it->second.process->wait_status_.store(status);
                it->second.posting = true;
                ended.emplace_back(it->first, it->second.process);
                ++it;
            } else {
                it = children_.erase(it);
            }
        }
    }
    for (auto& e : ended) {
        e.second->terminated();
        post(e.second);
        std::lock_guard<std::mutex> lk(mtx_);
        children_.erase(e.first);
        posted_cv_.notify_all();
    }
}

void ProcessMgr::forget(Process* p) {
    std::unique_lock<std::mutex> lk(mtx_);
    for (auto it = children_.begin(); it != children_.end(); ++it) {
        if (it->second.process != p) continue;
        int pid = it->first;
        if (it->second.posting) {
            posted_cv_.wait(lk, [this, pid] { return children_.find(pid) == children_.end(); });
        } else {
            it->second.process = nullptr;
        }
        return;
    }
}
