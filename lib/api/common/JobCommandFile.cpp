/*
 * Builds a Job with its steps from the text of a job command file. qvparseM reads the file and
 * passes the text to qvparseText, which creates the job and runs a Parser over it; qvparseV then
 * checks a finished job for what single statements cannot show. The Parser keeps settings that
 * stay in force from one queue statement to the next, and each queue copies them into a new step.
 * Failures return a negative number and a newly allocated QvError.
 */
#include "api/common/JobCommandFile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "job/ClusterInfo.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "util/QvError.h"

namespace {

// A job command file is a short text; anything larger is refused unread.
constexpr off_t MaxFileSize = 4 * 1024 * 1024;

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Cuts s at any character of seps, trims the pieces and drops the empty ones: "a;; b;" with ";"
// gives "a" and "b". Callers can rely on every returned word having a first character.
std::vector<std::string> split(const std::string& s, const char* seps) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find_first_of(seps, i);
        if (j == std::string::npos) j = s.size();
        std::string w = trim(s.substr(i, j - i));
        if (!w.empty()) out.push_back(w);
        i = j + 1;
    }
    return out;
}

// "[[hh:]mm:]ss" or "unlimited" (-1); false for anything else.
bool seconds(const std::string& text, int64_t& out) {
    if (lower(text) == "unlimited") {
        out = -1;
        return true;
    }
    // Cut by hand instead of with split(), which would drop empty parts and so let "1::30" pass as
    // "1:30".
    std::vector<std::string> parts;
    size_t i = 0;
    for (;;) {
        size_t j = text.find(':', i);
        parts.push_back(text.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    if (parts.size() > 3) return false;
    int64_t total = 0;
    for (const std::string& p : parts) {
        // Nine digits at most keep stoll from throwing and the total, even after two
        // multiplications by 60, far inside 64 bits.
        if (p.empty() || p.size() > 9) return false;
        for (char c : p)
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        // "1:30:00" runs through 1, 90 and 5400. The parts are not held below 60, so "90:00" is
        // 5400 as well.
        total = total * 60 + std::stoll(p);
    }
    out = total;
    return true;
}

// The values that carry from step to step.
struct Settings {
    std::string executable, arguments, input, output, error, initialdir, jobClass = "No_Class", notifyUser;
    std::string clusterOption;
    StepVars::notification_t notification = StepVars::NOTIFY_COMPLETE;
    std::vector<std::string> environment;
    // -1 stands for no limit, the same value seconds() gives for "unlimited", so a file without
    // wall_clock_limit is unlimited.
    int64_t wallHard = -1, wallSoft = -1;
    int checkpoint = StepVars::CHECKPOINT_NO;
};

// Applies the statements of one text, in order, to a job that the caller keeps referenced while
// the parser runs. One parser serves one text, since the settings and the step count are not
// reset.
class Parser {
public:
    Parser(Job* job, int jobid, const char* host, const char* cwd, const char* exe)
        : job_(job), jobid_(jobid), host_(host ? host : ""), cwd_(cwd ? cwd : ""), exe_(exe ? exe : "") {
        // The caller's executable is the default until an executable statement replaces it.
        s_.executable = exe_;
    }
    // 0, or -2 with why_ set.
    int run(const string& text);
    std::string why_;

private:
    int statement(const std::string& keyword, const std::string& value);
    void queue();
    // Returns 1 so that statement() can report a fault with a single return; run() then puts the
    // line number in front of the reason.
    int fail(const std::string& reason) {
        why_ = reason;
        return 1;
    }

    Job* job_;
    int jobid_;
    std::string host_, cwd_, exe_;
    Settings s_;
    // Kept apart from Settings because a step name holds for the next queue only.
    std::string stepName_;
    // The number of the next step, counted from 0.
    int steps_ = 0;
};

// Stops at the first faulty statement and returns -2. Steps queued before it are already in the
// job, so the caller has to give up the whole job.
int Parser::run(const string& text) {
    const std::string all(text.data(), text.length());
    size_t at = 0;
    int line = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        const std::string raw = all.substr(at, end - at);
        at = end + 1;
        ++line;
        std::string l = trim(raw);
        // Lines that do not start with "#", then "@", are passed over, so a script body and plain
        // comments may surround the statements. Blanks around both signs do not matter: "#@ queue"
        // and "# @queue" are alike.
        if (l.empty() || l[0] != '#') continue;
        l = trim(l.substr(1));
        if (l.empty() || l[0] != '@') continue;
        l = trim(l.substr(1));
        // queue takes no value, so it must be recognized before the search for "=" would refuse
        // it.
        if (lower(l) == "queue") {
            queue();
            continue;
        }
        // Only the first "=" divides the line, so a value may contain more: "environment =
        // A=1;B=2" gives the value "A=1;B=2".
        const size_t eq = l.find('=');
        const std::string keyword = lower(trim(l.substr(0, eq)));
        if (eq == std::string::npos || keyword.empty()) {
            why_ = "a statement without \"keyword = value\"";
        } else if (statement(keyword, trim(l.substr(eq + 1))) == 0) {
            continue;
        }
        why_ = "line " + std::to_string(line) + ": " + why_;
        return -2;
    }
    return 0;
}

// Applies one statement; k is already in lower case, v is trimmed but otherwise as written. Most
// keywords store a setting that affects only steps queued later. job_name, cluster_list and the
// cluster file keywords change the job at once, wherever they stand in the text.
int Parser::statement(const std::string& k, const std::string& v) {
    if (k == "job_name") {
        job_->name(string(v.c_str()));
    } else if (k == "step_name") {
        stepName_ = v;
    } else if (k == "executable") {
        s_.executable = v;
    } else if (k == "arguments") {
        s_.arguments = v;
    } else if (k == "input") {
        s_.input = v;
    } else if (k == "output") {
        s_.output = v;
    } else if (k == "error") {
        s_.error = v;
    } else if (k == "initialdir") {
        s_.initialdir = v;
    } else if (k == "class") {
        s_.jobClass = v;
    } else if (k == "notification") {
        static const struct {
            const char* word;
            StepVars::notification_t value;
        } words[] = {{"always", StepVars::NOTIFY_ALWAYS},
                     {"error", StepVars::NOTIFY_ERROR},
                     {"start", StepVars::NOTIFY_START},
                     {"never", StepVars::NOTIFY_NEVER},
                     {"complete", StepVars::NOTIFY_COMPLETE}};
        bool found = false;
        for (const auto& w : words)
            if (lower(v) == w.word) {
                s_.notification = w.value;
                found = true;
            }
        if (!found) return fail("notification must be always, error, start, never or complete");
    } else if (k == "notify_user") {
        s_.notifyUser = v;
    } else if (k == "environment") {
        // Whether the entries have the form name=value is left to qvparseV.
        s_.environment = split(v, ";");
    } else if (k == "wall_clock_limit") {
        std::vector<std::string> p = split(v, ",");
        // Parsed into locals, so a refused value leaves the settings untouched. "1:00:00,50:00"
        // gives hard 3600 and soft 3000; without a second part the soft limit equals the hard one.
        int64_t hard = -1, soft = -1;
        if (p.empty() || p.size() > 2 || !seconds(p[0], hard) || (p.size() == 2 && !seconds(p[1], soft)))
            return fail("wall_clock_limit must be hard[,soft], each [[hh:]mm:]ss or unlimited");
        s_.wallHard = hard;
        s_.wallSoft = p.size() == 2 ? soft : hard;
    } else if (k == "checkpoint") {
        const std::string w = lower(v);
        if (w == "yes")
            s_.checkpoint = StepVars::CHECKPOINT_YES;
        else if (w == "no")
            s_.checkpoint = StepVars::CHECKPOINT_NO;
        else if (w == "interval")
            s_.checkpoint = StepVars::CHECKPOINT_INTERVAL;
        else
            return fail("checkpoint must be yes, no or interval");
    } else if (k == "cluster_list") {
        std::vector<std::string> names = split(v, " \t,");
        if (names.empty()) return fail("cluster_list names no cluster");
        ClusterInfo* ci = job_->clusterInfo();
        if (ci == nullptr) {
            ci = new ClusterInfo;
            job_->clusterInfo(ci);
        }
        // A later cluster_list replaces an earlier one, while the cluster file statements below
        // add to their lists.
        ci->requestedClusterList.clear();
        for (const std::string& n : names) ci->requestedClusterList.insert(string(n.c_str()));
    } else if (k == "cluster_option") {
        const std::string w = lower(v);
        if (w != "none" && w != "scale_across") return fail("cluster_option must be none or scale_across");
        s_.clusterOption = v;
    } else if (k == "cluster_input_file" || k == "cluster_output_file") {
        std::vector<std::string> p = split(v, ",");
        // The count is tested first, and split() returns no empty words, so both first characters
        // exist. Each pair is stored as one string with a blank between the names.
        if (p.size() != 2 || p[0][0] != '/' || p[1][0] != '/')
            return fail(k + " must be \"local_name, remote_name\", both absolute");
        (k == "cluster_input_file" ? job_->clusterInputFileList() : job_->clusterOutputFileList())
            .push_back(p[0] + " " + p[1]);
    } else {
        return fail("unknown keyword " + k);
    }
    return 0;
}

// Freezes the current settings into a new step and adds it to the job. Later statements do not
// alter a step that has been queued.
void Parser::queue() {
    Context* c = Context::allocate_context(QV_StepType);
    // When nothing is registered for the type, or the object is not a Step, a plain Step is used;
    // deleting a null pointer does nothing.
    Step* step = c != nullptr ? dynamic_cast<Step*>(c) : nullptr;
    if (step == nullptr) {
        delete c;
        step = new Step();
    }
    // On host node1 with job number 12 the first step becomes "node1.12.0". A step without a name
    // of its own is named by its number, here "0".
    const std::string id = host_ + "." + std::to_string(jobid_) + "." + std::to_string(steps_);
    step->id(string(id.c_str()));
    step->name(string((stepName_.empty() ? std::to_string(steps_) : stepName_).c_str()));
    stepName_.clear();
    StepVars& v = step->getStepVars();
    v.executable = string(s_.executable.c_str());
    v.arguments = string(s_.arguments.c_str());
    v.input = string((s_.input.empty() ? "/dev/null" : s_.input).c_str());
    v.output = string((s_.output.empty() ? "/dev/null" : s_.output).c_str());
    v.error = string((s_.error.empty() ? "/dev/null" : s_.error).c_str());
    // A relative initialdir is taken from the submit directory: "run" under "/home/u" gives
    // "/home/u/run". Without a submit directory it stays as written.
    std::string dir = s_.initialdir;
    if (dir.empty())
        dir = cwd_;
    else if (dir[0] != '/' && !cwd_.empty())
        dir = cwd_ + "/" + dir;
    v.initialDir = string(dir.c_str());
    v.jobClass = string(s_.jobClass.c_str());
    v.notification = s_.notification;
    v.notifyUser = string(s_.notifyUser.c_str());
    v.environment.clear();
    for (const std::string& e : s_.environment) v.environment.insert(string(e.c_str()));
    v.wallClockLimit.hard = s_.wallHard;
    v.wallClockLimit.soft = s_.wallSoft;
    v.checkpoint = s_.checkpoint;
    if (!s_.clusterOption.empty()) v.clusterOption(string(s_.clusterOption.c_str()));
    // Each step gets one node with one master task, which repeats the executable and arguments of
    // the step.
    Node* node = new Node;
    Task* task = new Task(Task::MASTER);
    task->executable = v.executable;
    task->arguments = v.arguments;
    node->addTask(task);
    step->addNode(node);
    job_->addStep(step);
    ++steps_;
}

}  // namespace

