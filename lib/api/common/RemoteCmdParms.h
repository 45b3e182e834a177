/*
 * Holds the route as plain values: names of clusters, hosts, schedds, user and daemon, plus a port
 * and a command number. The setters store what they are given without checks, and no field is
 * derived from another, so whoever fills the object must keep them consistent. The attribute table
 * gives generic code a second way to the same fields.
 */
#pragma once
// The route of a command between clusters: where it came from, where it is
// carried out, and where the answer goes back to.
#include "sdo/Context.h"
#include "util/String.h"

class RemoteCmdParms : public Context {
public:
    // Every name empty, port and command -1.
    RemoteCmdParms() = default;
    ~RemoteCmdParms() override;

    QV_Type sub_type() const override { return QV_RemoteCmdParmsType; }
    const char* type_name() const override { return "RemoteCmdParms"; }
    // The static form serves callers that know the type; the virtual one below gives the same
    // table through a Context pointer. A new field needs an entry there as well as its getter and
    // setter.
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // The string getters return copies, so a value already fetched is not changed by a later set.
    string getOrigClusterName() const { return _orig_cluster; }
    void setOrigClusterName(const string& s) { _orig_cluster = s; }
    string getRemoteClusterName() const { return _remote_cluster; }
    void setRemoteClusterName(const string& s) { _remote_cluster = s; }
    string getOrigUserName() const { return _orig_user_name; }
    void setOrigUserName(const string& s) { _orig_user_name = s; }
    string getOrigHostName() const { return _orig_host_name; }
    void setOrigHostName(const string& s) { _orig_host_name = s; }
    string getDestHostName() const { return _dest_host_name; }
    void setDestHostName(const string& s) { _dest_host_name = s; }
    string getLocalOutboundSchedd() const { return _local_outbound_schedd; }
    void setLocalOutboundSchedd(const string& s) { _local_outbound_schedd = s; }
    string getRemoteInboundSchedd() const { return _remote_inbound_schedd; }
    void setRemoteInboundSchedd(const string& s) { _remote_inbound_schedd = s; }
    string getDaemonName() const { return _daemon_name; }
    void setDaemonName(const string& s) { _daemon_name = s; }
    int getSocketPort() const { return _socket_port; }
    void setSocketPort(int p) { _socket_port = p; }
    int getOrigCmd() const { return _orig_cmd; }
    void setOrigCmd(int c) { _orig_cmd = c; }
    string getHostlistHostname() const { return _hostlist_hostname; }
    void setHostlistHostname(const string& s) { _hostlist_hostname = s; }

private:
    string _orig_cluster;
    string _remote_cluster;
    string _orig_user_name;
    string _orig_host_name;
    string _dest_host_name;
    string _local_outbound_schedd;
    string _remote_inbound_schedd;
    string _daemon_name;
    // -1 marks a port not set, as no real port is negative; the command number below starts the
    // same way.
    int _socket_port = -1;
    int _orig_cmd = -1;
    string _hostlist_hostname;
};
