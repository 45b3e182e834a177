#pragma once
// What the energy tests share: a daemon whose tag connections go to the
// test's database and whose mail is captured, coefficients set in memory,
// and a job of one step owned by a named user.
#include <pwd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base_class/DBConnection.h"
#include "base_class/TxObject.h"
#include "energy/QvCoEfficients.h"
#include "fwork/Mailer.h"
#include "job/Credential.h"
#include "job/StepVars.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "testing/TestDataSource.h"

namespace energytest {

struct Sent {
    std::string to, host, subject, body;
};

struct CapturingMailer : Mailer {
    std::mutex* lock;
    std::vector<Sent>* out;
    Sent cur;
    CapturingMailer(std::mutex* l, std::vector<Sent>* o) : lock(l), out(o) {}
    void initialize(string r, string h, string s) override { cur = {r.c_str(), h.c_str(), s.c_str(), ""}; }
    void append_line(const char* format, ...) override {
        va_list ap;
        va_start(ap, format);
        char buf[8192];
        vsnprintf(buf, sizeof buf, format, ap);
        va_end(ap);
        cur.body += buf;
    }
    int send() override {
        std::lock_guard<std::mutex> g(*lock);
        out->push_back(cur);
        sent = 1;
        return 1;
    }
};

struct EnergyDaemon : RkDaemon {
    ~EnergyDaemon() override {
        stopEnergyHandler();
        stopBackgroundWork();
    }
    DBConnection* create_db_connection() override {
        if (src == nullptr) return nullptr;
        auto* c = new DBConnection();
        const int rc = c->connect(src->dsn.c_str(), src->user.c_str(), src->password.c_str(), src->schema.c_str());
        if (rc != 0 && rc != 1) {
            delete c;
            return nullptr;
        }
        return c;
    }
    int fetchEnergyRow(TxObject& tx, DBObj& row) override {
        const int rc = tx.fetch(row);
        if (rc != 0 || break_after < 0) return rc;
        return fetched++ >= break_after ? -1 : rc;
    }
    Mailer* newLocalMailer() override { return new CapturingMailer(&mail_lock, &mails); }
    std::vector<Sent> sentMails() {
        std::lock_guard<std::mutex> g(mail_lock);
        return mails;
    }
    // Coefficient rows {frequency, a..f}; the energy functions on.
    void coeffs(const std::vector<std::vector<double>>& rows, int def, bool on = true) {
        auto* c = new QvCoEfficients();
        int nom = 0;
        for (const auto& r : rows) {
            c->addRow(static_cast<int>(r[0]), r[1], r[2], r[3], r[4], r[5], r[6]);
            if (r[0] > nom) nom = static_cast<int>(r[0]);
        }
        coefficients(c);
        defaultFrequency(def);
        nominalFrequency(nom);
        energyEnabled(on);
    }

    const TestDataSource* src = nullptr;
    int break_after = -1;
    int fetched = 0;
    std::mutex mail_lock;
    std::vector<Sent> mails;
};

// A job of one step owned by `user` (uid and gid from the password
// database; the current ids when unknown); released by the destructor.
struct OwnedStep {
    RkJob* job;
    RkStep* step;
    OwnedStep(const std::string& id, const std::string& user, int number = 1) {
        job = new RkJob();
        job->get_ref("test");
        job->id(string(id.c_str()));
        job->number(number);
        job->name(string("job-") + id.c_str());
        job->submitHost(string("submit.example"));
        auto* c = new Credential();
        c->userName(string(user.c_str()));
        if (passwd* pw = getpwnam(user.c_str())) {
            c->uid(pw->pw_uid);
            c->gid(pw->pw_gid);
        }
        job->credential(*c);
        step = new RkStep();
        step->id(string((id + ".0").c_str()));
        job->addStep(step);
        step->sharingType(Step::NOT_SHARED);
    }
    ~OwnedStep() { job->rel_ref("test"); }
    StepVars& vars() { return step->getStepVars(); }
};

}  // namespace energytest
