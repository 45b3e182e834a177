/*
 * Binds command numbers to a registered name and to the function that runs the transaction. A
 * single call of fill enters the whole list into the table it is given and keeps nothing itself. A
 * served number gets CommandDriver instantiated with its transaction class, so the link between
 * number and class is fixed at compile time; the remaining numbers share one stub handler. Some
 * numbers are bound to the same class, and a change to such a class therefore reaches each of
 * them.
 */
#include "schedd/ScheddCommandTable.h"

#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "job/HierarchicalFailureIn.h"
#include "schedd/CMnotifyInboundTransaction.h"
#include "schedd/ControlAccountingCommand.h"
#include "schedd/ControlInboundTransaction.h"
#include "schedd/ControlReservationAccountingCommand.h"
#include "schedd/DrainInboundTransaction.h"
#include "schedd/EnableNegotiatorQueueInboundTransaction.h"
#include "schedd/FlushInboundTransaction.h"
#include "schedd/RESDnotifyInboundTransaction.h"
#include "schedd/RemoteReturnInboundTransaction.h"
#include "schedd/RemoveReservationInboundTransaction.h"
#include "schedd/ResumeInboundTransaction.h"
#include "schedd/AcctUpdateInboundTransaction.h"
#include "schedd/ChangeReservationInboundTransaction.h"
#include "schedd/ChgPowerStateCmdInboundTransaction.h"
#include "schedd/FairShareOrderInboundTransaction.h"
#include "schedd/ForwardStartdInfoInboundTransaction.h"
#include "schedd/GetHistoryInboundTransaction.h"
#include "schedd/GetJobidInboundTransaction.h"
#include "schedd/JobArrivedInboundTransaction.h"
#include "schedd/JobStartInboundTransaction.h"
#include "schedd/MachineFailureInboundTransaction.h"
#include "schedd/MakeReservationInboundTransaction.h"
#include "schedd/MoveSpoolJobsInboundTransaction.h"
#include "schedd/QueryInboundTransaction.h"
#include "schedd/SendAllJobsInboundTransaction.h"
#include "schedd/SendAllReservationsInboundTransaction.h"
#include "schedd/SendExecutableInboundTransaction.h"
#include "schedd/StartdVerifyRequestInboundTransaction.h"
#include "schedd/StatusUpdateInboundTransaction.h"
#include "schedd/HierarchicalAcctUpdateInboundTransaction.h"
#include "schedd/HierarchicalStatusUpdateInboundTransaction.h"
#include "schedd/RmStartJobStepInboundTransaction.h"
#include "schedd/MigrateStartInboundTransaction.h"
#include "schedd/RmStartJobMigrationInboundTransaction.h"
#include "schedd/ScheddMigrateOrderInboundTransaction.h"
#include "schedd/ScheddMigrateUpdateInboundTransaction.h"
#include "schedd/ScheddStubInboundTransaction.h"
#include "schedd/ScheddCkptOrderInboundTransaction.h"
#include "schedd/ScheddCkptUpdateInboundTransaction.h"
#include "schedd/ScheddRemoteCkptUpdateInboundTransaction.h"
#include "schedd/JobModifyInboundTransaction.h"
#include "schedd/WzBlockFreeInboundTransaction.h"
#include "schedd/UpdateWLMInboundTransaction.h"
#include "schedd/MpichTerminateStepInboundTransaction.h"
#include "schedd/MpichReadyInboundTransaction.h"
#include "schedd/BarrierInboundTransaction.h"
#include "schedd/JobControlSignalInboundTransaction.h"
#include "schedd/JobTerminateInboundTransaction.h"
#include "schedd/JobBindInboundTransaction.h"
#include "schedd/CompleteJobInboundTransaction.h"
#include "schedd/JobControlPreemptInboundTransaction.h"
#include "schedd/JobControlResumeInboundTransaction.h"
#include "schedd/JobDeleteInboundTransaction.h"
#include "schedd/JobEligibleInboundTransaction.h"
#include "schedd/JobFlagsInboundTransaction.h"
#include "schedd/JobIdleInboundTransaction.h"
#include "schedd/JobNotrunInboundTransaction.h"
#include "schedd/JobPreemptInboundTransaction.h"
#include "schedd/JobPrioInboundTransaction.h"
#include "schedd/JobResumeInboundTransaction.h"
#include "schedd/SchedulerRegistrationInboundTransaction.h"

