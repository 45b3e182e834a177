#pragma once
// A program the test starts: its standard output comes through a pipe, its
// standard error goes to a file. The destructor kills and reaps a child that
// is still running, so no test leaves one behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class ChildProgram {
public:
    explicit ChildProgram(const std::vector<std::string>& args) {
        char tmpl[] = "/tmp/fwork-child-XXXXXX";
        int errfd = mkstemp(tmpl);
        err_path_ = tmpl;
        int out[2];
        if (errfd < 0 || pipe(out) != 0) return;
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // The test blocks every signal; the program starts with none blocked.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            dup2(out[1], 1);
            dup2(errfd, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(errfd);
        out_ = out[0];
    }

    ~ChildProgram() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (out_ >= 0) close(out_);
        std::remove(err_path_.c_str());
    }

    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool started() const { return pid_ > 0; }

    // The next line of its output (without the line feed); false at its end
    // or when none came within timeout_ms.
    bool readLine(std::string& line, int timeout_ms = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            std::string::size_type nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[512];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            buffered_.append(buf, static_cast<size_t>(n));
        }
    }

    // Every line still to come, until the output ends.
    std::vector<std::string> restOfOutput(int timeout_ms = 20000) {
        std::vector<std::string> lines;
        std::string line;
        while (readLine(line, timeout_ms)) lines.push_back(line);
        if (!buffered_.empty()) lines.push_back(buffered_);
        buffered_.clear();
        return lines;
    }

    void signal(int sig) {
        if (pid_ > 0 && !reaped_) kill(pid_, sig);
    }

    // Waits for the end; the wait status.
    int wait() {
        if (pid_ <= 0) return -1;
        if (!reaped_) {
            while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
        return status_;
    }

    std::string errorOutput() const {
        std::ifstream in(err_path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::string buffered_;
    std::string err_path_;
};

inline bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
