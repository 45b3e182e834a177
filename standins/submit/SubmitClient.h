#pragma once
// The submit side for tests and benchmarks: asks a schedd for a job number
// (30), sends it a job of N steps built from a small description (34) with
// its executables, job command file and exported credentials, and queries
// it (31). Each transaction goes on a connection of its own, as the user
// who runs the process. The job's number is known before the job goes out:
// when the connection breaks after that, the client asks the schedd (31,
// that job id) whether the job is there, so it never reports a job as failed
// that the schedd holds.
//
//   SubmitClient c = SubmitClient::unixPath(path);
//   SubmitSpec spec;
//   spec.executables = {"#!/bin/sh\n", "data"};
//   SubmitResult r = c.submit(spec);   // r.acks == {1, 1} when it went in
#include <climits>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct SubmitSpec {
    int steps = 1;
    bool interactive = false;
    // The contents of each executable, sent in order.
    std::vector<std::string> executables{"#!/bin/sh\nexit 0\n"};
    std::optional<std::string> jcf = std::string("# @ queue\n");
    // When set, the steps are those of jcf, read as the schedd's user proxy
    // reads it (qvparseText, submitting directory initialDir): the same
    // steps another cluster gets when it reparses the file. The fields below
    // that describe steps are then not used.
    bool stepsFromJcf = false;
    // The owner the job names; empty: the user running the process.
    std::string owner;
    int ownerUid = -1;
    // The protocol version announced in the header.
    int version = 238;
    std::string exportedCreds = "creds";
    bool sendCreds = true;
    // When set, the job names this spool key instead of its number.
    std::optional<int> key;
    // When set, every step takes this id (duplicates).
    std::optional<std::string> stepId;
    int stepMode = 0;
    // Every step's class.
    std::string jobClass = "No_Class";
    // The first step's requested reservation.
    std::string requestedReservation;
    // Stop after this many executables were sent (a truncated stream).
    std::optional<int> stopAfterExecutables;
    // What every step runs: the program's name (its spooled copy is the
    // first executable), its arguments, its initial directory and files;
    // empty: nothing named.
    std::string executable;
    std::string arguments;
    std::string initialDir;
    std::string input;
    std::string output;
    std::string error;
    // The steps' notification setting (StepVars::notification_t) and who
    // gets the mail (empty: the owner).
    int notification = 3;
    std::string notifyUser;
    // The steps' accounting bits (Step::acctEnum), as the submit side takes
    // them from the cluster's ACCT setting.
    int acctingBits = 0;
    // Whether the steps may start again once vacated.
    bool restart = false;
    // The scheduler that manages the job (empty: the system's own).
    std::string schedulerId;
    // The steps' CPU limit for all their tasks on a node and their
    // wall-clock limit, hard and soft, in seconds (-1: none).
    int64_t cpuHard = -1, cpuSoft = -1;
    int64_t wallClockHard = -1, wallClockSoft = -1;
    // A parallel step: the machines its one node asks for (0: the steps are
    // of stepMode) and the tasks it runs on each. The node holds the tasks'
    // instances, nodes times tasksPerNode of them, still on no machine, and
    // for a batch job the master task.
    int nodes = 0;
    int tasksPerNode = 1;
    // The steps' energy settings (StepVars; percentages in hundredths,
    // StepVars::ENERGY_NOT_SET when not given) and node sharing.
    std::string energyTag;
    int setFrequency = 0;
    int energySavingReq = INT_MIN;
    int maxPerfDecrease = INT_MIN;
    int performanceVariation = INT_MIN;
    int minimizeEnergy = 0;
    int minimizeTime = 0;
    int hwCounters = -1;
    int adjustWallClock = 0;
    std::string energyDataList;
    std::string energyOutputFile;
    int sharingType = 0;
};

struct SubmitResult {
    std::string host;
    int number = -1;
    std::string jobId;
    // The acknowledgements, in order; a missing one ends the list.
    std::vector<int> acks;
    bool accepted() const { return acks.size() == 2 && acks[0] == 1 && acks[1] == 1; }
    // The connection broke after the job went out and before its last
    // answer: whether the schedd then said it holds the job (asked again
    // until it answers, within askSeconds of the submit).
    bool asked = false;
    bool inQueue = false;
    // In the queue, by its answers or by the question after a break.
    bool submitted() const { return accepted() || (asked && inQueue); }
};

struct QueriedJob {
    std::string id;
    std::string owner;
    std::vector<std::string> steps;
};

class SubmitClient {
public:
    static SubmitClient unixPath(const std::string& path) { return SubmitClient(path, -1); }
    static SubmitClient tcp(int port, const std::string& host = "127.0.0.1") { return SubmitClient(host, port); }

    // 30: the schedd's host text and the number (-1: refused or failed).
    std::pair<std::string, int> getJobid(int version = 238);
    // 30 then 34.
    SubmitResult submit(const SubmitSpec& spec);
    // 34 alone, for a number already handed out.
    SubmitResult send(const SubmitSpec& spec, const std::string& host, int number);
    // 31 for one job id, asked until a schedd answers or `seconds` pass:
    // whether it holds the job; none when no answer came.
    std::optional<bool> holdsJob(const std::string& jobId, int seconds);

    // How long a submit that lost its connection keeps asking.
    int askSeconds = 120;
    // 31: the jobs answered, or none when the reply did not end properly.
    std::optional<std::vector<QueriedJob>> query(int flags, const std::vector<std::string>& users = {},
                                                 const std::vector<std::string>& jobs = {},
                                                 const std::vector<std::string>& steps = {},
                                                 const std::string& asUser = "", int asUid = -1);

private:
    SubmitClient(std::string where, int port) : where_(std::move(where)), port_(port) {}
    std::string where_;
    int port_;
};

// The name and uid of the user running the process.
std::string currentUserName();
