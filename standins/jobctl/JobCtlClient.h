#pragma once
// The job control and resource manager interfaces' requests to a schedd,
// for tests and the qvjobctl program: each goes on a connection of its own,
// as the user who runs the process (or as a daemon with the cluster
// secret), and returns the schedd's answers, in order; an empty list when
// none came.
//
//   JobCtlClient c = JobCtlClient::tcp(port, "127.0.0.61");
//   std::vector<int> a = c.idle("sched61.4.0", "alice");   // {1}
#include <string>
#include <vector>

class JobCtlClient {
public:
    static JobCtlClient unixPath(const std::string& path) { return JobCtlClient(path, -1); }
    // from: the numeric address the connections leave from (empty: any).
    static JobCtlClient tcp(int port, const std::string& host = "127.0.0.1", const std::string& from = "") {
        JobCtlClient c(host, port);
        c.from_ = from;
        return c;
    }

    // 89: complete an interactive job of that submission time (0: any).
    std::vector<int> completeJob(const std::string& jobId, int queued);
    // 204, 205, 221: the job or step id and the asking user's name.
    std::vector<int> deleteJob(const std::string& jobId, const std::string& user);
    std::vector<int> idle(const std::string& id, const std::string& user);
    std::vector<int> resume(const std::string& id, const std::string& user);
    // 222: the step or job to preempt, the step preempting it, and whether
    // its adapters may be preempted.
    std::vector<int> preempt(const std::string& id, const std::string& preempting, int adapterPreemptable);
    // 220: end or signal (kind 0 remove, 1 vacate, 2 user hold, 3 system
    // hold, 4 signal) a step or every step of a job; one answer per step,
    // and a refusal ends them. The schedd says nothing after the last:
    // the answers are read until `expected` came, or until none comes for
    // five seconds when it is 0.
    std::vector<int> signal(const std::string& id, const std::string& user, int kind, const std::string& verifyUser,
                            int sig, int sigGiven, int expected = 0);
    // 164 and 166: a step's MPI master port, and its end with a message;
    // nothing is answered (the list stays empty).
    bool mpichReady(const std::string& stepId, int port);
    bool mpichTerminate(const std::string& stepId, const std::string& message);

private:
    JobCtlClient(std::string where, int port) : where_(std::move(where)), port_(port) {}
    std::vector<int> request(int command, const std::vector<std::string>& strings, const std::vector<int>& ints,
                             const std::vector<int>& order, int expected);
    std::string where_;
    int port_;
    std::string from_;
};
