#pragma once
// Jobs built in the test, and the listings' output caught in a file that the
// test's default printer writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrq/QvrqListing.h"
#include "config/QvMachine.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/Step.h"
#include "job/Task.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"
#include "util/dprintf.h"

namespace qvrqtest {

class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvrq_listingXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        out = dir + "/out";
        MyName = "qvrq";
        restartOutput();
        init_default_disp_recs();
        W_option = 0;
        query_all_jobs = 1;
        query_main = 0;
        first_trip = 1;
        query_status_lines.clear();
    }
    void TearDown() override {
        Printer::setDefPrinter(nullptr);
        for (Job* j : jobs) j->rel_ref("test");
        query_status_lines.clear();
        qvq_password_lookup = QvqLookupPassword;
        std::filesystem::remove_all(dir);
    }

    // Empties the output: a new default printer on the same file.
    void restartOutput() {
        Printer::setDefPrinter(new Printer(new PrinterToFile(out.c_str(), "w"), D_ALWAYS | D_DISPLAY));
    }

    // What the listings printed so far.
    std::string printed() {
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // A job of the given steps' states, its id host "<host>", schedd host
    // "<schedd>"; the test releases it.
    Job* job(int number, const std::vector<Step::state_code>& states, const char* host = "submit.example.com",
             const char* schedd = "schedd.example.com", time_t queued = 1700000000, const char* owner = "alice") {
        Job* j = new Job();
        j->get_ref("test");
        jobs.push_back(j);
        j->number(number);
        j->scheddHost(schedd);
        j->id((std::string(host) + "." + std::to_string(number)).c_str());
        j->name(("job" + std::to_string(number)).c_str());
        j->submitHost(host);
        j->queued(queued);
        j->schedulerId("sched-1");
        Credential* c = new Credential();
        c->uid(501);
        c->userName(owner);
        c->groupName("staff");
        j->credential(*c);
        int n = 0;
        for (Step::state_code st : states) {
            Step* s = new Step();
            s->number(n++);
            s->name(("step" + std::to_string(n - 1)).c_str());
            j->addStep(s);
            s->createId();
            s->insertState(st);
            s->stepVars().jobClass = "short";
        }
        return j;
    }

    Step* step(Job* j, int i) {
        JobStep::cursor_t c = nullptr;
        Step* s = j->getFirstJobStep(c);
        while (s != nullptr && i-- > 0) s = j->getNextJobStep(c);
        return s;
    }

    // Puts the machine into the step's machine list with a state.
    static void addMachine(Step* s, const char* name, Status::state_code st = Status::STATE_RUNNING) {
        QvMachine* m = QvMachine::get_machine(name);
        UiLink<QvMachine>* link = nullptr;
        s->machineStatus().insert_last(*m, link);
        s->machineStatus(*m)->state(st);
    }

    std::string dir;
    std::string out;
    std::vector<Job*> jobs;
};

}  // namespace qvrqtest
