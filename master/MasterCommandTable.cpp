// The master's 27 commands, registered in their fixed order. The master
// builds its table itself: no other number is served here.
#include <algorithm>
#include <iterator>

#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "job/HierarchicalFailureIn.h"
#include "job/HierarchicalMessageIn.h"
#include "master/ControlCommand.h"
#include "master/FailoverTransactions.h"
#include "master/GetScheddListInboundTransaction.h"
#include "master/Master.h"
#include "master/MasterConfigService.h"
#include "master/MasterProtocolReset.h"
#include "master/MasterCkptOrderInboundTransaction.h"
#include "master/MasterStubInbound.h"
#include "master/MasterSwitches.h"
#include "security/CommandPermission.h"

namespace {

struct Entry {
    int number;
    const char* name;
    bool daemons_only;
};

// Registration order.
constexpr Entry entries[] = {
    {ProtocolResetCmd, "ProtocolReset", false},
    {HierarchicalMessageCmd, "HierarchicalMessage", false},
    {HierarchicalFailureCmd, "HierarchicalFailure", false},
    {CMheartbeatCmd, "CMheartbeat", false},
    {CMnotifyCmd, "CMnotify", false},
    {CMrequestCmd, "CMrequest", false},
    {CMtimeoutCmd, "CMtimeout", false},
    {CMretiringCmd, "CMretiring", false},
    {RESDheartbeatCmd, "RESDheartbeat", false},
    {RESDnotifyCmd, "RESDnotify", false},
    {RESDrequestCmd, "RESDrequest", false},
    {RESDtimeoutCmd, "RESDtimeout", false},
    {RESDretiringCmd, "RESDretiring", false},
    {RegMgrHeartbeatCmd, "RegMgrHeartbeat", false},
    {RegMgrNotifyCmd, "RegMgrNotify", false},
    {RegMgrRequestCmd, "RegMgrRequest", false},
    {RegMgrTimeoutCmd, "RegMgrTimeout", false},
    {RegMgrRetiringCmd, "RegMgrRetiring", false},
    {ControlCmd, "Control", false},
    {GetScheddListTx, "GetScheddListTx", false},
    {DisableSavelogCmd, "DisableSavelog", false},
    {CkptOrderCmd, "CkptOrder", true},
    {MigrateOrderCmd, "MigrateOrder", true},
    {MigrateUpdateCmd, "MigrateUpdate", false},
    {ConfigStatsCmd, "ConfigStats", false},
    {RawCfgCmd, "RawCfgCmd", false},
    {DeregisterHostCmd, "DeregisterHostCmd", false},
};

constexpr const Entry& entryOf(int number) {
    for (const Entry& e : entries)
        if (e.number == number) return e;
    return entries[0];
}

template <int N>
CommandHandler stubDriver() {
    return CommandDriver<MasterStub<N>>::run;
}

}  // namespace

template <int Command>
MasterStub<Command>::MasterStub(QvStream& stream, Machine* machine)
    : MasterStubInbound(stream, machine, Command, entryOf(Command).name, entryOf(Command).daemons_only) {}

void Master::buildCommandTable() {
    delete command_table;
    command_table = new CommandTable(EndOfCommands);
    CommandTable* t = command_table;
    for (const Entry& e : entries) {
        CommandHandler h = nullptr;
        switch (e.number) {
        case HierarchicalMessageCmd: h = CommandDriver<HierarchicalMessageIn>::run; break;
        case HierarchicalFailureCmd: h = CommandDriver<HierarchicalFailureIn>::run; break;
        case ConfigStatsCmd: h = CommandDriver<QvConfigStatsInboundTx>::run; break;
        case RawCfgCmd: h = CommandDriver<InboundRawConfiguratorTransAction>::run; break;
        case DeregisterHostCmd: h = CommandDriver<DeregisterHostCommandIn>::run; break;
        case GetScheddListTx: h = CommandDriver<GetScheddListInboundTransaction>::run; break;
        case ControlCmd: h = CommandDriver<ControlCommand>::run; break;
        case CkptOrderCmd: h = CommandDriver<MasterCkptOrderInboundTransaction>::run; break;
        case DisableSavelogCmd: h = CommandDriver<DisableSavelogCommandIn>::run; break;
        case ProtocolResetCmd: h = CommandDriver<MasterProtocolResetCommand>::run; break;
        case CMheartbeatCmd: h = CommandDriver<FailoverIn<CMheartbeatCmd>>::run; break;
        case CMnotifyCmd: h = CommandDriver<FailoverIn<CMnotifyCmd>>::run; break;
        case CMrequestCmd: h = CommandDriver<FailoverIn<CMrequestCmd>>::run; break;
        case CMtimeoutCmd: h = CommandDriver<FailoverIn<CMtimeoutCmd>>::run; break;
        case CMretiringCmd: h = CommandDriver<FailoverIn<CMretiringCmd>>::run; break;
        case RESDheartbeatCmd: h = CommandDriver<FailoverIn<RESDheartbeatCmd>>::run; break;
        case RESDnotifyCmd: h = CommandDriver<FailoverIn<RESDnotifyCmd>>::run; break;
        case RESDrequestCmd: h = CommandDriver<FailoverIn<RESDrequestCmd>>::run; break;
        case RESDtimeoutCmd: h = CommandDriver<FailoverIn<RESDtimeoutCmd>>::run; break;
        case RESDretiringCmd: h = CommandDriver<FailoverIn<RESDretiringCmd>>::run; break;
        case RegMgrHeartbeatCmd: h = CommandDriver<FailoverIn<RegMgrHeartbeatCmd>>::run; break;
        case RegMgrNotifyCmd: h = CommandDriver<FailoverIn<RegMgrNotifyCmd>>::run; break;
        case RegMgrRequestCmd: h = CommandDriver<FailoverIn<RegMgrRequestCmd>>::run; break;
        case RegMgrTimeoutCmd: h = CommandDriver<FailoverIn<RegMgrTimeoutCmd>>::run; break;
        case RegMgrRetiringCmd: h = CommandDriver<FailoverIn<RegMgrRetiringCmd>>::run; break;
#define QV_STUB(n) \
    case n: h = stubDriver<n>(); break;
            QV_STUB(MigrateOrderCmd)
            QV_STUB(MigrateUpdateCmd)
#undef QV_STUB
        default: break;
        }
        t->initCmd(e.number, e.name, h);
    }
    // From a peer authenticated as a user only the configuration statistics,
    // the schedd list and the control request are dispatched.
    static const int from_users[] = {ConfigStatsCmd, GetScheddListTx, ControlCmd};
    CommandPermission& p = CommandPermission::process();
    for (int i = 0; i < CommandPermission::Size; ++i)
        p.allowUsers(i, std::find(std::begin(from_users), std::end(from_users), i) != std::end(from_users));
}
