#include "startd/StartdMailer.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "util/dprintf.h"

void StartdMailer::initialize(const string& recipients, const string&, const string& subject) {
    recipients_.clear();
    std::istringstream words(recipients.data());
    std::string w;
    while (words >> w) recipients_.push_back(w);
    subject_.clear();
    for (const char* p = subject.data(); *p; ++p)
        if (*p != '\r' && *p != '\n') subject_ += *p;
    body_.clear();
}

void StartdMailer::append_line(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* text = nullptr;
    int n = vasprintf(&text, format, ap);
    va_end(ap);
    if (n >= 0 && text) body_.append(text, static_cast<size_t>(n));
    std::free(text);
}

int StartdMailer::send() {
    const char* program = std::getenv("QV_MAIL_PROGRAM");
    if (program == nullptr || *program == '\0') {
        dprintfx(D_ALWAYS, "%s: No mail program; the mail \"%s\" is not sent.\n", dprintf_command(), subject_.c_str());
        return 0;
    }
    std::vector<std::string> words{program, "-s", subject_, "--"};
    for (const std::string& r : recipients_)
        if (!r.empty() && r[0] != '-') words.push_back(r);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        return 0;
    }
    size_t done = 0;
    while (done < body_.size()) {
        ssize_t w = write(fds[1], body_.data() + done, body_.size() - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    close(fds[1]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return 1;
    dprintfx(D_ALWAYS, "%s: The mail program %s failed.\n", dprintf_command(), program);
    return 0;
}
