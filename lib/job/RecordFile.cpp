/*
 * Keeps typed records under integer keys in an append-only file shared through flock. A save locks
 * the file, reads and parses all of it, cuts off what parse did not accept, appends the new
 * records and may then compact. A restore takes the shared lock and runs the same read and parse,
 * so both sides agree on where the good records end. openLocked and compact depend on each other:
 * compact swaps the inode under the path, and openLocked checks that the inode it locked is still
 * the one there.
 */
#include "job/RecordFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr char Magic[8] = {'Q', 'V', 'R', 'E', 'C', 'F', '0', '1'};
// Eight bytes of magic, four of kind and four zero bytes that parse does not check.
constexpr size_t HeaderSize = 16;
// Four 32-bit fields, so a 5-byte payload takes 21 bytes on disk.
constexpr size_t RecordOverhead = 16;  // key, type, length, crc
// How often a save or read follows a file that was replaced under it.
constexpr int ReopenTries = 16;

// Low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Does no bounds check: the caller makes sure that four bytes exist at the offset. The cast to
// unsigned char stops a byte such as 0xff from being sign-extended over the higher ones.
uint32_t get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

// pwrite may write less than asked or be interrupted, so this loops until all bytes are out. A
// result of 0 counts as failure; otherwise the loop could spin forever.
bool writeAll(int fd, const std::string& bytes, off_t at) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool knownType(uint32_t t) { return t >= RecordFile::RF_INT && t <= RecordFile::RF_BYTES; }

}  // namespace

RecordFile::RecordFile(const std::string& path, uint32_t kind) : path_(path), kind_(kind) {}

