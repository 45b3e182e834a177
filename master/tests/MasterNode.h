#pragma once
// One node for the master's tests: a configuration naming the fake daemon
// (or any program) in every daemon slot, a secret, and the log,
// communication and mail directories under a temporary root; the master is
// run as a real program on the node's own loopback address (127.0.0.<n>).
// The test process is a child subreaper, so a master that forked away from
// its starter is still reaped here. Only pids this node started (the master
// and what the journals name) are stopped.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

class MasterNode {
public:
    explicit MasterNode(int n);
    ~MasterNode();
    MasterNode(const MasterNode&) = delete;
    MasterNode& operator=(const MasterNode&) = delete;

    // Keywords of the configuration (set before start); an empty value leaves
    // the keyword out.
    std::map<std::string, std::string> keywords;
    bool schedd_runs_here = true, startd_runs_here = true;
    // The administrative user, the label of the node's machine stanza, and
    // further lines of the hosts file.
    std::string user_id = "root", machine_stanza, hosts_extra;
    // Further stanzas of the administration file.
    std::string admin_extra;
    // The user the master runs as (0: root).
    uid_t run_as = 0;
    // Extra environment of the master.
    std::vector<std::string> env_extra;
    // Runs in the master's child just before the exec (to enter a namespace
    // of its own, say); false ends the child with 125. Only system calls:
    // the child of a threaded process.
    std::function<bool()> before_exec;

    void writeConfiguration();
    // Runs the master with these options (the program path first is added);
    // its standard output and error go to files.
    pid_t start(const std::vector<std::string>& options);
    // The exit code (128 + signal) of a child of this process within the
    // bound; -1 when it did not end.
    static int waitExit(pid_t pid, int seconds = 60);
    // The master process (the started pid, or its forked child); -1 when
    // none runs.
    pid_t masterPid() const;
    // SIGTERM to the master, then a bounded wait for it and every daemon
    // pid the journals name.
    void stop();

    static std::string read(const std::string& file);
    std::string out() const { return read(root + "/out"); }
    std::string err() const { return read(root + "/err"); }
    std::string log() const { return read(root + "/log/MasterLog"); }
    std::string errorLog() const { return read(root + "/log/HolvikErrorLog"); }
    std::string journal(const std::string& daemon) const { return read(root + "/comm/" + daemon + ".journal"); }
    // The control file of a fake daemon ("exit=3", "signal=11"); "" removes it.
    void control(const std::string& daemon, const std::string& text);
    // Journal lines of one event kind, split into key=value maps.
    std::vector<std::map<std::string, std::string>> events(const std::string& daemon, const std::string& event) const;
    std::vector<pid_t> startedPids(const std::string& daemon) const;
    std::vector<std::string> mails() const;
    bool running(pid_t pid) const;

    // Bounded wait for a condition, polled.
    static bool waitUntil(const std::function<bool()>& cond, int seconds = 60);

    std::string root, address, name, program, fake, maildrop;
    int port(const char* keyword) const { return ports_.at(keyword); }

private:
    std::map<std::string, int> ports_;
    pid_t started_ = -1;
    bool foreground_ = false;
};

// Makes the process a child subreaper (once).
void becomeSubreaper();
