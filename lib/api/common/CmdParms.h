#pragma once
// The arguments a command carries to a daemon: where it comes from, the
// command, the issuing user, the authentication data the framework fills and
// checks, and for a command between clusters its route (held with a
// reference, so it goes with the parameters unless someone else keeps it).
#include <sys/types.h>

#include <ctime>

#include "api/common/RemoteCmdParms.h"
#include "sdo/ContextRef.h"
#include "util/Vector.h"

enum CmdType : int { CMD_FROM_USER = 0, CMD_FROM_CM = 1, CMD_FROM_SCHEDD = 2, CMD_FROM_STARTD = 3 };

class CmdParms : public Context {
public:
    explicit CmdParms(CmdType origin) : _origin(origin) {}
    ~CmdParms() override;

    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    CmdType getFlags() const { return _origin; }
    void setFlags(CmdType t) { _origin = t; }
    int getCmd() const { return _cmd; }
    void setCmd(int c) { _cmd = c; }
    uid_t getUid() const { return _uid; }
    void setUid(uid_t u) { _uid = u; }
    const string& getName() const { return _name; }
    void setName(const string& n) { _name = n; }
    time_t getTimeStamp() const { return _time_stamp; }
    void setTimeStamp(time_t t) { _time_stamp = t; }
    Vector<unsigned int>& encryptionData() { return _encryption_data; }
    RemoteCmdParms* getRemoteCmdParms() const { return _remote.get(); }
    void setRemoteCmdParms(RemoteCmdParms* r) { _remote.reset(r); }

private:
    CmdType _origin;
    int _cmd = 0;
    unsigned int _uid = 0;
    string _name;
    time_t _time_stamp = 0;
    Vector<unsigned int> _encryption_data{0, 5};
    ContextRef<RemoteCmdParms> _remote;
};