// On success the job carries one reference taken here, which passes to the caller. On failure that
// reference is released, *job stays null and the result is -2, distinct from the -1 qvparseM gives
// for a file it cannot read.
int qvparseText(const string& text, Job** job, int /*version*/, int jobid, const char* schedd_host, QvError** error,
                const char* submit_cwd, const char* executable_name, int /*remote_submission*/) {
    *job = nullptr;
    *error = nullptr;
    Context* c = Context::allocate_context(QV_JobType);
    Job* j = c != nullptr ? dynamic_cast<Job*>(c) : nullptr;
    if (j == nullptr) {
        delete c;
        j = new Job();
    }
    j->get_ref(__PRETTY_FUNCTION__);
    const std::string host = schedd_host ? schedd_host : "";
    j->number(jobid);
    j->scheddHost(string(host.c_str()));
    j->id(string((host + "." + std::to_string(jobid)).c_str()));
    if (submit_cwd != nullptr) j->submitDir(string(submit_cwd));
    Parser p(j, jobid, schedd_host, submit_cwd, executable_name);
    if (p.run(text) != 0) {
        *error = new QvError(QvError::SEVERROR, "The job command file cannot be used: %s.\n", p.why_.c_str());
        j->rel_ref(__PRETTY_FUNCTION__);
        return -2;
    }
    *job = j;
    return 0;
}

