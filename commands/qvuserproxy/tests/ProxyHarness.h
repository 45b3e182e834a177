#pragma once
// Plays the schedd on a user proxy's pipes: starts the program (or, for the
// cases that replace one of its calls, runs it in a forked child of the
// test), writes on its standard input and reads its standard output as
// record streams, and collects its standard error and exit status. Test
// users come from useradd and go with userdel when the tests end.
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/qvuserproxy/QvUserProxy.h"
#include "commands/qvuserproxy/tests/ProxyUsers.h"
#include "fwork/NetFile.h"
#include "job/Credential.h"
#include "sdo/VectorRoute.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"

extern char** environ;

namespace uptest {

inline Credential* credentialOf(const User& u) {
    auto* c = new Credential;
    c->userName(string(u.name.c_str()));
    c->uid(u.uid);
    c->gid(u.gid);
    return c;
}

// One run of the program with the schedd's ends of its pipes.
class Proxy {
public:
    // The real program with these arguments, as uid (0: root).
    void start(const std::vector<std::string>& args, uid_t uid = 0) {
        std::vector<std::string> words{QV_QVUSERPROXY};
        words.insert(words.end(), args.begin(), args.end());
        launch([words, uid] {
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
            std::vector<std::string> w(words);
            std::vector<char*> argv;
            for (std::string& s : w) argv.push_back(s.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        });
    }
    // The program's main in a forked child, after prepare.
    void startHere(const std::vector<std::string>& args, const std::function<void()>& prepare) {
        launch([args, prepare] {
            prepare();
            std::vector<std::string> w{"qvuserproxy"};
            w.insert(w.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& s : w) argv.push_back(s.data());
            argv.push_back(nullptr);
            _exit(qvuserproxy_main(static_cast<int>(w.size()), argv.data()));
        });
    }
    ~Proxy() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            // A killed program leaves its log behind.
            glob_t g{};
            if (glob(("/tmp/qv_proxy_log." + std::to_string(pid) + ".*").c_str(), 0, nullptr, &g) == 0)
                for (size_t i = 0; i < g.gl_pathc; ++i) unlink(g.gl_pathv[i]);
            globfree(&g);
        }
        delete to;
        delete from;
        if (err_fd >= 0) close(err_fd);
    }

    void sendCredential(Credential* c) {
        to->encode();
        Element* e = c;
        ASSERT_TRUE(to->route(e));
        ASSERT_TRUE(to->endofrecord(TRUE));
        delete c;
    }
    void sendElement(Element* e) {
        to->encode();
        ASSERT_TRUE(to->route(e));
        ASSERT_TRUE(to->endofrecord(TRUE));
        Element::discard(e);
    }
    void sendLists(std::vector<std::vector<std::string>> lists) {
        to->encode();
        for (const auto& l : lists) {
            Vector<string> v(0, 5);
            for (const std::string& s : l) v.insert(string(s.c_str()));
            ASSERT_TRUE(route_vector(*to, v));
        }
        ASSERT_TRUE(to->endofrecord(TRUE));
    }
    // The first record's int (the ready flag), and the reason after a 0.
    bool readReady(int& ready, std::string& reason) {
        from->decode();
        if (!from->route(ready)) return false;
        if (ready == 0) {
            string r;
            if (!from->route(r)) return false;
            reason = r.data();
        }
        return true;
    }
    // Any later record's int, and the text after a 0 when with_text.
    bool readInt(int& v, std::string* text = nullptr) {
        from->decode();
        from->skiprecord();
        if (!from->route(v)) return false;
        if (v == 0 && text != nullptr) {
            string r;
            if (!from->route(r)) return false;
            *text = r.data();
        }
        return true;
    }
    bool receiveFile(std::string& content) {
        from->decode();
        from->skiprecord();
        const std::string tmp = Users::the->scratch + "/recv." + std::to_string(getpid());
        const int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        NetFile f;
        const bool ok = f.receiveFile(*from, fd) >= 0;
        close(fd);
        content = readFile(tmp);
        unlink(tmp.c_str());
        return ok;
    }
    bool sendFile(const std::string& content) {
        const std::string tmp = Users::the->scratch + "/send." + std::to_string(getpid());
        std::ofstream(tmp, std::ios::trunc) << content;
        const int fd = open(tmp.c_str(), O_RDONLY);
        NetFile f;
        const bool ok = f.sendFile(*to, fd) >= 0;
        close(fd);
        unlink(tmp.c_str());
        return ok;
    }
    // The exit status (128 + signal for a signal) and all of standard error.
    int wait() {
        std::string text;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(err_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        stderr_text = text;
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    void closeInput() {
        delete to;
        to = nullptr;
    }

    pid_t pid = -1;
    QvStream* to = nullptr;
    QvStream* from = nullptr;
    int err_fd = -1;
    std::string stderr_text;

private:
    void launch(const std::function<void()>& body) {
        int in[2], out[2], err[2];
        ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
        ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
        ASSERT_EQ(0, pipe2(err, O_CLOEXEC));
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            body();
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        to = new QvStream(new FileDesc(in[1]), 60, 4096, 4096);
        from = new QvStream(new FileDesc(out[0]), 60, 4096, 4096);
        err_fd = err[0];
    }
};

// The status line of a process ("Uid", "Gid", "Groups").
inline std::string statusLine(pid_t pid, const std::string& key) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0) return line.substr(key.size() + 1);
    return "";
}

inline std::vector<std::string> cmdline(pid_t pid) {
    const std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    std::string cur;
    for (char c : raw) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

}  // namespace uptest
