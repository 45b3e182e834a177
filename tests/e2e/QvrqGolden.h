#pragma once
// Golden cases of the job queue command, and the fixture jobs they list.
//
// A case file holds the argument vector, the exit code, then standard output
// and standard error, a line of the file for each line of output, so that the
// comparison is byte for byte and the file still reads as the listing:
//   args<TAB>word<TAB>word...
//   exit<TAB>N
//   out<TAB>text      one line of standard output (its newline implied)
//   out-<TAB>text     a last line of standard output without a newline
//   err<TAB>text      the same for standard error
//   err-<TAB>text
#include <string>
#include <vector>

#include "config/QvMachine.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"

namespace qvrqgolden {

struct Case {
    std::vector<std::string> args;
    int code = 0;
    std::string out, err;
};

inline void putStream(std::string& file, const char* tag, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            ((((file += tag) += "-\t") += text.substr(at)) += '\n');
            return;
        }
        ((((file += tag) += '\t') += text.substr(at, nl - at)) += '\n');
        at = nl + 1;
    }
}

inline std::string format(const Case& c) {
    std::string file = "args";
    for (const std::string& a : c.args) (file += '\t') += a;
    file += '\n';
    ((file += "exit\t") += std::to_string(c.code)) += '\n';
    putStream(file, "out", c.out);
    putStream(file, "err", c.err);
    return file;
}

// False when a line is none of the forms above.
inline bool parse(const std::string& file, Case& c) {
    c = Case();
    size_t at = 0;
    while (at < file.size()) {
        size_t nl = file.find('\n', at);
        if (nl == std::string::npos) nl = file.size();
        const std::string line = file.substr(at, nl - at);
        at = nl + 1;
        const size_t tab = line.find('\t');
        const std::string tag = line.substr(0, tab);
        const std::string rest = tab == std::string::npos ? std::string() : line.substr(tab + 1);
        if (tag == "args") {
            for (size_t b = tab; b != std::string::npos && b < line.size();) {
                const size_t e = line.find('\t', b + 1);
                c.args.push_back(line.substr(b + 1, e == std::string::npos ? std::string::npos : e - b - 1));
                b = e;
            }
        } else if (tag == "exit") {
            c.code = std::atoi(rest.c_str());
        } else if (tag == "out" || tag == "err") {
            ((tag == "out" ? c.out : c.err) += rest) += '\n';
        } else if (tag == "out-" || tag == "err-") {
            (tag == "out-" ? c.out : c.err) += rest;
        } else {
            return false;
        }
    }
    return true;
}

// The fixture: jobs whose every listed field is fixed, so that their
// listings hold no placeholder. The caller owns the jobs.
struct StepSpec {
    Step::state_code state;
    unsigned flags = 0;
    std::vector<const char*> machines = {};
};

inline Job* fixtureJob(int number, const char* host, const char* owner, const char* group, const char* cls,
                       time_t queued, const std::vector<StepSpec>& steps) {
    auto* j = new Job();
    const std::string id = std::string(host) + "." + std::to_string(number);
    j->id(string(id.c_str()));
    j->number(number);
    j->name(string(("fixture" + std::to_string(number)).c_str()));
    // Jobs 3 and 6 are another schedd's.
    j->scheddHost(string(number % 3 == 0 ? "schedd2.example.com" : "schedd.example.com"));
    j->submitHost(string(host));
    j->queued(queued);
    auto* c = new Credential();
    c->uid(static_cast<uid_t>(3000 + number));
    c->gid(100);
    c->userName(string(owner));
    c->groupName(string(group));
    j->credential(*c);
    int n = 0;
    for (const StepSpec& s : steps) {
        auto* st = new Step();
        st->id(string((id + "." + std::to_string(n)).c_str()));
        st->number(n);
        st->name(string(std::to_string(n).c_str()));
        st->state(s.state);
        st->flags(static_cast<int>(s.flags));
        st->prio(50);
        StepVars& v = st->getStepVars();
        v.jobClass = cls;
        v.group = group;
        v.account = "acct1";
        v.initialDir = string((std::string("/home/") + owner).c_str());
        v.executable = string((std::string("/home/") + owner + "/bin/model").c_str());
        v.output = "model.out";
        v.error = "model.err";
        for (const char* m : s.machines) {
            QvMachine* machine = QvMachine::get_machine(m);
            UiLink<QvMachine>* link = nullptr;
            st->machineStatus().insert_last(*machine, link);
            st->machineStatus(*machine)->state(Status::STATE_RUNNING);
        }
        j->addStep(st);
        ++n;
    }
    return j;
}

// The machines the running steps are on: the resource manager takes a
// step's machines only when its configuration has them.
inline const char* fixtureHosts() {
    return "127.0.0.201 node-a.example.com\n127.0.0.202 node-b.example.com\n127.0.0.203 node-c.example.com\n";
}
inline const char* fixtureMachines() {
    return "node-a.example.com: type = machine\n  machine_group = frame1\n"
           "node-b.example.com: type = machine\n  machine_group = frame1\n"
           "node-c.example.com: type = machine\n  machine_group = frame1\n";
}

// Every step state the listings sort and count, the hold kinds, serial and
// parallel steps, a long host and a 15-character owner.
inline std::vector<Job*> fixtureJobs() {
    using S = Step;
    const char* host = "submit.example.com";
    const char* longHost = "a-submitting-host-with-a-long-name.research.division.example.com";
    return {
        fixtureJob(1, host, "alice", "physics", "short", 1700000000, {{S::STATE_RUNNING, 0, {"node-a.example.com"}}}),
        fixtureJob(2, host, "bob", "chemistry", "long", 1700000600,
                   {{S::STATE_RUNNING, 0, {"node-b.example.com", "node-c.example.com"}}}),
        fixtureJob(3, longHost, "fifteen-chars-x", "physics", "short", 1700000060, {{S::STATE_IDLE}}),
        fixtureJob(4, host, "alice", "physics", "long", 1700000120,
                   {{S::STATE_IDLE, S::FLAG_USER_HOLD},
                    {S::STATE_HOLD, S::FLAG_SYSTEM_HOLD},
                    {S::STATE_HOLD, S::FLAG_USER_HOLD | S::FLAG_SYSTEM_HOLD}}),
        fixtureJob(5, host, "bob", "chemistry", "short", 1700000180, {{S::STATE_PENDING}, {S::STATE_STARTING}}),
        fixtureJob(6, host, "carol", "biology", "short", 1700000240,
                   {{S::STATE_NOTQUEUED}, {S::STATE_DEFERRED}, {S::STATE_PREEMPTED}}),
        fixtureJob(7, host, "carol", "biology", "long", 1700000300,
                   {{S::STATE_COMPLETED}, {S::STATE_REMOVED}, {S::STATE_REMOVE_PENDING}}),
        fixtureJob(8, host, "alice", "physics", "short", 1700000360, {{S::STATE_MIGRATE_PENDING}, {S::STATE_UNEXPANDED}}),
    };
}

}  // namespace qvrqgolden
