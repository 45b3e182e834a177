// The resource manager's command table and which of its commands users may
// send.
#include <algorithm>
#include <iterator>

#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "config/QvConfigReadKeywords.h"
#include "resmgr/EnergyTransactions.h"
#include "resmgr/JobQueryTransactions.h"
#include "resmgr/PowerTransactions.h"
#include "resmgr/QueryTransactions.h"
#include "resmgr/RegistrationTransactions.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ScheddResetCommand.h"
#include "resmgr/ScheddTransactions.h"
#include "resmgr/RegionManagerTransactions.h"
#include "resmgr/StartdRegionTransactions.h"
#include "resmgr/VerifyTransactions.h"
#include "security/CommandPermission.h"

// Binds command numbers to driver functions, then settles for each filled slot whether users may
// send that command. The two methods meet in command_table: registerCommands fills it, and
// restrictUserCommands reads it back slot by slot and passes the verdicts to CommandPermission.
// The permission pass therefore has to follow the registrations. A command that is registered but
// missing from the from_users list is closed to users, so opening one takes an entry in both
// places.
void ResMgrDaemon::registerCommands() {
    // Must come before command_table is read, since t keeps the pointer as it stands after this
    // call.
    initCommandTable();
    CommandTable* t = command_table;
    // The first argument is also the slot index that the permission pass compares with from_users.
    // The name is a separate string and need not match the constant: CMnotifyCmd goes in as
    // CMnotifyResd, GetEnergyCoEfficientsCmd as GetNodeCoEfficients.
    t->initCmd(GetActiveScheddsCmd, "GetActiveScheddsCmd", CommandDriver<GetActiveScheddsInboundTransaction>::run);
    t->initCmd(QueryClustersCmd, "QueryClusters", CommandDriver<QueryClusters>::run);
    t->initCmd(ScheddInfoTransaction, "ScheddInfo", CommandDriver<ScheddInfoInboundTransaction>::run);
    t->initCmd(StartdInfoTransaction, "StartdInfo", CommandDriver<StartdInfoInboundTransaction>::run);
    t->initCmd(ScheddResetCmd, "ScheddReset", CommandDriver<ScheddResetCommand>::run);
    t->initCmd(ScheddShutdownCmd, "ScheddShutdown", CommandDriver<ScheddShutdownCommand>::run);
    t->initCmd(StartdShutdownCmd, "StartdShutdown", CommandDriver<StartdShutdownCommand>::run);
    t->initCmd(QueryJobsCmd, "QueryJobs", CommandDriver<QueryJobs>::run);
    t->initCmd(QueryMachinesCmd, "QueryMachines", CommandDriver<QueryMachines>::run);
    t->initCmd(VerifyStartdCmd, "VerifyStartdCmd", CommandDriver<VerifyStartdsInboundTransaction>::run);
    t->initCmd(CMnotifyCmd, "CMnotifyResd", CommandDriver<CMnotifyCommand>::run);
    t->initCmd(SendAllAdapters, "SendAllAdapters", CommandDriver<SendAllAdaptersInboundTransaction>::run);
    t->initCmd(MoveSpoolJobsCmd, "MoveSpoolJobs", CommandDriver<MoveSpoolJobsInboundTransaction>::run);
    t->initCmd(RegMgrNotifyCmd, "RegMgrNotifyCmd", CommandDriver<RegMgrNotifyCommand>::run);
    // Being open to users does not settle the request: the transaction has its own refusals, such
    // as NotAdministrator and NotValidOnHost.
    t->initCmd(RmRegisterCmd, "RegisterScheduler", CommandDriver<RmRegistrationInboundTransaction>::run);
    t->initCmd(RmApiEventCmd, "RmApiEvent", CommandDriver<RmdEventInboundTransaction>::run);
    t->initCmd(SendHeartbeatStatusCmd, "HeartbeatStatus", CommandDriver<HeartbeatStatusInboundTransaction>::run);
    t->initCmd(QueryRegionsCmd, "QueryRegions", CommandDriver<QueryRegions>::run);
    t->initCmd(RegmgrInfoTransaction, "RegionMgrInfo", CommandDriver<RegMgrInfoInboundTransaction>::run);
    t->initCmd(QueryRegisteredHostsCmd, "QueryRegisteredHosts",
               CommandDriver<QueryRegisteredHostsInboundTransaction>::run);
    // Listed in from_users, yet the transaction narrows the senders further, to daemons and the
    // users in the administrator list.
    t->initCmd(EventQueueDisabledCmd, "EventQueueDisabled", CommandDriver<EventQueueDisabledInboundTransaction>::run);
    t->initCmd(ForwardStartdInfoTransaction, "ForwardStartdInfo",
               CommandDriver<ForwardStartdInfoInboundTransaction>::run);
    t->initCmd(QueryMachineGroupCmd, "QueryMachineGroup", CommandDriver<QueryMachineGroup>::run);
    t->initCmd(QueryJobQueueSummaryCmd, "QueryJobQueueSummary", CommandDriver<QueryJobQueueSummary>::run);
    // Not in from_users, so unlike QueryMachines and QueryMachineGroup this query is closed to
    // users.
    t->initCmd(QueryMachineVersionCmd, "QueryMachineVersion", CommandDriver<QueryMachineVersionCommand>::run);
    t->initCmd(JobEligibleCmd, "JobEligible", CommandDriver<JobEligibleInboundTransaction>::run);
    t->initCmd(QueryEnergyTagCmd, "QueryEnergyTag", CommandDriver<QueryEnergyTags>::run);
    t->initCmd(DeleteEnergyTagCmd, "DeleteEnergyTag", CommandDriver<RmDeleteETagCmdInboundTransaction>::run);
    t->initCmd(GetEnergyCoEfficientsCmd, "GetNodeCoEfficients", CommandDriver<GetEnergyCoEfficientsCommand>::run);
    // Closed to users, while ChangePowerModeCmd on the next line is open to them.
    t->initCmd(SendPowerModeCmd, "SendPowerModeCmd", CommandDriver<SendPowerModeCmdInboundTransaction>::run);
    t->initCmd(ChangePowerModeCmd, "ChangePowerModeCmd", CommandDriver<ChangePowerModeCmdInboundTransaction>::run);
    t->initCmd(StartdVerifyNeededCmd, "StartdVerifyNeeded", CommandDriver<StartdVerifyNeededInboundTransaction>::run);
    t->initCmd(GetPowerStateCmd, "GetPowerStateCmd", CommandDriver<GetPowerStateInboundTransaction>::run);
    t->initCmd(ConfirmStartdDrainCmd, "ConfirmStartdDrainCmd",
               CommandDriver<ConfirmStartdDrainInboundTransaction>::run);
    // Registered a second time with the same name and driver: one entry.
    t->initCmd(QueryJobQueueSummaryCmd, "QueryJobQueueSummary", CommandDriver<QueryJobQueueSummary>::run);
    // Stays below the last initCmd: the pass skips slots that are not yet valid, so a command
    // registered after it would get no verdict from it.
    restrictUserCommands();
    // A startd's 20 and a region manager's 249 look at the machines' region.
    QvConfigReadKeywords::addStanzaKeys(STANZA_MACHINE, {{"region", CV_STRING}});
}

