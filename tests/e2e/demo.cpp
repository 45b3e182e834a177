// The road of one job through a cluster of three nodes on this machine, each
// brought up by its master: node1 runs the central manager stand-in and the
// resource manager, node2 the schedd and a startd, node3 a startd. A
// one-step job is submitted to node2 as the invoking user, and each stage is
// printed as it is seen.
// Exits 0 when the road is done; otherwise names the stage that did not come
// and keeps the directory. Ctrl-C stops what it started.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fwork/StreamSecurity.h"
#include "standins/submit/SubmitClient.h"
#include "tests/e2e/E2eCluster.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

namespace {

std::atomic<bool> interrupted{false};

using Line = std::map<std::string, std::string>;

std::vector<Line> journal(const std::string& path) {
    std::vector<Line> out;
    std::istringstream in(E2eCluster::read(path));
    std::string text;
    while (std::getline(in, text)) {
        Line m;
        std::istringstream words(text);
        std::string w;
        while (words >> w) {
            auto eq = w.find('=');
            if (eq != std::string::npos) m[w.substr(0, eq)] = w.substr(eq + 1);
        }
        out.push_back(m);
    }
    return out;
}

// The first journal line of that direction and command for the step (any
// step when id is empty).
bool find(const std::string& path, const char* dir, const char* cmd, const std::string& id, Line& found) {
    for (Line& m : journal(path))
        if (m["dir"] == dir && m["cmd"] == cmd && (id.empty() || m["id"] == id)) {
            found = m;
            return true;
        }
    return false;
}

bool waitUntil(const std::function<bool()>& seen, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!interrupted && std::chrono::steady_clock::now() < end) {
        if (seen()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The user who asked for the demo: the sudo caller under sudo.
std::pair<std::string, int> invokingUser() {
    uid_t uid = getuid();
    if (const char* s = std::getenv("SUDO_UID"); s && uid == 0) uid = static_cast<uid_t>(std::atoi(s));
    const passwd* pw = getpwuid(uid);
    return {pw ? pw->pw_name : "root", static_cast<int>(uid)};
}

std::string programDir(const char* argv0) {
    std::string self = argv0;
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) self.assign(buf, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    SignalThread::block_signals();
    Thread::init_origin_thread();
    std::thread([] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        int sig = 0;
        sigwait(&set, &sig);
        interrupted = true;
    }).detach();

    // The programs sit in the build tree beside this one.
    const std::string build = programDir(argv[0]) + "/../..";
    E2eCluster::Programs p{build + "/standins/negotiator/Quarv_negotiator", build + "/schedd/Quarv_schedd",
                           build + "/startd/Quarv_startd",           build + "/standins/starter/Quarv_starter",
                           build + "/standins/maildrop/qvmaildrop",  build + "/master/Quarv_master",
                           build + "/resmgr/Quarv_resource_mgr",     build + "/standins/daemon/qvfakedaemon"};
    unsetenv("QV_CLUSTER_SECRET_FILE");
    // Three nodes in namespaces of their own; on loopback addresses where
    // this machine cannot make them.
    auto cluster = std::make_unique<E2eCluster>(E2eCluster::Mode::Namespaces, E2eCluster::threeNodes(), p);
    if (!cluster->nodesReady()) {
        std::printf("demo: %s\n", cluster->why().c_str());
        cluster = std::make_unique<E2eCluster>(E2eCluster::Mode::Loopback, E2eCluster::threeNodes(), p, 91);
    }
    E2eCluster& c = *cluster;
    // The startds report every four seconds, so a report reaches the
    // resource manager whichever starts first, and it still has the quiet
    // second after the reports in which it forwards them.
    c.config_extra = "POLLING_FREQUENCY = 4\nPOLLS_PER_UPDATE = 1\n";
    setenv("QV_CLUSTER_SECRET_FILE", c.secretFile().c_str(), 1);
    setenv("QV_HOSTS_FILE", c.hostsFile().c_str(), 1);
    if (StreamSecurity::setupDaemon() != 0) {
        std::printf("demo: the cluster secret could not be read\n");
        return 1;
    }
    const bool spaces = c.mode() == E2eCluster::Mode::Namespaces;
    std::printf("demo: %s, three nodes in %s\n",
                spaces ? "namespace mode (network, UTS and IPC namespaces of their own, default ports)"
                       : "loopback mode (127.0.0.91 to 127.0.0.93, ports of the cluster's own)",
                c.root().c_str());

    std::string failed;
    // Each stage is looked for only while the road goes on.
    auto stage = [&](const char* name, const std::function<bool()>& seen, const std::function<std::string()>& detail) {
        if (!failed.empty()) return;
        if (!seen()) {
            failed = interrupted ? "interrupted" : name;
            if (!interrupted && !c.why().empty()) std::printf("demo: %s\n", c.why().c_str());
            return;
        }
        std::printf("  %-34s %s\n", name, detail().c_str());
        std::fflush(stdout);
    };
    auto none = [] { return std::string(); };

    stage("masters up", [&] { return c.startMasters(); },
          [] { return std::string("one master on each node started the daemons its node runs"); });
    if (failed.empty())
        for (size_t i = 0; i < c.nodeCount(); ++i) {
            std::string started;
            for (const E2eCluster::Started& d : c.nodeStarted(i)) {
                if (!started.empty()) started += ", ";
                started += d.name + " (" + std::to_string(d.pid) + ")";
            }
            std::printf("    %s %-10s master %d started %s\n", c.nodeName(i).c_str(), c.nodeAddress(i).c_str(),
                        static_cast<int>(c.nodeMaster(i)), started.c_str());
        }
    // Where each node's daemons read the configuration: the segment its
    // configurator wrote.
    std::map<size_t, std::string> segment;
    stage("configuration",
          [&] {
              const std::string mark = "The configuration was read from the shared memory segment ";
              const std::vector<std::pair<size_t, const char*>> logs{
                  {0, "NegotiatorLog"}, {1, "ScheddLog"}, {1, "StartdLog"}, {2, "StartdLog"}};
              for (const auto& [node, l] : logs) {
                  const std::string log = E2eCluster::read(c.nodeLog(node, l));
                  const size_t at = log.find(mark);
                  if (at == std::string::npos) return false;
                  segment[node] = log.substr(at + mark.size(), 10);
              }
              return true;
          },
          [&] {
              std::string text = "read from each node's segment:";
              for (const auto& [node, key] : segment) ((((text += ' ') += c.nodeName(node)) += ' ') += key);
              return text;
          });
    std::string range;
    stage("22: job key range",
          [&] {
              return waitUntil(
                  [&] {
                      const std::string log = E2eCluster::read(c.nodeLog(1, "ScheddLog"));
                      const std::string mark = "Setting job key range to ";
                      const size_t at = log.find(mark);
                      if (at == std::string::npos) return false;
                      const size_t end = log.find('.', at + mark.size());
                      if (end == std::string::npos) return false;
                      range = log.substr(at + mark.size(), end - at - mark.size());
                      return true;
                  },
                  60);
          },
          [&] { return "node2's schedd range " + range + ", from node1's resource manager"; });
    // The resource manager's 228 to the stand-in: each startd's node as
    // name:version:available:slots.
    std::string forwarded;
    stage("228: nodes available",
          [&] {
              return waitUntil(
                  [&] {
                      std::map<std::string, std::string> seen;
                      for (Line& l : journal(c.nodeJournal(0))) {
                          if (l["dir"] != "in" || l["cmd"] != "228") continue;
                          std::istringstream items(l["list"]);
                          for (std::string item; std::getline(items, item, ',');) {
                              std::vector<std::string> fields;
                              std::istringstream words(item);
                              for (std::string f; std::getline(words, f, ':');) fields.push_back(f);
                              if (fields.size() == 4 && fields[2] == "1") seen[fields[0]] = item;
                          }
                      }
                      if (!seen.count(c.nodeName(1)) || !seen.count(c.nodeName(2))) return false;
                      forwarded = seen[c.nodeName(1)] + " " + seen[c.nodeName(2)];
                      return true;
                  },
                  60);
          },
          [&] { return forwarded + " (name:version:available:slots)"; });
    auto [user, uid] = invokingUser();
    // The job's directory belongs to its owner: the output is written as the owner.
    const std::string home = c.root() + "/home";
    std::filesystem::create_directories(home);
    if (const passwd* pw = getpwuid(static_cast<uid_t>(uid))) {
        if (chown(home.c_str(), pw->pw_uid, pw->pw_gid) != 0) std::printf("demo: cannot give %s to %s\n", home.c_str(), user.c_str());
    }
    SubmitResult r;
    stage("job submitted", [&] {
        SubmitSpec spec;
        spec.owner = user;
        spec.ownerUid = uid;
        // The step waits for the demo's flag, so that qvrq lists it running.
        spec.executables = {"#!/bin/sh\nwhile [ ! -e " + home +
                            "/go ]; do sleep 0.2; done\necho \"Hello from the Quarvel road, step $1\"\n"};
        spec.executable = home + "/hello.sh";
        spec.arguments = "one";
        spec.initialDir = home;
        spec.output = "hello.out";
        spec.error = "hello.err";
        spec.notification = 4;  // mail at completion
        spec.acctingBits = 1;   // the cluster's ACCT = A_ON: a history record
        // From inside node2, to its schedd.
        if (!c.inNode(1, [&] {
                r = SubmitClient::tcp(c.port("SCHEDD_STREAM_PORT"), c.nodeAddress(1)).submit(spec);
            }))
            return false;
        return r.accepted();
    }, [&] { return "job " + r.jobId + " (number " + std::to_string(r.number) + ") as " + user + " to node2"; });
    const std::string step = r.jobId + ".0";
    const std::string j = c.nodeJournal(0);
    Line m;
    auto answer = [&] { return m.count("answer") ? "answer " + m["answer"] : std::string(); };
    stage("7: job to the central manager", [&] { return waitUntil([&] { return find(j, "in", "7", "", m); }, 60); },
          answer);
    stage("3: start order", [&] { return waitUntil([&] { return find(j, "out", "3", step, m); }, 60); },
          [&] { return "to " + m["machine"] + ", " + answer(); });
    stage("9: step running", [&] { return waitUntil([&] { return find(j, "in", "9", step, m); }, 120); }, none);
    // The job queue as a user sees it, from node1, while the step runs: the
    // resource manager learns the step's state from the schedd's events.
    std::string listing;
    stage("qvrq on node1",
          [&] {
              const std::string out = c.nodeDir(0) + "/log/qvrq.out";
              const std::string err = c.nodeDir(0) + "/log/qvrq.err";
              return waitUntil(
                  [&] {
                      const pid_t pid = c.spawnInNode(0, {build + "/commands/qvrq/qvrq"}, out, err);
                      if (pid <= 0 || c.waitEnd(pid, 30) != 0) return false;
                      listing = E2eCluster::read(out);
                      return listing.find("1 job step(s) in queue, 0 waiting, 0 pending, 1 running") !=
                             std::string::npos;
                  },
                  120);
          },
          [&] {
              std::string text = "the step listed running:";
              std::istringstream lines(listing);
              for (std::string line; std::getline(lines, line);) (text += "\n      ") += line;
              return text;
          });
    if (failed.empty()) {
        FILE* go = std::fopen((home + "/go").c_str(), "w");
        if (go != nullptr) std::fclose(go);
    }
    stage("10: step completed", [&] { return waitUntil([&] { return find(j, "in", "10", step, m); }, 120); },
          [&] { return "completion code " + m["code"]; });
    stage("153: fair-share data", [&] { return waitUntil([&] { return find(j, "in", "153", "", m); }, 60); }, none);
    std::string output;
    stage("the job's output",
          [&] {
              return waitUntil([&] { return !(output = E2eCluster::read(home + "/hello.out")).empty(); }, 60);
          },
          [&] {
              std::string line = output.substr(0, output.find('\n'));
              return "\"" + line + "\" in " + home + "/hello.out";
          });
    std::vector<E2eCluster::HistoryRecord> records;
    stage("history record",
          [&] {
              return waitUntil(
                  [&] {
                      records = E2eCluster::historyRecords(c.nodeHistory(1));
                      return records.size() == 1 && records[0].steps.size() == 1 && records[0].steps[0].id == step &&
                             records[0].steps[0].state == "COMPLETED";
                  },
                  60);
          },
          [&] {
              return "job " + records[0].job + ", step " + records[0].steps[0].id + " " + records[0].steps[0].state +
                     ", code " + std::to_string(records[0].steps[0].rc);
          });
    std::string mail;
    stage("completion mail",
          [&] {
              return waitUntil(
                  [&] {
                      for (const std::string& text : c.mails())
                          if (text.find("Quarvel Job Step: " + step) != std::string::npos) {
                              mail = text;
                              return true;
                          }
                      return false;
                  },
                  60);
          },
          [&] {
              const size_t at = mail.find("Quarvel Job Step: ");
              return mail.substr(at, mail.find('\n', at) - at);
          });
    // The cluster as qvrstatus shows it at the end of the road.
    std::string status;
    stage("qvrstatus on node1",
          [&] {
              const std::string out = c.nodeDir(0) + "/log/qvrstatus.out";
              const std::string err = c.nodeDir(0) + "/log/qvrstatus.err";
              const pid_t pid = c.spawnInNode(0, {build + "/commands/qvrstatus/qvrstatus"}, out, err);
              if (pid <= 0 || c.waitEnd(pid, 60) != 0) return false;
              status = E2eCluster::read(out);
              return !status.empty();
          },
          [&] {
              std::string text = "the cluster listing:";
              std::istringstream lines(status);
              for (std::string line; std::getline(lines, line);) (text += "\n      ") += line;
              return text;
          });
    if (!failed.empty()) {
        c.keep();
        std::printf("demo: the road stopped before \"%s\"; logs kept in %s/node*/log\n", failed.c_str(),
                    c.root().c_str());
        return 1;
    }
    std::printf("demo: the road is done\n");
    return 0;
}
