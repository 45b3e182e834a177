/*
 * Defines the result record that travels back to whoever waits for a command, and the base class
 * that the query object builds on. A sender fills in code, destination and messages through the
 * setters; the receiver reads them with the getters. Message text accumulates, while every other
 * setter replaces the old value.
 */
#pragma once
// What goes back to another cluster or to a waiting command: a return code,
// where it goes and the messages gathered on the way.
#include <ctime>

#include "sdo/Context.h"
#include "util/String.h"

// The values are fixed explicitly because the type is an attribute of the object and is also
// recorded by the listener as a plain int.
enum ReturnCmdType : int {
    CMD_FROM_REMOTE_SCHEDD = 0,
    CMD_FROM_LOCAL_SCHEDD = 1,
    CMD_FROM_CENTRAL_MANAGER = 2,
    CMD_FROM_COMMAND = 3,
};
// Tells a waiting command whether more is to come: 0 for data on the way, 1 for the last.
enum DataType : int { INTERMEDIATE_DATA = 0, FINAL_DATA = 1 };

class ReturnData : public Context {
public:
    // Return code 1, port and command -1, intermediate data, made now.
    explicit ReturnData(ReturnCmdType type);
    // Delegates, so a default object also gets its time stamp.
    ReturnData() : ReturnData(CMD_FROM_REMOTE_SCHEDD) {}
    ~ReturnData() override;

    QV_Type sub_type() const override { return QV_ReturnDataType; }
    const char* type_name() const override { return "ReturnData"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    int getReturnCode() const { return _return_code; }
    void setReturnCode(int rc) { _return_code = rc; }
    const string& getDestHostName() const { return _dest_host_name; }
    void setDestHostName(const string& h) { _dest_host_name = h; }
    const string& getUserName() const { return _user_name; }
    void setUserName(const string& u) { _user_name = u; }
    int getSocketPort() const { return _socket_port; }
    void setSocketPort(int p) { _socket_port = p; }
    int getCmd() const { return _cmd; }
    void setCmd(int c) { _cmd = c; }
    ReturnCmdType getType() const { return _type; }
    DataType getFlags() const { return _flags; }
    void setFlags(DataType f) { _flags = f; }
    time_t getTimeStamp() const { return _time_stamp; }
    void setTimeStamp(time_t t) { _time_stamp = t; }
    const string& getMessages() const { return _messages; }
    // Appends to the messages.
    void messages(const string& m) { _messages += m; }

private:
    // Starts nonzero, so a sender that means 0 must set it.
    int _return_code = 1;
    string _dest_host_name;
    string _user_name;
    int _socket_port = -1;
    int _cmd = -1;
    ReturnCmdType _type;
    // One DataType value, despite the plural name, not a set of bits to combine.
    DataType _flags = INTERMEDIATE_DATA;
    time_t _time_stamp;
    string _messages;
};
