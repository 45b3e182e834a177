/*
 * Keeps one process-wide list of lock holds, oldest first, and turns it into text on request.
 * held() fills the slot after the used ones, released() takes one out, and report() works from the
 * copy that holds() makes, which dumpToFile() then appends to a file. One mutex guards the list
 * for the length of a single step. The second, behind lockLockDumper(), is not taken by the other
 * methods, so whoever dumps must take it.
 */
#include "thread/QvLockDumper.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
// The holds are the first `used` entries; the entries after them keep the
// text buffers of holds given up, so that a lock step seldom allocates.
struct HoldList {
    std::vector<QvLockDumper::Hold> slots;
    size_t used = 0;
};
HoldList& holdList() {
    static auto* v = new HoldList;
    return *v;
}
std::mutex& dumperLock() {
    static auto* m = new std::mutex;
    return *m;
}

}  // namespace

QvLockDumper* QvLockDumper::lockDumper() {
    static auto* d = new QvLockDumper;
    // Relaxed is enough: the flag publishes no data, and the list has its own mutex. A caller that
    // already has the pointer can still add holds after a switch-off, since held() does not test
    // the flag.
    return enabled.load(std::memory_order_relaxed) ? d : nullptr;
}

void QvLockDumper::setEnabled(bool on) {
    enabled.store(on);
    if (!on) {
        std::lock_guard<std::mutex> g(holdsLock());
        holdList().slots.clear();
        holdList().used = 0;
    }
}

void QvLockDumper::lockLockDumper() { dumperLock().lock(); }

void QvLockDumper::unlockLockDumper() { dumperLock().unlock(); }

void QvLockDumper::held(unsigned lock_id, const char* name, bool exclusive, const char* function, int line) {
    Thread* t = Thread::getThread();
    std::lock_guard<std::mutex> g(holdsLock());
    HoldList& list = holdList();
    // The list grows only when every slot is in use. With used at 2 and 3 slots, slot 2 is filled
    // again, so each field must be set below or it would keep the earlier hold's value.
    if (list.used == list.slots.size()) list.slots.emplace_back();
    Hold& h = list.slots[list.used++];
    h.lock_id = lock_id;
    // A null pointer must not reach assign(), so it becomes an empty string here and for the two
    // names below.
    h.name.assign(name ? name : "");
    h.exclusive = exclusive;
    h.thread_id = t ? t->thread_id() : -1;
    h.thread_name.assign(t && t->thread_name() ? t->thread_name() : "");
    h.function.assign(function ? function : "");
    h.line = line;
    h.holder = std::this_thread::get_id();
}

void QvLockDumper::released(unsigned lock_id) {
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> g(holdsLock());
    HoldList& list = holdList();
    const auto begin = list.slots.begin();
    const auto end = begin + static_cast<long>(list.used);
    // The walk goes from newest to oldest. If lock 7 is held by threads A, B, A in that order, a
    // release by A drops the third entry. A release by C matches no holder, so first is
    // overwritten down to the first entry, and that one goes.
    auto first = end;
    auto gone = end;
    // The newest hold of this thread goes, else the oldest of the lock.
    for (auto it = end; it != begin;) {
        --it;
        if (it->lock_id != lock_id) continue;
        if (it->holder == me) {
            gone = it;
            break;
        }
        first = it;
    }
    if (gone == end) gone = first;
    // No recorded hold of this lock, for instance because setEnabled(false) emptied the list after
    // it was taken: nothing changes.
    if (gone == end) return;
    // The holds after it move up in order; its slot goes behind them.
    std::rotate(gone, gone + 1, end);
    // With three holds a, b, c and a given up, the rotation leaves b, c, a; lowering the count to
    // 2 makes a the spare slot.
    --list.used;
}

std::vector<QvLockDumper::Hold> QvLockDumper::holds() {
    std::lock_guard<std::mutex> g(holdsLock());
    const HoldList& list = holdList();
    return std::vector<Hold>(list.slots.begin(), list.slots.begin() + static_cast<long>(list.used));
}

std::string QvLockDumper::report() {
    // The copy lets other threads go on with their lock steps while the text is built.
    std::vector<Hold> now = holds();
    char stamp[64] = "";
    std::time_t t = std::time(nullptr);
    struct tm tmv;
    // If the conversion fails, stamp stays empty and the heading has no time.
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
        // The file name has been read by now, so the printer can be let go.
        p->rel_ref(nullptr);
    }
    if (path.empty()) return -1;
    return dumpToFile(path);
}

int QvLockDumper::dumpToFile(const string& path) {
    std::string text = report();
    // O_APPEND puts each dump after the earlier ones; O_CLOEXEC keeps the descriptor out of
    // programs started by exec.
    int fd = ::open(path.data(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, PrinterToFile::LogFileMode);
    if (fd < 0) return -2;
    size_t done = 0;
    // write() may take only part: of 1000 bytes it may accept 600, and the next turn offers the
    // last 400. A result of zero or less ends the loop, and the length test below then gives -2.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Closed after a failed write too. Its result counts because some file systems report a write
    // error only here.
    int rc = ::close(fd);
    return done == text.size() && rc == 0 ? 0 : -2;
}
