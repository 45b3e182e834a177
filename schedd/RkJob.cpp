#include "schedd/RkJob.h"

#include <cstdio>

#include "config/QvCluster.h"
#include "job/Step.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddSpool.h"
#include "schedd/UserProxyProcess.h"
#include "sdo/TypeRegistry.h"
#include "util/dprintf.h"

void RkJob::installCreator() { TypeRegistry::install(QV_JobType, &RkJob::createRkJob); }

namespace {
Step* nextCoscheduled(Job& j, Step* s, JobStep::cursor_t& c) {
    while (s != nullptr && !s->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_COSCHEDULE)) s = j.getNextJobStep(c);
    return s;
}
}  // namespace

Step* RkJob::getFirstCoscheduleStep(JobStep::cursor_t& c) { return nextCoscheduled(*this, getFirstJobStep(c), c); }

Step* RkJob::getNextCoscheduleStep(JobStep::cursor_t& c) { return nextCoscheduled(*this, getNextJobStep(c), c); }

int RkJob::jobNotification() {
    JobStep::cursor_t c = nullptr;
    for (Step* s = getFirstJobStep(c); s != nullptr; s = getNextJobStep(c)) {
        const StepVars::notification_t n = s->getStepVars().notification;
        if (n != StepVars::NOTIFY_ERROR && n != StepVars::NOTIFY_NEVER) return 1;
    }
    return 0;
}

// Copies need the user proxy of the multicluster work; until then nothing is
// copied and the caller is told so.
int RkJob::copyLocalClusterOutputFiles(string& message) {
    message = string("Output files of job ") + id() + " could not be copied: the user proxy that copies them is not available.\n";
    return 1;
}

string (*RkJob::spoolDirectory)() = [] {
    return RkDaemon::theRkDaemon != nullptr ? RkDaemon::theRkDaemon->spool().spoolDirectory() : string("");
};

string RkJob::jobCommandFile() const {
    char buf[4096];
    std::snprintf(buf, sizeof buf, "%s/job%06d.jcf", spoolDirectory().data(), queueKey());
    return string(buf);
}

int RkJob::startUserProxy(QvStream* stream, string& message, UserProxyProcess*& proxy, const char* copy_flag) {
    JobStep::cursor_t c = nullptr;
    Step* first = getFirstJobStep(c);
    const bool distribute = first != nullptr && first->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_DISTRIBUTE);
    const int filter = distribute ? 100 : 140;
    std::string exe = first != nullptr ? first->getStepVars().executable.data() : "";
    const std::string host = clusterInfo() != nullptr && clusterInfo()->jobidSchedd.length() > 0
                                 ? clusterInfo()->jobidSchedd.data()
                                 : scheddHost().data();
    std::string line = "-p " + UserProxyProcess::encodeWord(submitDir().data()) + " " + std::to_string(number()) +
                       " " + UserProxyProcess::encodeWord(host) + " " + std::to_string(stepCount()) + " " +
                       UserProxyProcess::encodeWord(exe) + " " + std::to_string(filter);
    const bool copy = !clusterInputFileList().empty() && copy_flag != nullptr && *copy_flag != '\0';
    if (copy) line += std::string(" ") + copy_flag;
    dprintfx(D_ALWAYS, "(MUSTER) startUserProxy: Creating UserProxyProcess args_ptr = %s and calling spawnChild.\n",
             line.c_str());
    proxy = new UserProxyProcess(stream, string(line.c_str()), this, message, filter);
    const int n = proxy->get_ref("RkJob::startUserProxy");
    dprintfx(D_REFCOUNT, "%s: User proxy process reference count incremented to %d\n", __PRETTY_FUNCTION__, n);
    int rc = proxy->spawnChild();
    if (rc == 0) {
        dprintfx(D_ALWAYS, "(MUSTER) startUserProxy: Calling mergeJobObjects.\n");
        rc = proxy->mergeJobObjects(jobCommandFile().data(), copy ? 1 : 0);
    }
    if (rc != 0 || first == nullptr || !first->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_SCALE_ACROSS)) return rc;
    const bool main = QvConfig::this_cluster != nullptr && QvConfig::this_cluster->isScaleAcrossMain();
    c = nullptr;
    for (Step* s = getFirstJobStep(c); s != nullptr && rc == 0; s = getNextJobStep(c)) {
        auto* step = dynamic_cast<RkStep*>(s);
        if (step == nullptr) continue;
        step->lockRead();
        const bool dist = step->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_DISTRIBUTE);
        if ((main || dist) && !step->validClass(message)) {
            rc = -4;
        } else if (dist) {
            if (!step->validWallClockLimit(message))
                rc = -5;
            else
                step->applyClassDefaultResources();
        }
        step->unlock();
    }
    return rc;
}
