#pragma once
// The waiting command's side of return data: listens on a port of its host
// and records every return data object that arrives there as 136, in order
// of arrival, answering each with 1 (0 for one that does not decode).
//
//   ReturnDataListener rd("127.0.0.61");  // a free port
//   job.apiPort(rd.port());
//   std::optional<ReturnRecord> r = rd.next();  // r->flags == FINAL_DATA
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ReturnRecord {
    int type = -1;   // ReturnCmdType
    int flags = -1;  // DataType
    int cmd = -1;
    int code = 0;
    std::string messages;
    // Of submit return data; empty for other kinds.
    std::string jobId, scheddHost;
    std::string kind;  // the object's type name
    std::string from;  // the sender's address
    unsigned route = 0;  // the transaction's route word
    int security = -1;   // the security method its header announced
};

// A TCP socket listening on address, on a port the kernel picks. The
// descriptor comes back even when binding fails, for its owner to close;
// port is set only once it listens.
int openListener(const char* address, int& port);
// The next connection on listen_fd and its sender's address; -1 once
// wake_fd turns readable.
int acceptNext(int listen_fd, int wake_fd, std::string& from);

class ReturnDataListener {
public:
    explicit ReturnDataListener(const char* address = "127.0.0.1");
    ~ReturnDataListener();
    ReturnDataListener(const ReturnDataListener&) = delete;
    ReturnDataListener& operator=(const ReturnDataListener&) = delete;

    int port() const { return port_; }
    // The oldest record not yet taken, waiting up to timeout_ms.
    std::optional<ReturnRecord> next(int timeout_ms = 120000);
    std::vector<ReturnRecord> all();

private:
    void acceptLoop();
    void serve(int fd, std::string from);

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = -1;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<ReturnRecord> records_;
    size_t taken_ = 0;
    std::vector<std::thread> servers_;
    std::vector<int> open_fds_;
    bool stopping_ = false;
};
