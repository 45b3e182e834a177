#pragma once
// What the stand-in knows: the machines it may start steps on, the schedds
// and their jobs' steps, rebuilt from the schedds after every start. The
// dispatch pass takes the idle steps in arrival order: a serial step gets
// the first free machine, a parallel step whose one node asks for N machines
// the first N free ones at once, or none; it hands back the start orders to
// send. All of it under one lock.
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class Job;
class QvMachine;
class Step;

class CmTable {
public:
    static constexpr unsigned HoldMask = 0x801a;
    static constexpr const char* OwnSchedulerId = "_Quarvelr_scheduler_ID_";

    struct MachineEntry {
        std::string name;
        int port = 0;
        int slots = 1;
        int used = 0;
        int version = 238;
        bool available = true;
        time_t backoffUntil = 0;
    };
    enum StepState { Idle, Ordered, Pending, Running, Preempted };
    struct StepEntry {
        std::string id;
        std::string jobId;
        std::string schedd;
        Step* step = nullptr;  // one reference
        time_t queued = 0;
        int number = 0;
        StepState state = Idle;
        // The machines it holds a slot on, in order (a serial step's one,
        // a parallel step's N).
        std::vector<std::string> machines;
        time_t dispatched = 0;
        time_t backoffUntil = 0;
        bool held = false;
        // Held on the schedd's request (40): kept when the schedd sends the
        // step again, since the schedd's own flags do not show it yet.
        bool holdRequested = false;
        bool schedulable = true;  // ours, serial or parallel with a node that fits
        // The machines a parallel step's node asks for (0: a serial step).
        int machinesWanted = 0;
        bool skipJournaled = false;
    };
    struct Order {
        std::string stepId;
        std::string schedd;
        std::string machine;  // its machines, ','-separated
        time_t dispatched = 0;
        Step* step = nullptr;  // a copy with the dispatch data, one reference
    };

    ~CmTable();

    void addMachine(const MachineEntry& m);
    // A machine forwarded by the resource manager: updates or adds it.
    void updateMachine(const std::string& name, int version, bool available, int slots);
    void scheddUp(const std::string& host, bool up);
    bool isScheddUp(const std::string& host);

    // The steps of the job replace what was known of it; the number of steps.
    int addJob(Job* job, const std::string& schedd);
    // What a resync read replaces all that was known of the schedd.
    void replaceJobs(const std::string& schedd, const std::vector<Job*>& jobs);

    // One pass: the orders to send now (the caller releases their steps).
    std::vector<Order> pass(time_t now, bool enforceWallClock);

    // The answer to a start order of that dispatch (1, -1, -4), or a failed
    // delivery (answer 0).
    void orderAnswered(const std::string& stepId, time_t dispatched, int answer, int backoff, time_t now);

    // A notice from a schedd: whether it changed anything.
    bool notice(int command, const std::string& stepId, time_t dispatched, const std::string& from,
                const std::string& machine, int holdAndVacate, int backoff, time_t now);

    // A hold request of a schedd: the listed steps and every step of the
    // listed jobs held, or released when release is set; the steps changed.
    int hold(const std::string& from, const std::vector<std::string>& steps, const std::vector<std::string>& jobs,
             bool release);

    // The schedd and machine of a step ("" when unknown).
    std::string scheddOf(const std::string& stepId);
    std::string machineOf(const std::string& stepId);
    int machinePort(const std::string& name);
    // A machine's last power state as the resource manager reported it
    // (259). A start order names the machines the step gets that are in S3
    // (2 by policy, 4 by the power command) as its suspended machines, so
    // that the schedd has them woken first.
    void powerState(const std::string& name, int code);
    std::vector<std::string> skippedSteps();  // steps to journal once as not placeable

private:
    void dropStep(std::map<std::string, StepEntry>::iterator it);
    void freeSlot(StepEntry& s);
    static Step* dispatchCopy(Step* step, const std::vector<MachineEntry*>& machines, time_t dispatched,
                              bool enforceWallClock);
    // The machines a parallel step's one node asks for: its task instances
    // over its tasks per machine; 0 when the step is not of that shape.
    static int parallelMachines(Step* step);
    // A parallel step's dispatch data on the machines, in order: each
    // machine in the step's status set and in its node with the node's
    // tasks per machine, those task instances named on it, and the count
    // of the task instances (the master task's one among them). 0 when the
    // step already holds machines.
    static int assignParallel(Step& step, const std::vector<QvMachine*>& machines);

    std::mutex lock_;
    std::map<std::string, MachineEntry> machines_;
    std::vector<std::string> machine_order_;
    std::map<std::string, bool> schedds_;
    std::map<std::string, StepEntry> steps_;
    std::map<std::string, Job*> jobs_;  // one reference each
    std::map<std::string, std::string> job_schedd_;  // the schedd that sent each job
    std::map<std::string, std::vector<std::string>> job_steps_;  // the ids of each job's steps
    std::vector<std::string> skipped_;
    std::map<std::string, int> power_;
};
