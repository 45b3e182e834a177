/*
 * Holds the cluster's key bytes, reads them from and writes them to a file, and keeps one shared
 * pointer for the whole process behind a mutex. load checks the file through its open descriptor,
 * fills a local buffer and moves it into the object only once every byte has arrived, so a failed
 * load leaves the object empty. create writes a file whose size and mode load accepts.
 */
#include "security/ClusterSecret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "security/SecureRandom.h"

namespace {

std::mutex processMutex;
// Callers hold processMutex: the language guards only the first construction of the static, not
// later reads and assignments of the pointer.
std::shared_ptr<const ClusterSecret>& processSecret() {
    static std::shared_ptr<const ClusterSecret> s;
    return s;
}

}  // namespace

ClusterSecret::ClusterSecret(const void* bytes, size_t n)
    : key(static_cast<const unsigned char*>(bytes), static_cast<const unsigned char*>(bytes) + n) {}

ClusterSecret::~ClusterSecret() { wipe(); }

void ClusterSecret::wipe() {
    // clear alone would leave the bytes in the vector's storage, and a plain memset there could be
    // optimized away.
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
    key.clear();
}

uid_t ClusterSecret::requiredOwner() {
    uid_t me = geteuid();
    return me == 0 ? 0 : me;
}

bool ClusterSecret::load(const char* path, std::string& why) {
    // Dropping the old key first means a failed reload never leaves the previous secret in use.
    wipe();
    if (!path || !*path) {
        why = "no cluster secret file is configured";
        return false;
    }
    std::string name = path;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular file test
    // below then refuses it.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        why = "cannot open the cluster secret file " + name + ": " + std::strerror(errno);
        return false;
    }
    // Checks on the open descriptor: the file cannot be swapped under them.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = "cannot inspect the cluster secret file " + name + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    std::string fault;
    if (!S_ISREG(st.st_mode)) {
        fault = "is not a regular file";
    } else if (st.st_uid != requiredOwner()) {
        fault = requiredOwner() == 0 ? "is not owned by root" : "is not owned by the running user";
    } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        fault = "is accessible to group or others";
    } else if (st.st_size < static_cast<off_t>(MinSize)) {
        fault = "is shorter than " + std::to_string(MinSize) + " bytes";
    } else if (st.st_size > static_cast<off_t>(MaxSize)) {
        fault = "is longer than " + std::to_string(MaxSize) + " bytes";
    }
    if (!fault.empty()) {
        why = "the cluster secret file " + name + " " + fault;
        ::close(fd);
        return false;
    }
    std::vector<unsigned char> buf(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // read may deliver less than asked. A file that shrank after fstat yields 0, which ends the
    // loop short and is refused below.
    while (got < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != buf.size()) {
        OPENSSL_cleanse(buf.data(), buf.size());
        why = "cannot read the cluster secret file " + name;
        return false;
    }
    // key was emptied at the top, so buf holds no secret bytes after the swap.
    key.swap(buf);
    return true;
}

int ClusterSecret::create(const char* path, size_t n) {
    if (!path || n < MinSize || n > MaxSize) return EINVAL;
    std::vector<unsigned char> bytes(n);
    if (!secureRandom(bytes.data(), n)) return EIO;
    // With O_EXCL an existing file gives EEXIST, so a secret in use is never overwritten.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        int e = errno;
        OPENSSL_cleanse(bytes.data(), n);
        return e;
    }
    int rc = 0;
    if (fchmod(fd, 0600) != 0) rc = errno;  // whatever the umask said
    size_t put = 0;
    while (rc == 0 && put < n) {
        ssize_t w = ::write(fd, bytes.data() + put, n - put);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            rc = w < 0 ? errno : EIO;
            break;
        }
        put += static_cast<size_t>(w);
    }
    OPENSSL_cleanse(bytes.data(), n);
    if (::close(fd) != 0 && rc == 0) rc = errno;
    // O_EXCL proved that this call made the file, so removing it loses nothing older, and a
    // partial file does not block the next create.
    if (rc != 0) ::unlink(path);
    return rc;
}

std::shared_ptr<const ClusterSecret> ClusterSecret::process() {
    std::lock_guard<std::mutex> lk(processMutex);
    // The caller gets its own reference, so a secret it holds outlives a later install.
    return processSecret();
}

void ClusterSecret::install(std::shared_ptr<const ClusterSecret> s) {
    std::lock_guard<std::mutex> lk(processMutex);
    processSecret() = std::move(s);
}
