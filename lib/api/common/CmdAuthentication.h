#pragma once
// Authentication of what arrives at a daemon beyond the connection itself:
// command parameters and submitted jobs.
//
// A daemon that sends parameters on seals their command, user id, user name
// and time stamp under the cluster secret (enCryptData, into their
// authentication vector). The receiver accepts parameters from a user only
// when they name that very user, and from a daemon only when their seal
// holds; the seal covers the command the parameters name, not the one that
// carries them, so a forwarder may pass them on as they arrived.
//
// A submitted job holds when its owner is the user who submitted it, or when
// a daemon forwards it (deCryption).
#include "util/Vector.h"

class CmdParms;
class Job;
class QvStream;

// Seals parms into out (normally parms->encryptionData()). Parameters that
// carry no time stamp are stamped with the current time first, since a seal
// without one could never be checked for age. 0, or -1 with out emptied when
// the process holds no cluster secret.
int enCryptData(CmdParms* parms, Vector<unsigned int>& out);

// The receiver's check of parameters read from s: 0 accepted, -1 refused
// (logged with the reason).
int checkCmdParms(QvStream& s, CmdParms* parms);

// A job read by the inbound transaction that runs on the calling thread:
// 0 when it holds, -1 (logged) when it does not or there is no such
// transaction.
int deCryption(Job* job);
// The same for a job read from s.
int deCryption(QvStream& s, Job* job);
