#pragma once
// Issues user credentials on a Unix-domain socket of the local node. The
// caller's uid and gid come from the socket (SO_PEERCRED), the user name from
// the password database; the caller only names the destination host.
//
//   request: string destination (XDR)
//   answer:  int status (0 issued, else refused), then, when 0, the
//            credential's wire form; the service then closes the connection.
//
// One thread serves the connections one after the other, each bounded by a
// short time-out, so a caller that stalls holds the others back that long.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

class ClusterSecret;
class UserCredential;

class CredentialService {
public:
    static constexpr int ClientTimeoutMs = 2000;

    // host: the node name written into every credential.
    CredentialService(std::shared_ptr<const ClusterSecret> secret, std::string host, std::string path);
    ~CredentialService();
    CredentialService(const CredentialService&) = delete;
    CredentialService& operator=(const CredentialService&) = delete;

    // Binds the socket (replacing a stale socket file, never another kind of
    // file), opens it to every local user and starts serving. 0 or an errno.
    int start();
    void stop();
    const std::string& path() const { return sockPath; }

    // The client side: asks the service at path for a credential to dest.
    // 0 on success, else an errno (EACCES when the service refused).
    static int request(const char* path, const char* dest, UserCredential& out, int timeoutMs = 5000);

private:
    void serve();
    void answer(int fd);

    std::shared_ptr<const ClusterSecret> secret;
    std::string hostName;
    std::string sockPath;
    int listenFd = -1;
    int wakeFds[2] = {-1, -1};
    std::thread worker;
};
