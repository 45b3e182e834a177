// The region manager's command table.
#include "config/QvConfigReadLock.h"
#include "config/StartdVerifyCommands.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "regmgr/EnergyTransactions.h"
#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RegistrationTransactions.h"
#include "regmgr/StartdReportTransactions.h"
#include "regmgr/VerifyTransactions.h"

void RegMgrDaemon::registerCommands() {
    CommandTable* t = command_table;
    if (t == nullptr) {
        initCommandTable();
        t = command_table;
    }
    // Transactions run under the configuration lock held for reading.
    QvConfigReadLock::holdForTransactions(*t);
    t->initCmd(SendAllAdapters, "SendAllAdapters", CommandDriver<SendAllAdaptersInboundTransaction>::run);
    t->initCmd(AdapterStatusCmd, "AdapterStatus", CommandDriver<AdapterStatusInboundTransaction>::run);
    t->initCmd(RemoveStartdMonitoringCmd, "RemoveStartdMonitoring",
               CommandDriver<RemoveStartdMonitoringInboundTransaction>::run);
    t->initCmd(RESDnotifyCmd, "RESDnotify", CommandDriver<RESDnotifyInboundTransaction>::run);
    t->initCmd(StartdInfoTransaction, "StartdInfo", CommandDriver<StartdInfoInboundTransaction>::run);
    t->initCmd(StartdShutdownCmd, "StartdShutdown", CommandDriver<StartdShutdownCommand>::run);
    t->initCmd(GetEnergyCoEfficientsCmd, "GetNodeCoEfficients", CommandDriver<GetEnergyCoEfficientsCommand>::run);
    t->initCmd(SendPowerModeCmd, "SendPowerModeCmd", CommandDriver<SendPowerModeCmdInboundTransaction>::run);
    t->initCmd(StartdVerifyNeededCmd, "StartdVerifyNeeded", CommandDriver<StartdVerifyNeededInboundTransaction>::run);
    t->initCmd(StartdVerifyAckCmd, "StartdVerifyAck", CommandDriver<StartdVerifyAckInboundTransaction>::run);
    t->initCmd(VerifyStartdCmd, "VerifyStartdCmd", CommandDriver<VerifyStartdsInboundTransaction>::run);
    t->initCmd(ConfirmStartdDrainCmd, "ConfirmStartdDrainCmd", CommandDriver<ConfirmStartdDrainInboundTransaction>::run);
}