// Table-driven CRC-32. The value is inverted on entry and on exit, so passing an earlier result as
// crc continues that checksum over further bytes.
uint32_t RecordFile::crc32(const void* data, size_t n, uint32_t crc) {
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    const unsigned char* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

std::string RecordFile::header(uint32_t kind) {
    std::string h(Magic, sizeof Magic);
    put32(h, kind);
    put32(h, 0);
    return h;
}

std::string RecordFile::encode(const Record& r) {
    std::string s;
    s.reserve(RecordOverhead + r.payload.size());
    put32(s, static_cast<uint32_t>(r.key));
    put32(s, r.type);
    put32(s, static_cast<uint32_t>(r.payload.size()));
    s += r.payload;
    // The checksum is computed before it is appended, so it covers key, type, length and payload
    // but not itself.
    put32(s, crc32(s.data(), s.size()));
    return s;
}

// Returns true for any file with the right header, even if no record is good; valid_end is then
// 16. Damage shows only as valid_end being less than the size.
bool RecordFile::parse(const std::string& bytes, uint32_t kind, std::map<int, Record>& live, size_t& valid_end) {
    live.clear();
    valid_end = 0;
    if (bytes.size() < HeaderSize || memcmp(bytes.data(), Magic, sizeof Magic) != 0 || get32(bytes, 8) != kind)
        return false;
    size_t at = HeaderSize;
    valid_end = at;
    // at never passes the end of bytes, so the unsigned subtraction cannot wrap.
    while (bytes.size() - at >= RecordOverhead) {
        const uint32_t key = get32(bytes, at);
        const uint32_t type = get32(bytes, at + 4);
        const uint32_t len = get32(bytes, at + 8);
        // Keys are non-negative ints; a larger value would turn negative in the cast below.
        if (len > MaxPayload || !knownType(type) || key > 0x7fffffffu) break;
        if (bytes.size() - at - RecordOverhead < len) break;  // cut short
        // With a 5-byte payload body is 17: the checksum sits at offset 17 and the next record
        // starts at 21.
        const size_t body = 12 + static_cast<size_t>(len);
        if (crc32(bytes.data() + at, body) != get32(bytes, at + body)) break;
        Record& r = live[static_cast<int>(key)];
        r.key = static_cast<int>(key);
        r.type = static_cast<value_type>(type);
        r.payload.assign(bytes, at + 12, len);
        at += body + 4;
        valid_end = at;
    }
    return true;
}

bool RecordFile::readAll(int fd, std::string& bytes) {
    struct stat st;
    // The size is checked before it is used to allocate memory.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MaxFileSize) return false;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // The file turned out shorter than fstat reported; the bytes read so far are kept.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return true;
}

// flock belongs to the inode, not to the path. A lock won on a replaced file protects nothing, so
// the locked inode is compared with the one now at the path and the open is retried on a mismatch,
// at most ReopenTries times.
int RecordFile::openLocked(int flags, int lock, bool create_missing) {
    for (int i = 0; i < ReopenTries; ++i) {
        int fd = open(path_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | (create_missing ? O_CREAT : 0), 0600);
        if (fd < 0) return -1;
        int rc;
        while ((rc = flock(fd, lock)) != 0 && errno == EINTR) {
        }
        struct stat held, now;
        if (rc != 0 || fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            close(fd);
            return -1;
        }
        // The file at the path may have been replaced (compacted) or moved
        // while this call waited for the lock.
        if (lstat(path_.c_str(), &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev) return fd;
        close(fd);
    }
    return -1;
}

int RecordFile::create() {
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? RF_EXISTS : RF_FAILURE;
    int rc = RF_OK;
    if (flock(fd, LOCK_EX) != 0 || !writeAll(fd, header(kind_), 0)) rc = RF_FAILURE;
    close(fd);
    // A file without a full header would fail every later parse, so it is not left behind.
    if (rc != RF_OK) unlink(path_.c_str());
    return rc;
}

// All records are checked before the file is opened, so one bad record fails the batch with
// nothing written.
int RecordFile::save(const std::vector<Record>& records, bool create_missing) {
    for (const Record& r : records)
        if (r.payload.size() > MaxPayload || r.key < 0 || !knownType(r.type)) return RF_FAILURE;
    int fd = openLocked(O_RDWR, LOCK_EX, create_missing);
    if (fd < 0) return RF_FAILURE;
    int rc = RF_OK;
    std::string bytes;
    std::map<int, Record> live;
    size_t end = 0;
    if (!readAll(fd, bytes)) {
        rc = RF_FAILURE;
    } else if (bytes.empty() && create_missing) {
        // A new file (made by this call or left empty by a crash).
        if (!writeAll(fd, header(kind_), 0)) rc = RF_FAILURE;
        // end is now 16 while bytes is still empty, so the truncation below is skipped.
        end = HeaderSize;
    } else if (!parse(bytes, kind_, live, end)) {
        rc = RF_FAILURE;
    }
    // Records appended behind a torn tail would never be read, because parse stops at the tail.
    if (rc == RF_OK && end < bytes.size() && ftruncate(fd, static_cast<off_t>(end)) != 0) rc = RF_FAILURE;
    if (rc == RF_OK) {
        std::string out;
        for (const Record& r : records) {
            out += encode(r);
            // Keeps live in step with the file, as compact writes its output from this map.
            live[r.key] = r;
        }
        // readAll refuses a file above MaxFileSize, so an append that would cross it has to fail
        // here.
        if (static_cast<off_t>(end + out.size()) > MaxFileSize || !writeAll(fd, out, static_cast<off_t>(end))) {
            rc = RF_FAILURE;
            // Leave no partial append behind.
            if (ftruncate(fd, static_cast<off_t>(end)) != 0) {
            }
        } else {
            end += out.size();
        }
    }
    if (rc == RF_OK && static_cast<off_t>(end) >= CompactAt) {
        size_t live_size = HeaderSize;
        for (const auto& kv : live) live_size += RecordOverhead + kv.second.payload.size();
        // At 20000 bytes with 9000 live the file is compacted; with 11000 live it is not.
        if (end >= 2 * live_size) compact(fd, live);  // a failed compaction loses nothing
    }
    close(fd);
    return rc;
}

// The caller must hold the exclusive lock on fd, or an append made meanwhile would be lost in the
// rename. Until that rename the old file is untouched.
int RecordFile::compact(int fd, const std::map<int, Record>& live) {
    struct stat st;
    if (fstat(fd, &st) != 0) return RF_FAILURE;
    std::string out = header(kind_);
    for (const auto& kv : live) out += encode(kv.second);
    // A dot name: the execute directory's scan removes a stray one.
    const size_t slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : path_.substr(0, slash);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // The temporary file is in the same directory because rename cannot cross file systems. For
    // "/a/status" and process 42 it is "/a/.status.compact.42".
    const std::string tmp = dir + "/." + base + ".compact." + std::to_string(getpid());
    int t = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (t < 0 && errno == EEXIST) {
        // Left by a process of the same id that died compacting: this call
        // holds the file's lock, so nobody else is using it.
        unlink(tmp.c_str());
        t = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (t < 0) return RF_FAILURE;
    bool ok = writeAll(t, out, 0);
    if (ok) {
        if (fchown(t, st.st_uid, st.st_gid) != 0) {
        }  // only root can give the file away; the owner stays ours then
        // The mode is set after the owner, since a change of owner can clear mode bits.
        ok = fchmod(t, st.st_mode & 07777) == 0;
    }
    // Lock the new inode before it appears, so a waiter that opens it queues
    // behind this call rather than racing it.
    if (ok) ok = flock(t, LOCK_EX) == 0;
    if (ok) ok = rename(tmp.c_str(), path_.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    close(t);
    return ok ? RF_OK : RF_FAILURE;
}

// payload is written only when the result is RF_OK.
int RecordFile::restore(int key, value_type type, std::string& payload) {
    std::map<int, Record> live;
    int rc = restoreAll(live);
    if (rc != RF_OK) return rc;
    auto it = live.find(key);
    if (it == live.end()) return RF_NONE;
    if (it->second.type != type) return RF_FAILURE;
    payload = it->second.payload;
    return RF_OK;
}

int RecordFile::restoreAll(std::map<int, Record>& out) {
    int fd = openLocked(O_RDONLY, LOCK_SH, false);
    if (fd < 0) return RF_FAILURE;
    std::string bytes;
    size_t end = 0;
    bool ok = readAll(fd, bytes) && parse(bytes, kind_, out, end);
    close(fd);
    return ok ? RF_OK : RF_FAILURE;
}

int RecordFile::exists() const {
    struct stat st;
    return lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int RecordFile::remove() {
    if (unlink(path_.c_str()) == 0 || errno == ENOENT) return RF_OK;
    return RF_FAILURE;
}