int qvparseM(const char* path, Job** job, int version, int jobid, const char* schedd_host, QvError** error,
             const char* submit_cwd, const char* executable_name, int remote_submission) {
    *job = nullptr;
    *error = nullptr;
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The type is then tested on the open descriptor,
    // so the file tested is the file read.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    int e = 0;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        e = errno;
    else if (!S_ISREG(st.st_mode))
        e = EINVAL;
    else if (st.st_size > MaxFileSize)
        e = EFBIG;
    if (e != 0) {
        if (fd >= 0) ::close(fd);
        *error = new QvError(QvError::SEVERROR, "The job command file %s cannot be read, errno = %d (%s).\n",
                             path, e, std::strerror(e));
        return -1;
    }
    std::string text;
    char buf[8192];
    ssize_t n;
    // The size is watched again here because the file may grow after fstat. The text can pass the
    // limit by at most one buffer before the loop ends, and the test below refuses it.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && static_cast<off_t>(text.size()) <= MaxFileSize)
        text.append(buf, static_cast<size_t>(n));
    // Saved before close, which may change errno; it is used only when the read failed.
    e = errno;
    ::close(fd);
    if (n < 0 || static_cast<off_t>(text.size()) > MaxFileSize) {
        *error = new QvError(QvError::SEVERROR, "The job command file %s cannot be read, errno = %d (%s).\n",
                             path, n < 0 ? e : EFBIG, std::strerror(n < 0 ? e : EFBIG));
        return -1;
    }
    return qvparseText(string(text.c_str()), job, version, jobid, schedd_host, error, submit_cwd,
                       executable_name, remote_submission);
}

