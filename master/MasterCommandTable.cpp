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
#include "master/Master.h"
#include "master/MasterStubInbound.h"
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
#define QV_STUB(n) \
    case n: h = stubDriver<n>(); break;
            QV_STUB(ProtocolResetCmd)
            QV_STUB(CMheartbeatCmd)
            QV_STUB(CMnotifyCmd)
            QV_STUB(CMrequestCmd)
            QV_STUB(CMtimeoutCmd)
            QV_STUB(CMretiringCmd)
            QV_STUB(RESDheartbeatCmd)
            QV_STUB(RESDnotifyCmd)
            QV_STUB(RESDrequestCmd)
            QV_STUB(RESDtimeoutCmd)
            QV_STUB(RESDretiringCmd)
            QV_STUB(RegMgrHeartbeatCmd)
            QV_STUB(RegMgrNotifyCmd)
            QV_STUB(RegMgrRequestCmd)
            QV_STUB(RegMgrTimeoutCmd)
            QV_STUB(RegMgrRetiringCmd)
            case ControlCmd: h = CommandDriver<ControlCommand>::run; break;
            QV_STUB(GetScheddListTx)
            QV_STUB(DisableSavelogCmd)
            QV_STUB(CkptOrderCmd)
            QV_STUB(MigrateOrderCmd)
            QV_STUB(MigrateUpdateCmd)
            QV_STUB(RawCfgCmd)
            QV_STUB(DeregisterHostCmd)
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
