#pragma once
// The resource manager's query daemon program (resmgr_query_daemon) as a
// child of a test: the query interface's test and the commands' tests ask it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qikit {

// The daemon program, a child of the test: up when it wrote "u"; it ends
// when the test closes its standard input.
class DaemonChild {
public:
    bool start(const std::string& program, int port, const std::string& comm, const std::string& scenario,
               const std::vector<std::string>& admins, const std::string& log) {
        std::vector<std::string> words{program, std::to_string(port), comm, scenario};
        words.insert(words.end(), admins.begin(), admins.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int ready[2], ctl[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return false;
        if (pipe2(ctl, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(ctl[0], 0);
            dup2(ready[1], 1);
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) dup2(fd, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(ready[1]);
        close(ctl[0]);
        ctl_ = ctl[1];
        // Up within a bound, or ended (the program exits when its input closes).
        char c = 0;
        pollfd p{ready[0], POLLIN, 0};
        const bool up = pid_ > 0 && poll(&p, 1, 30000) == 1 && read(ready[0], &c, 1) == 1 && c == 'u';
        close(ready[0]);
        if (!up && pid_ > 0) kill(pid_, SIGKILL);
        return up;
    }
    // Closes its input and waits for it to end.
    void stop() {
        if (ctl_ >= 0) close(ctl_);
        ctl_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    ~DaemonChild() { stop(); }

private:
    pid_t pid_ = -1;
    int ctl_ = -1;
};

}  // namespace qikit