// Returns at the first fault found, 0 when there is none. It looks only at the job, not at whether
// the executable or directories exist.
int qvparseV(Job* job, QvError** error) {
    *error = nullptr;
    auto bad = [error](const std::string& why) {
        *error = new QvError(QvError::SEVERROR, "The job is not valid: %s.\n", why.c_str());
        return -1;
    };
    if (job == nullptr || job->stepCount() == 0) return bad("the job command file has no \"# @ queue\"");
    JobStep::cursor_t link = nullptr;
    // link holds the place in the step list between calls and must start as null.
    for (Step* s = job->getFirstJobStep(link); s != nullptr; s = job->getNextJobStep(link)) {
        StepVars& v = s->getStepVars();
        const std::string name = s->name().data();
        if (v.executable.length() == 0) return bad("step " + name + " has no executable");
        if (v.jobClass.length() == 0) return bad("step " + name + " has no class");
        // A negative hard limit means unlimited, so there is nothing to compare with. With hard
        // 3600 a soft limit of 3600 passes and 3601 is refused.
        if (v.wallClockLimit.hard >= 0 && v.wallClockLimit.soft > v.wallClockLimit.hard)
            return bad("step " + name + " has a soft wall clock limit above its hard limit");
        for (int i = 0; i < v.environment.size(); ++i) {
            const std::string e = v.environment[i].data();
            // "A=1" and "A=" pass; "A" and "=1" are refused.
            if (e.empty() || e[0] == '=' || e.find('=') == std::string::npos)
                return bad("step " + name + " has an environment entry without name=value: " + e);
        }
    }
    return 0;
}