// The table must exist, as it is used without a test. A new command needs its number, the include
// of its transaction's header and an initCmd entry here. The registered name is separate from both
// the constant and the class: QueryJobsCmd is entered as "Query", for example. When tracing a
// command, search for the constant.
void ScheddCommandTable::fill(CommandTable* t) {
    // Commands whose transaction this schedd does not serve yet answer 0.
    const CommandHandler Stub = CommandDriver<ScheddStubInboundTransaction>::run;
    t->initCmd(MachFailureCmd, "MachineFailure", CommandDriver<MachineFailureInboundTransaction>::run);
    // ScaleAcrossDispatchTx below runs this same transaction, so a change to how a job start is
    // received affects both numbers.
    t->initCmd(JobStartCmd, "JobStart", CommandDriver<JobStartInboundTransaction>::run);
    t->initCmd(JobFlagsCmd, "JobFlags", CommandDriver<JobFlagsInboundTransaction>::run);
    t->initCmd(JobPrioCmd, "JobPrio", CommandDriver<JobPrioInboundTransaction>::run);
    t->initCmd(BarrierCmd, "Barrier", CommandDriver<BarrierInboundTransaction>::run);
    // Also bound to RemoteSendAllJobsCmd further down.
    t->initCmd(SendAllJobsCmd, "SendAllJobs", CommandDriver<SendAllJobsInboundTransaction>::run);
    t->initCmd(GetJobidCmd, "GetJobid", CommandDriver<GetJobidInboundTransaction>::run);
    t->initCmd(QueryJobsCmd, "Query", CommandDriver<QueryInboundTransaction>::run);
    t->initCmd(JobArrivedCmd, "JobArrived", CommandDriver<JobArrivedInboundTransaction>::run);
    t->initCmd(JobModifyCmd, "JobModify", CommandDriver<JobModifyInboundTransaction>::run);
    // This entry and the next two are registered with the ending Schedd, which their constants
    // lack.
    t->initCmd(DrainCmd, "DrainSchedd", CommandDriver<DrainInboundTransaction>::run);
    // Not to be confused with JobResumeCmd and JobControlResumeCmd: the three numbers lead to
    // three different transactions.
    t->initCmd(ResumeCmd, "ResumeSchedd", CommandDriver<ResumeInboundTransaction>::run);
    t->initCmd(FlushCmd, "FlushSchedd", CommandDriver<FlushInboundTransaction>::run);
    t->initCmd(GetHistoryCmd, "GetHistory", CommandDriver<GetHistoryInboundTransaction>::run);
    t->initCmd(CopyOutputFilesCmd, "CopyOutputFilesCmd", Stub);  // CopyOutputFilesInboundTx
    t->initCmd(SendExecutableCmd, "SendExecutable", CommandDriver<SendExecutableInboundTransaction>::run);
    // The hierarchical form of this update, HierarchicalAcctCmd, has a class of its own, so a
    // change in one does not carry over to the other by this table.
    t->initCmd(AcctUpdateCmd, "AcctUpdate", CommandDriver<AcctUpdateInboundTransaction>::run);
    // The class is named for the status update, not for the constant. HierarchicalStatusCmd is the
    // separate hierarchical entry.
    t->initCmd(JobStatusCmd, "JobStatus", CommandDriver<StatusUpdateInboundTransaction>::run);
    t->initCmd(JobNotRunCmd, "JobNotRun", CommandDriver<JobNotrunInboundTransaction>::run);
    t->initCmd(CMnotifyCmd, "CM_Notify", CommandDriver<CMnotifyInboundTransaction>::run);
    // Registered as "Purge", though both the constant and the class speak of control; a search for
    // the registered name will not lead to the class.
    t->initCmd(ControlCmd, "Purge", CommandDriver<ControlInboundTransaction>::run);
    t->initCmd(JobCheckCmd, "JobCheck", Stub);  // JobCheckInboundTransaction
    t->initCmd(SendCredentialsCmd, "SendCredentials", Stub);  // SendCredentialsInboundTransaction
    t->initCmd(SendJobStepCmd, "SendJobStep", Stub);  // SendJobStepInboundTransaction
    t->initCmd(CompleteJobCmd, "CompleteJob", CommandDriver<CompleteJobInboundTransaction>::run);
    // Number 93. The schedd also sends this number itself, when sendToCM passes an update on to
    // the central manager, so the layout of the update matters in both directions.
    t->initCmd(CkptUpdateCmd, "CkptUpdate", CommandDriver<ScheddCkptUpdateInboundTransaction>::run);
    // The order comes in here, while its progress comes back under CkptUpdateCmd, or under
    // RemoteCkptUpdateCmd when another schedd passes it on. The three entries belong to one
    // exchange and should be changed with each other in mind.
    t->initCmd(CkptOrderCmd, "CkptOrder", CommandDriver<ScheddCkptOrderInboundTransaction>::run);
    // JobControlPreemptCmd is a different number with a different transaction; the same split
    // holds for JobResumeCmd and JobControlResumeCmd.
    t->initCmd(JobPreemptCmd, "JobPreempt", CommandDriver<JobPreemptInboundTransaction>::run);
    t->initCmd(JobResumeCmd, "JobResume", CommandDriver<JobResumeInboundTransaction>::run);
    // This handler's class comes from the job directory, unlike the other transactions, whose
    // headers are under schedd.
    t->initCmd(HierarchicalFailureCmd, "HierarchicalFailureCmd", CommandDriver<HierarchicalFailureIn>::run);
    t->initCmd(SendJobMapCmd, "SendJobMapCmd", Stub);  // SendJobMapInboundTransaction
    t->initCmd(LocalResourcesTx, "LocalResourcesTx", Stub);  // LocalResourcesInboundTransaction
    // Same class as JobStartCmd. The registered name is the only thing in this entry that sets the
    // two apart.
    t->initCmd(ScaleAcrossDispatchTx, "ScaleAcrossDispatch", CommandDriver<JobStartInboundTransaction>::run);
    // The accounting control classes, here and for ControlReservationAccountingCmd, lack the
    // InboundTransaction ending but are driven by the same template.
    t->initCmd(ControlAccountingCmd, "ControlAccounting", CommandDriver<ControlAccountingCommand>::run);
    t->initCmd(RefetchJobsTx, "RefetchJobsTx", Stub);  // RefetchJobsInboundTx
    // RemoteEnableNegotiatorQueue below uses this class too.
    t->initCmd(EnableNegotiatorQueue, "EnableNegotiatorQueue",
               CommandDriver<EnableNegotiatorQueueInboundTransaction>::run);
    // Making, changing and removing a reservation are three numbers with a class each, so a rule
    // common to them has to be kept in all three.
    t->initCmd(MakeReservationCmd, "MakeReservationCmd", CommandDriver<MakeReservationInboundTransaction>::run);
    t->initCmd(ChangeReservationCmd, "ChangeReservationCmd",
               CommandDriver<ChangeReservationInboundTransaction>::run);
    t->initCmd(RemoveReservationCmd, "RemoveReservationCmd",
               CommandDriver<RemoveReservationInboundTransaction>::run);
    t->initCmd(JobBindCmd, "JobBindCmd", CommandDriver<JobBindInboundTransaction>::run);
    t->initCmd(SendAllReservationsCmd, "SendAllReservationsCmd",
               CommandDriver<SendAllReservationsInboundTransaction>::run);
    t->initCmd(JobTerminateCmd, "JobTerminate", CommandDriver<JobTerminateInboundTransaction>::run);
    t->initCmd(RemoteCmd, "RemoteCmd", Stub);  // RemoteCmdInboundTransaction
    // Served by a real transaction, although its neighbours for remote commands go to the stub.
    t->initCmd(RemoteReturnCmd, "RemoteReturnCmd", CommandDriver<RemoteReturnInboundTransaction>::run);
    t->initCmd(RemoteJobCmd, "RemoteJobCmd", Stub);  // RemoteJobInboundTransaction
    t->initCmd(ForwardRemoteJobCmd, "ForwardRemoteJobCmd", Stub);  // ForwardRemoteJobInboundTransaction
    t->initCmd(RemoteMailCmd, "RemoteMailCmd", Stub);  // RemoteMailInboundTransaction
    t->initCmd(QueryMClusterCmd, "QueryMClusterCmd", Stub);  // QueryMClusterCmdInboundTransaction
    t->initCmd(ScheddRemoteCmd, "ScheddRemoteCmd", Stub);  // ScheddRemoteCmdInboundTransaction
    t->initCmd(MoveJobCmd, "MoveJobCmd", Stub);  // MoveJobInboundTransaction
    t->initCmd(RemoveMovedJobCmd, "RemoveMovedJobCmd", Stub);  // RemoveMovedJobInboundTransaction
    t->initCmd(ControlReservationAccountingCmd, "ControlReservationAccounting",
               CommandDriver<ControlReservationAccountingCommand>::run);
    // Number 146, which sendToRemoteSchedd uses to pass a checkpoint update from one schedd to
    // another. It has its own class, so checks added to the transaction behind CkptUpdateCmd do
    // not apply here by themselves.
    t->initCmd(RemoteCkptUpdateCmd, "RemoteCkptUpdate", CommandDriver<ScheddRemoteCkptUpdateInboundTransaction>::run);
    t->initCmd(RemoveDuplicateRemoteJobCmd, "RemoveDuplicateRemoteJobCmd", Stub);  // RemoveDuplicateRemoteJobInboundTransaction
    t->initCmd(ForwardMailCmd, "ForwardMailCmd", Stub);  // ForwardMailInboundTransaction
    t->initCmd(ClearJobQueueKeyCmd, "ClearJobQueueKeyCmd", Stub);  // ClearJobQueueKeyInboundTransaction
    t->initCmd(FairShareOrderCmd, "FairShareOrderCmd", CommandDriver<FairShareOrderInboundTransaction>::run);
    t->initCmd(MoveSpoolJobsCmd, "MoveSpoolJobsCmd", CommandDriver<MoveSpoolJobsInboundTransaction>::run);
    t->initCmd(HierarchicalStatusCmd, "HierarchicalStatusCmd",
               CommandDriver<HierarchicalStatusUpdateInboundTransaction>::run);
    t->initCmd(HierarchicalAcctCmd, "HierarchicalAcctCmd", CommandDriver<HierarchicalAcctUpdateInboundTransaction>::run);
    t->initCmd(MpichReadyCmd, "MpichReadyCmd", CommandDriver<MpichReadyInboundTransaction>::run);
    t->initCmd(MpichTerminateStepCmd, "MpichTerminateStepCmd", CommandDriver<MpichTerminateStepInboundTransaction>::run);
    t->initCmd(DistributeJobCmd, "DistributeJobCmd", Stub);  // DistributeJobInboundTransaction
    // The remote number runs the same code as SendAllJobsCmd. If the two ever have to behave
    // differently, a second class must be bound here or the transaction must tell the cases apart.
    t->initCmd(RemoteSendAllJobsCmd, "RemoteSendAllJobs", CommandDriver<SendAllJobsInboundTransaction>::run);
    // Paired with EnableNegotiatorQueue in the same way: two numbers, one class.
    t->initCmd(RemoteEnableNegotiatorQueue, "RemoteEnableNegotiatorQueue",
               CommandDriver<EnableNegotiatorQueueInboundTransaction>::run);
    t->initCmd(ClusterFailureCmd, "ClusterFailure", Stub);  // ClusterFailureInboundTransaction
    t->initCmd(RESDnotifyCmd, "RESD_Notify", CommandDriver<RESDnotifyInboundTransaction>::run);
    // Constant and registered name say DeleteJob, the class says JobDelete; the word order differs
    // here.
    t->initCmd(DeleteJobCmd, "DeleteJob", CommandDriver<JobDeleteInboundTransaction>::run);
    t->initCmd(JobIdleCmd, "JobIdle", CommandDriver<JobIdleInboundTransaction>::run);
    t->initCmd(SchedulerRegistrationCmd, "SchedulerRegistrationCmd",
               CommandDriver<SchedulerRegistrationInboundTransaction>::run);
    // The class turns the words round to RmStartJobStep, as RmJobStartMigrationCmd does with
    // RmStartJobMigration.
    t->initCmd(RmJobStepStartCmd, "RmJobStepStartCmd", CommandDriver<RmStartJobStepInboundTransaction>::run);
    // The JobControl numbers have classes apart from the plain preempt and resume ones, so each
    // family can change without touching the other.
    t->initCmd(JobControlSigCmd, "JobControlSigCmd", CommandDriver<JobControlSignalInboundTransaction>::run);
    t->initCmd(JobControlResumeCmd, "JobControlResumeCmd", CommandDriver<JobControlResumeInboundTransaction>::run);
    t->initCmd(JobControlPreemptCmd, "JobControlPreempt", CommandDriver<JobControlPreemptInboundTransaction>::run);
    t->initCmd(ForwardStartdInfoTransaction, "ForwardStartdInfo", CommandDriver<ForwardStartdInfoInboundTransaction>::run);
    t->initCmd(JobEligibleCmd, "JobEligible", CommandDriver<JobEligibleInboundTransaction>::run);
    // Migration is split over several numbers: order, update and start have one class each, and
    // RmJobStartMigrationCmd adds another.
    t->initCmd(MigrateOrderCmd, "MigrateOrder", CommandDriver<ScheddMigrateOrderInboundTransaction>::run);
    t->initCmd(MigrateUpdateCmd, "MigrateUpdate", CommandDriver<ScheddMigrateUpdateInboundTransaction>::run);
    t->initCmd(MigrateStartCmd, "MigrateStart", CommandDriver<MigrateStartInboundTransaction>::run);
    t->initCmd(RmJobStartMigrationCmd, "RmJobStartMigrationCmd",
               CommandDriver<RmStartJobMigrationInboundTransaction>::run);
    t->initCmd(SendChgPowerStateRetCodeCmd, "SendChgPowerStateRetCode", CommandDriver<ChgPowerStateCmdInboundTransaction>::run);
    t->initCmd(UpdateWLMCmd, "UpdateWLM", CommandDriver<UpdateWLMInboundTransaction>::run);
    // The registered name says Request where the constant says Needed; the class follows the
    // registered name.
    t->initCmd(StartdVerifyNeededCmd, "StartdVerifyRequest", CommandDriver<StartdVerifyRequestInboundTransaction>::run);
    t->initCmd(WzBlockFreeCmd, "WzBlockFreeCmd", CommandDriver<WzBlockFreeInboundTransaction>::run);
}
