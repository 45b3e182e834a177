#pragma once
// The cluster secret: random bytes in a file that only its owner (root) can
// read, named by the configuration. Every MAC between the cluster's programs
// is keyed with it. It is never printed: nothing here turns it into text.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

class ClusterSecret {
public:
    static constexpr size_t MinSize = 32;
    static constexpr size_t MaxSize = 4096;
    // The configuration keyword that names the file.
    static constexpr const char* Keyword = "CLUSTER_SECRET_FILE";

    ClusterSecret() = default;
    // From bytes in memory (tests, derived keys); no file checks.
    ClusterSecret(const void* bytes, size_t n);
    ~ClusterSecret();
    ClusterSecret(const ClusterSecret&) = delete;
    ClusterSecret& operator=(const ClusterSecret&) = delete;

    const unsigned char* data() const { return key.data(); }
    size_t size() const { return key.size(); }
    bool empty() const { return key.empty(); }

    // Reads the secret from path. Refused (false, with the reason in why,
    // which never holds any of the bytes): no path, missing or unreadable
    // file, not a regular file, owner other than root (other than the
    // running user when the process is not root), any group or other
    // permission bit, fewer than MinSize or more than MaxSize bytes.
    bool load(const char* path, std::string& why);
    // The owner a secret file must have in this process.
    static uid_t requiredOwner();

    // Creates a new secret file of n random bytes, mode 0600, owned by the
    // running user; fails when the file exists. 0 on success, else an errno.
    static int create(const char* path, size_t n = 64);

    // The process's secret, installed once at start-up; null until then.
    static std::shared_ptr<const ClusterSecret> process();
    static void install(std::shared_ptr<const ClusterSecret> s);

private:
    void wipe();
    std::vector<unsigned char> key;
};
