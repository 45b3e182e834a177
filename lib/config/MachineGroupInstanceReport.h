#pragma once
// The first half of a startd's machine report, as the daemons that keep
// machine records apply it: the machine group instance read from the stream
// and the machine moved into the instance of its group with the same
// settings (an existing one, or a new one). The last member leaving an
// instance takes it out of the group. fn names the caller in the traces.
// Nonzero on success; 0 when the machine has no group or the instance
// cannot be read (the machine is left as it was). The caller holds the
// machine's lock.
class QvMachine;
class QvStream;

int receiveMachineGroupInstance(QvMachine& m, QvStream& s, const char* fn);