void ResMgrDaemon::restrictUserCommands() {
    // Of this table users send only the queries and the outside schedulers'
    // and energy and power requests; the master's, the schedds' and the
    // configuration host's requests (14, 156, 223, 234) come from daemons.
    static const int from_users[] = {QueryClustersCmd,    QueryJobsCmd,          QueryMachinesCmd,
                                     RmRegisterCmd,       RmApiEventCmd,         QueryRegionsCmd,
                                     EventQueueDisabledCmd, QueryMachineGroupCmd, QueryJobQueueSummaryCmd,
                                     QueryEnergyTagCmd,   DeleteEnergyTagCmd,    ChangePowerModeCmd};
    CommandPermission& p = CommandPermission::process();
    // Covers whatever the table holds at this moment, not just the entries made by
    // registerCommands.
    for (int i = 0; i < command_table->table_size(); ++i) {
        // An unused number is passed over and its permission is left as it was.
        if (!command_table->is_valid(i)) continue;
        // The index is the command number itself. At RmRegisterCmd (202) the search finds an entry
        // and user is true; at QueryRegisteredHostsCmd (223) it reaches the end and user is false.
        const bool user = std::find(std::begin(from_users), std::end(from_users), i) != std::end(from_users);
        // Set for both outcomes, so a refusal is recorded explicitly instead of relying on a
        // default, and a repeated pass over the same table passes the same values.
        p.allowUsers(i, user);
    }
}
