#pragma once
// The attribute numbers qvr_get_data reads from the objects of a query, and
// what each stores through its result pointer:
//   int      an int
//   double   a double
//   text     a new char* (free it with free)
//   list     a new null-terminated char** (free each entry, then the array)
//   ints     a new int* (free it with free); its count is the number after it
//   object   an object of the query (owned by the object it was read from:
//            never freed by the caller)
// An object is passed as qvr_query_get_data hands it out: the address of the
// model object itself (a JobSummary*, QvMachine*, ... as void*). Its kind is
// read from the object, so a number of another kind fails.
enum qvr_data_specification {
    // A machine (QvMachine).
    QVR_MachineName = 803,                     // text
    QVR_MachineScheddState = 815,              // int, a qvr_job_mgr value
    QVR_MachineStartdState = 835,              // text
    QVR_MachineScheddTotalJobs = 837,          // int: every step in the schedd's queue
    QVR_MachineStartdRunningJobs = 838,        // int: tasks running under the startd
    QVR_MachineScheddRunsHere = 858,           // int
    QVR_MachineStartdRunsHere = 859,           // int
    QVR_MachineMachineGroupName = 860,         // text ("" when in no group)
    QVR_MachineScheddStepPending = 861,        // int
    QVR_MachineScheddStepRemovePending = 862,  // int
    QVR_MachineScheddStepStarting = 863,       // int
    QVR_MachineScheddStepRunning = 864,        // int
    QVR_MachineIsland = 869,                   // text; no island is kept: fails

    // A machine group (QvMachineGroup): its name and the figures the
    // resource manager counted for the query.
    QVR_MachineGroupName = 3900,  // text
    QVR_MachineGroupScheddAvail = 3901,
    QVR_MachineGroupScheddDown = 3902,
    QVR_MachineGroupScheddDrained = 3903,
    QVR_MachineGroupScheddDraining = 3904,
    QVR_MachineGroupScheddRunning = 3905,
    QVR_MachineGroupScheddTotal = 3906,
    QVR_MachineGroupScheddTotalJobSteps = 3907,
    QVR_MachineGroupScheddStepStarting = 3908,
    QVR_MachineGroupScheddStepIdle = 3909,
    QVR_MachineGroupScheddStepHeld = 3910,
    QVR_MachineGroupScheddStepPending = 3911,
    QVR_MachineGroupScheddStepRemovePending = 3912,
    QVR_MachineGroupScheddStepUnexpanded = 3913,
    QVR_MachineGroupScheddStepRemoved = 3914,
    QVR_MachineGroupScheddStepCompleted = 3915,
    QVR_MachineGroupScheddRunningJobs = 3916,
    QVR_MachineGroupStartdAvail = 3917,
    QVR_MachineGroupStartdDown = 3918,
    QVR_MachineGroupStartdSuspend = 3919,
    QVR_MachineGroupStartdIdle = 3920,
    QVR_MachineGroupStartdRunning = 3921,
    QVR_MachineGroupStartdBusy = 3922,
    QVR_MachineGroupStartdTotal = 3923,
    QVR_MachineGroupStartdTotalRunningTasks = 3924,
    QVR_MachineGroupNumMachs = 3925,  // ints 3901 to 3925
    // The members' names in name order: blank-separated text, and a list.
    QVR_MachineGroupRange = 3926,                      // text
    QVR_MachineGroupExplicitlyDefinedMachines = 3936,  // list
    // Settings of a group stanza, which the configuration does not have:
    // each fails with its explanation.
    QVR_MachineGroupFeatureList = 3927,          // list
    QVR_MachineGroupConfiguredClassList = 3928,  // list
    QVR_MachineGroupMachineMode = 3929,          // text
    QVR_MachineGroupMaxStarters = 3930,          // int
    QVR_MachineGroupPoolList = 3931,             // ints
    QVR_MachineGroupPoolListSize = 3932,         // int
    QVR_MachineGroupReservationPermitted = 3937,  // int
    QVR_MachineGroupPrestartedStarters = 3938,    // int
    QVR_MachineGroupRegion = 3939,                // text
    QVR_MachineGroupMaxDstgStarters = 3940,       // int
    QVR_MachineGroupMachineSpeed = 3941,          // double
    QVR_MachineGroupIsland = 3942,                // text

    // A job queue summary (JobSummary).
    QVR_JobSummaryName = 4000,  // text
    QVR_JobSummaryRunningCount = 4001,
    QVR_JobSummaryPendingCount = 4002,
    QVR_JobSummaryWaitingCount = 4003,
    QVR_JobSummaryHeldCount = 4004,
    QVR_JobSummaryPreemptedCount = 4005,  // ints 4001 to 4005

    // The cluster (QvCluster), as the cluster query counted it.
    QVR_ClusterStartdTotal = 4100,
    QVR_ClusterStartdAvailable = 4101,
    QVR_ClusterScheddTotal = 4102,
    QVR_ClusterScheddAvailable = 4103,
    QVR_ClusterJobStepsInQueue = 4104,
    QVR_ClusterTasksRunning = 4105,  // ints 4100 to 4105
    QVR_ClusterMachineAbsentList = 4107,  // list: configured machines that never reported
    // object: the list of the unavailable machines, owned by the cluster.
    QVR_ClusterGetUnavailableMachineList = 4108,
    // On that list: its first machine, and the one after the last read
    // (object, a QvMachine owned by the list; null after the last).
    QVR_ClusterGetFirstUnavailableMachine = 4109,
    QVR_ClusterGetNextUnavailableMachine = 4110,
    QVR_ClusterStartdStandbyTotal = 4111,  // int
    // Ours: every configured machine, reported or not (qvrctl -g).
    QVR_ClusterMachineList = 4112,  // list
};

// A schedd's state as QVR_MachineScheddState gives it.
enum qvr_job_mgr {
    QVR_JOB_MGR_RUNING = 0,
    QVR_JOB_MGR_DRAINED = 1,
    QVR_JOB_MGR_DRAINING = 2,
    QVR_JOB_MGR_FLUSHED = 3,
    QVR_JOB_MGR_FLUSHING = 4,
    QVR_JOB_MGR_DOWN = 5,
    // Shutting down when drained or flushed.
    QVR_JOB_MGR_UNKNOWN = 6,
};
