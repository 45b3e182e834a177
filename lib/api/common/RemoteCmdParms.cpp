/*
 * Makes the command route known to the type registry and maps its private fields to attribute
 * numbers and names. Generic code reaches the fields through that table instead of the getters.
 */
#include "api/common/RemoteCmdParms.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
// The initializer is run for its side effect, while the program's static objects are set up; the
// value itself is not read.
const bool installed = [] {
    TypeRegistry::install<RemoteCmdParms>(QV_RemoteCmdParmsType);
    return true;
}();
}  // namespace

// Defined here, not inline, so that the vtable is emitted in this file: a program that links the
// class from a static library then also pulls in the registration above.
RemoteCmdParms::~RemoteCmdParms() = default;

const AttributeTable& RemoteCmdParms::table() {
    static const AttributeTable t = AttributeTable::of<RemoteCmdParms, Context>(
        attr<&RemoteCmdParms::_orig_cluster>(QV_VarRemoteCmdParmsOrigCluster, "OrigCluster"),
        attr<&RemoteCmdParms::_remote_cluster>(QV_VarRemoteCmdParmsRemoteCluster, "RemoteCluster"),
        attr<&RemoteCmdParms::_orig_user_name>(QV_VarRemoteCmdParmsOrigUserName, "OrigUserName"),
        attr<&RemoteCmdParms::_orig_host_name>(QV_VarRemoteCmdParmsOrigHostName, "OrigHostName"),
        attr<&RemoteCmdParms::_dest_host_name>(QV_VarRemoteCmdParmsDestHostName, "DestHostName"),
        attr<&RemoteCmdParms::_local_outbound_schedd>(QV_VarRemoteCmdParmsLocalOutboundSchedd, "LocalOutboundSchedd"),
        attr<&RemoteCmdParms::_remote_inbound_schedd>(QV_VarRemoteCmdParmsRemoteInboundSchedd, "RemoteInboundSchedd"),
        attr<&RemoteCmdParms::_daemon_name>(QV_VarRemoteCmdParmsDaemonName, "DaemonName"),
        attr<&RemoteCmdParms::_socket_port>(QV_VarRemoteCmdParmsSocketPort, "SocketPort"),
        attr<&RemoteCmdParms::_orig_cmd>(QV_VarRemoteCmdParmsOrigCmd, "OrigCmd"),
        attr<&RemoteCmdParms::_hostlist_hostname>(QV_VarRemoteCmdParmsHostlistHostname, "HostlistHostname"));
    return t;
}
