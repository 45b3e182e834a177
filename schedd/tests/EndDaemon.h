#pragma once
// A recording daemon whose rejection, vacate and removal are the real ones:
// it records what they hand on (notices, mail, holds, job commands, the
// completion) instead of sending it.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "RecordingDaemon.h"
#include "job/Credential.h"

namespace scheddtest {

struct SentCmd {
    int cmd;
    std::vector<std::string> dest;
    time_t dispatch;
    int signal;  // -1: none
};

struct EndDaemon : RecordingDaemon {
    std::mutex m;
    std::vector<SentCmd> sent;
    std::map<std::string, int> completions;  // step id -> completeStep calls
    bool realSendCommands = false;

    void removeStep(ScheddStep* ss, int* sig) override {
        calls.add("remove");
        RkDaemon::removeStep(ss, sig);
    }
    void vacateStep(ScheddStep* ss, int* sig) override {
        calls.add("vacate");
        RkDaemon::vacateStep(ss, sig);
    }
    void rejectStep(ScheddStep* ss, int index) override {
        calls.add("reject:" + std::to_string(index));
        RkDaemon::rejectStep(ss, index);
    }
    void tellCM(ScheddStep* ss, Step::state_code s, QvMCluster* c) override { RecordingDaemon::tellCM(ss, s, c); }
    void tellCM(ScheddStep*, Step::state_code s, string& mach, QvMCluster*) override {
        calls.add("cm:" + std::to_string(s) + "@" + mach.c_str());
    }
    void notifyUser(ScheddStep*, MailId id, Step::state_code s) override {
        calls.add("mail:" + std::to_string(id) + "/" + std::to_string(s));
    }
    void completeNonRestartableJob(ScheddStep*) override { calls.add("nonrestartable"); }
    void completeNonRestartableJob(ScheddStep*, MailId) override { calls.add("nonrestartable"); }
    void holdStep(ScheddStep*, QvHoldType t) override { calls.add("hold:" + std::to_string(t)); }
    void startPreserveStepThread(ScheddStep*) override { calls.add("preserve"); }
    void tellCkptAPI(ScheddStep*) override { calls.add("ckptapi"); }
    void tellISS(ScheddStep*) override { calls.add("iss"); }
    void completeStep(ScheddStep* ss, Step::state_code s) override {
        {
            std::lock_guard<std::mutex> g(m);
            ++completions[ss->ssid().c_str()];
        }
        calls.add("completeStep:" + std::to_string(s));
        // Completion itself is tested on its own: here the step only reaches
        // its final queue.
        requeueStep(ss, s);
    }
    void sendCommands(ScheddStep* ss, RkStep* step, int command, int* signal) override {
        if (realSendCommands) RkDaemon::sendCommands(ss, step, command, signal);
        else RecordingDaemon::sendCommands(ss, step, command, signal);
    }
    void sendHierJobCmd(string& id, int cmd, Vector<string>& dest, Vector<string>*, time_t t, int* sig) override {
        SentCmd s{cmd, {}, t, sig != nullptr ? *sig : -1};
        for (int i = 0; i < dest.size(); ++i) s.dest.push_back(dest[i].c_str());
        std::lock_guard<std::mutex> g(m);
        sent.push_back(s);
        (void)id;
    }
    std::vector<SentCmd> sentCmds() {
        std::lock_guard<std::mutex> g(m);
        return sent;
    }
    int completionsOf(const std::string& id) {
        std::lock_guard<std::mutex> g(m);
        auto it = completions.find(id);
        return it == completions.end() ? 0 : it->second;
    }
};

inline void ownedBy(Job* job, const char* user) {
    Credential* c = new Credential();
    c->userName(string(user));
    c->groupName(string("nogroup"));
    job->credential(*c);
}

}  // namespace scheddtest
