#pragma once
// Serves the datagrams of one socket: each datagram holds one transaction,
// header and body in one record, with no answer and no end of transmission.
// A datagram that is not a transaction this process serves (not exactly one
// whole record, too short for a header, a command the table does not serve,
// command 0, a security method datagrams do not carry, or cut off) is
// logged and dropped; the next datagram is served as if it had never come.
class CommandTable;
class DatagramStream;

class DatagramDispatcher {
public:
    enum Outcome {
        SERVED = 0,          // the handler ran and succeeded
        FAILED = 1,          // the handler ran and reported failure
        MALFORMED = 2,       // no transaction could be read
        UNKNOWN_COMMAND = 3, // a number the table does not serve
        REFUSED = 4,         // the datagram's protection or method failed
        NOTHING = 5,         // no datagram could be received
    };

    // Serves one datagram from s (which must be at a datagram's start);
    // local: the socket is Unix-domain, so the sender is this node.
    static Outcome serveOne(DatagramStream& s, bool local, CommandTable& table, void* parm);
    // Serves the datagrams of fd until wake_fd becomes readable or the socket
    // fails. fd stays the caller's.
    static void serve(int fd, bool local, int wake_fd, CommandTable& table, void* parm);
    static const char* outcomeName(Outcome how);
};
