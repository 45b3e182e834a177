#pragma once
// The attribute numbers qvr_get_data reads from the objects of a query.
enum qvr_data_specification {
    QVR_JobSummaryName = 4000,
    QVR_JobSummaryRunningCount = 4001,
    QVR_JobSummaryPendingCount = 4002,
    QVR_JobSummaryWaitingCount = 4003,
    QVR_JobSummaryHeldCount = 4004,
    QVR_JobSummaryPreemptedCount = 4005,
};
