#include "schedd/HistoryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sdo/stream/FileDesc.h"
#include "util/dprintf.h"

HistoryFile::HistoryFile(const string& path, mode_t mode) : history_file(path), file_mode(mode) {}

HistoryFile::~HistoryFile() {
    delete historyFd;
    historyFd = nullptr;
}

void HistoryFile::open() {
    close();
    dprintfx(D_DAEMON, "%s: Attempting to open %s with permission %03o\n", __PRETTY_FUNCTION__, history_file.c_str(),
             static_cast<unsigned>(file_mode));
    historyFd = FileDesc::open(history_file.c_str(), O_RDWR | O_CREAT | O_APPEND, static_cast<int>(file_mode));
    if (historyFd == nullptr) {
        dprintfx(D_ALWAYS, "Cannot open history file %s. errno = %d\n", history_file.c_str(), errno);
        return;
    }
    // The mode is set on what was opened, never by path: a file swapped in
    // between cannot be given the mode.
    if (fchmod(historyFd->fd(), file_mode) != 0) {
        char text[16];
        snprintf(text, sizeof text, "%03o", static_cast<unsigned>(file_mode));
        dprintfx(D_ALWAYS | D_CATALOG, 1, 24, "%1$s: 2512-031 Cannot change mode on file %2$s to %3$s.\n", "Quarv_schedd",
                 history_file.c_str(), text);
    }
}

void HistoryFile::close() {
    delete historyFd;
    historyFd = nullptr;
}

int HistoryFile::init() {
    lock.lock();
    open();
    if (historyFd == nullptr) return -2;
    if (historyFd->lseek(0, SEEK_END) < 1) return -1;
    historyFd->lseek(0, SEEK_SET);
    return 1;
}

void HistoryFile::complete(int truncate) {
    if (truncate && historyFd != nullptr) historyFd->ftruncate(0);
    if (!acctEnabled()) close();
    lock.unlock();
}
