#pragma once
// A schedd daemon object on a spool in a temporary directory, recording the
// lifecycle calls the recovery makes and the exit it asks for.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Fixtures.h"
#include "queue/JobQueue.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddSpool.h"
#include "schedd/ScheddStep.h"

namespace scheddtest {

struct SpoolDir {
    std::string path;
    SpoolDir() {
        char tmpl[] = "/tmp/schedd-spool-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~SpoolDir() { std::error_code ec; std::filesystem::remove_all(path, ec); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    bool has(const std::string& name) const {
        struct stat st;
        return ::lstat(file(name).c_str(), &st) == 0;
    }
    void touch(const std::string& name) const { std::ofstream(file(name), std::ios::app); }
};

struct SpoolDaemon : RkDaemon {
    // The timers and end workers call the overrides.
    ~SpoolDaemon() override { stopBackgroundWork(); }
    std::vector<std::string> verified;
    std::vector<std::pair<std::string, int>> hierarchical;
    std::vector<std::vector<std::string>> hierarchicalNodes;
    int exitCode = -1;

    explicit SpoolDaemon(const std::string& dir) {
        RkJob::installCreator();
        RkStep::installCreator();
        spool().spoolDirectory(string(dir.c_str()));
    }
    void verifyJobStatus(ScheddStep* ss) override { verified.push_back(ss->ssid().c_str()); }
    void sendHierJobCmd(string& id, int command, Vector<string>& nodes, Vector<string>*, long, int*) override {
        hierarchical.emplace_back(id.c_str(), command);
        std::vector<std::string> n;
        for (int i = 0; i < nodes.size(); ++i) n.push_back(nodes[i].c_str());
        hierarchicalNodes.push_back(n);
    }
    void exit(int code) override { exitCode = code; }
    // A down machine's report vacates its step: recorded, the vacate's own
    // work is not the recovery's.
    std::mutex vacated_m;
    std::vector<std::string> vacated;
    void vacateStep(ScheddStep* ss, int*) override {
        std::lock_guard<std::mutex> g(vacated_m);
        vacated.push_back(ss->ssid().c_str());
    }
    // The three queues, in the order config makes them: 0 when all opened.
    int createQueues() { return createReservationQueue() | createJobQueue() | createFairShareQueue(); }
    int readQueues() { return readReservationQueue() | readJobQueue() | readFairShareQueue(); }
};

// The step's wrapper state in the daemon, or -1 when it is not in the trees.
inline int treeState(RkDaemon& d, const char* id) {
    ScheddStep* ss = d.findStep(string(id), "test");
    if (ss == nullptr) return -1;
    const int s = ss->step()->state();
    ss->rel_stepRef("test");
    return s;
}

}  // namespace scheddtest
