/*
 * Formats each record on the stack, then opens the file, appends and closes it again under one
 * mutex, so no descriptor outlives a call and a new path takes effect with the next record. That
 * mutex also guards the path which setPath and path share with the writer. A failed open or write
 * is dropped without a report.
 */
#include "util/HolvikErrorLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

std::mutex& lock() {
    // Allocated once and never deleted, like the path below, so records can still be written while
    // static destructors run at exit.
    static std::mutex* m = new std::mutex;
    return *m;
}

std::string& current() {
    static std::string* p = new std::string;
    return *p;
}

}  // namespace

void HolvikErrorLogFile::setPath(const string& path) {
    std::lock_guard<std::mutex> g(lock());
    current() = path.c_str();
}

string HolvikErrorLogFile::path() {
    std::lock_guard<std::mutex> g(lock());
    return string(current().c_str());
}

void HolvikErrorLog(uint32_t id, const char* format, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // One line per record, whatever the text ends with.
    for (size_t len = strlen(text); len > 0 && text[len - 1] == '\n'; --len) text[len - 1] = '\0';
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%m/%d/%Y %H:%M:%S", &tm_now);
    char line[2200];
    int n = snprintf(line, sizeof line, "%s 0x%08x %s\n", stamp, id, text);
    if (n < 0) return;
    // snprintf answers the length it wanted, which may exceed what line holds.
    if (n >= static_cast<int>(sizeof line)) n = sizeof line - 1;
    std::lock_guard<std::mutex> g(lock());
    if (current().empty()) return;
    int fd = open(current().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t w = write(fd, line, static_cast<size_t>(n));
    (void)w;
    close(fd);
}
