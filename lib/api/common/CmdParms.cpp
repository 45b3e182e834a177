/*
 * Ties the fields of CmdParms, except its origin, to attribute ids and names, in one table that is
 * built on the first call and shared by all objects afterwards.
 */
#include "api/common/CmdParms.h"

#include "sdo/AttributeTable.h"

CmdParms::~CmdParms() = default;

const AttributeTable& CmdParms::table() {
    static const AttributeTable t = AttributeTable::of<CmdParms, Context>(
        attr<&CmdParms::_cmd>(QV_VarCmdParmsCmd, "cmd"), attr<&CmdParms::_uid>(QV_VarCmdParmsUid, "uid"),
        attr<&CmdParms::_time_stamp>(QV_VarCmdParmsTimestamp, "timestamp"),
        attr<&CmdParms::_encryption_data>(QV_VarCmdParmsEncryptionData, "encryption_data"),
        attr<&CmdParms::_name>(QV_VarCmdParmsName, "name"),
        attr<&CmdParms::_remote>(QV_VarCmdParmsRemoteCmdParms, "remote_cmd_parms"));
    return t;
}
