#include "thread/QvLockDumper.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "thread/Thread.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"

namespace {

std::atomic<bool> enabled{true};

// Left to the end of the process: lock steps may run while statics go.
std::mutex& holdsLock() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<QvLockDumper::Hold>& holdList() {
    static auto* v = new std::vector<QvLockDumper::Hold>;
    return *v;
}
std::mutex& dumperLock() {
    static auto* m = new std::mutex;
    return *m;
}

}  // namespace

QvLockDumper* QvLockDumper::lockDumper() {
    static auto* d = new QvLockDumper;
    return enabled.load(std::memory_order_relaxed) ? d : nullptr;
}

void QvLockDumper::setEnabled(bool on) {
    enabled.store(on);
    if (!on) {
        std::lock_guard<std::mutex> g(holdsLock());
        holdList().clear();
    }
}

void QvLockDumper::lockLockDumper() { dumperLock().lock(); }

void QvLockDumper::unlockLockDumper() { dumperLock().unlock(); }

void QvLockDumper::held(unsigned lock_id, const char* name, bool exclusive, const char* function, int line) {
    Hold h;
    h.lock_id = lock_id;
    h.name = name ? name : "";
    h.exclusive = exclusive;
    if (Thread* t = Thread::getThread()) {
        h.thread_id = t->thread_id();
        if (t->thread_name()) h.thread_name = t->thread_name();
    }
    h.function = function ? function : "";
    h.line = line;
    h.holder = std::this_thread::get_id();
    std::lock_guard<std::mutex> g(holdsLock());
    holdList().push_back(std::move(h));
}

void QvLockDumper::released(unsigned lock_id) {
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> g(holdsLock());
    auto& list = holdList();
    auto first = list.end();
    // The newest hold of this thread goes, else the oldest of the lock.
    for (auto it = list.end(); it != list.begin();) {
        --it;
        if (it->lock_id != lock_id) continue;
        if (it->holder == me) {
            list.erase(it);
            return;
        }
        first = it;
    }
    if (first != list.end()) list.erase(first);
}

std::vector<QvLockDumper::Hold> QvLockDumper::holds() {
    std::lock_guard<std::mutex> g(holdsLock());
    return holdList();
}

std::string QvLockDumper::report() {
    std::vector<Hold> now = holds();
    char stamp[64] = "";
    std::time_t t = std::time(nullptr);
    struct tm tmv;
    if (localtime_r(&t, &tmv)) std::strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S", &tmv);
    std::string out;
    out += "===== Locks held at ";
    out += stamp;
    out += " by process ";
    out += std::to_string(static_cast<long>(::getpid()));
    out += ": ";
    out += std::to_string(now.size());
    out += " =====\n";
    for (const Hold& h : now) {
        out += "  lock ";
        out += std::to_string(h.lock_id);
        out += " \"";
        out += h.name;
        out += h.exclusive ? "\" exclusive" : "\" shared";
        out += " held by thread ";
        out += std::to_string(h.thread_id);
        if (!h.thread_name.empty()) {
            out += " (";
            out += h.thread_name;
            out += ")";
        }
        out += " since ";
        out += h.function;
        out += ", line ";
        out += std::to_string(h.line);
        out += "\n";
    }
    return out;
}

string QvLockDumper::dumpFileName(const string& log_file) {
    string name = log_file;
    name += ".locks";
    return name;
}

int QvLockDumper::dumpToFile() {
    string path;
    Printer* p = Printer::acquireDefPrinter();
    if (p) {
        if (auto* file = dynamic_cast<PrinterToFile*>(p->output()); file && !file->fileName().empty())
            path = dumpFileName(file->fileName());
        p->rel_ref(nullptr);
    }
    if (path.empty()) return -1;
    return dumpToFile(path);
}

int QvLockDumper::dumpToFile(const string& path) {
    std::string text = report();
    int fd = ::open(path.data(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, PrinterToFile::LogFileMode);
    if (fd < 0) return -2;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    int rc = ::close(fd);
    return done == text.size() && rc == 0 ? 0 : -2;
}
