/*
 * Registers the return data type and maps its fields to attributes, so that an object can be
 * handled by generic code as well as through its getters.
 */
#include "api/common/ReturnData.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<ReturnData>(QV_ReturnDataType);
    return true;
}();
}  // namespace

// Only the type and the time are set here; the other fields take the defaults of their
// declarations.
ReturnData::ReturnData(ReturnCmdType type) : _type(type), _time_stamp(time(nullptr)) {}

ReturnData::~ReturnData() = default;

const AttributeTable& ReturnData::table() {
    // Built on the first call and shared by all objects afterwards; as a local static it does not
    // depend on the order in which files are initialized.
    static const AttributeTable t = AttributeTable::of<ReturnData, Context>(
        attr<&ReturnData::_return_code>(QV_VarReturnDataReturnCode, "ReturnCode"),
        attr<&ReturnData::_dest_host_name>(QV_VarReturnDataDestHostName, "DestHostName"),
        attr<&ReturnData::_user_name>(QV_VarReturnDataUserName, "UserName"),
        attr<&ReturnData::_cmd>(QV_VarReturnDataCmd, "Cmd"),
        attr<&ReturnData::_socket_port>(QV_VarReturnDataSocketPort, "SocketPort"),
        attr<&ReturnData::_flags>(QV_VarReturnDataFlags, "Flags"),
        attr<&ReturnData::_type>(QV_VarReturnDataType, "Type"),
        attr<&ReturnData::_time_stamp>(QV_VarReturnDataTimeStamp, "TimeStamp"),
        attr<&ReturnData::_messages>(QV_VarReturnDataMessages, "Messages"));
    return t;
}
