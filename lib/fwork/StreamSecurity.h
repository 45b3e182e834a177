#pragma once
// The security layer of the transaction framework, installed into
// TransactionSecurity by the process's set-up.
//
// A daemon (and every program that runs as root on the node) holds the
// cluster secret and opens each stream connection with the handshake of
// security/Handshake.h, announcing SEC_QUARV; a receiver refuses a first
// transaction that does not prove the secret, before anything is dispatched.
// A user's program has no secret: on a Unix-domain socket the receiver takes
// the user from the socket (SO_PEERCRED, root counting as a daemon); across
// hosts the program presents a credential from its node's credential
// service. Commands that only daemons send are refused from users
// (security/CommandPermission.h). A daemon's datagrams carry a MAC with a
// time stamp (security/DatagramAuth.h), checked against a replay window.
//
// Built with QV_STREAM_HANDSHAKE off (a build-time switch for the benchmark
// comparison, never a setting), daemons announce SEC_NOT_SET and receivers
// take such peers for daemons.
#include <cstddef>
#include <ctime>
#include <vector>

#include "sdo/stream/SecurityMethod.h"

class Machine;
class QvStream;
struct PeerIdentity;
struct TransactionHeader;

class StreamSecurity {
public:
    // Where the cluster secret file is named until the configuration reads
    // its keyword (ClusterSecret::Keyword).
    static constexpr const char* SecretFileVariable = "QV_CLUSTER_SECRET_FILE";

    static bool handshakeBuilt();

    // A daemon: loads the secret (null path: the configured file) and
    // installs the layer. 0, or -1 with the reason logged: the process must
    // not start.
    static int setupDaemon(const char* secretPath = nullptr);
    // The fixed name of the node's credential service (the master's) in the
    // communication directory.
    static constexpr const char* CredentialServiceName = "qv_credential_service";
    // A user's program; credentials come from the service at servicePath
    // (null: no credentials, so only Unix-domain connections work).
    static int setupUser(const char* servicePath);
    // Takes the layer out again (tests).
    static void reset();
    static const char* configuredSecretFile();

    // The peer of a stream as the layer established it; null before that.
    static const PeerIdentity* peerOf(QvStream& stream);

    // Command parameters received on stream: from a user they must name that
    // user; from a daemon their seal must hold (any command number, so a
    // forwarder may pass them on as they arrived). 0 accepted, -1 refused
    // and logged.
    static int checkCmdParms(QvStream& stream, int command, int uid, const char* name, time_t stamp,
                             const std::vector<unsigned int>& seal);
    // Seals outgoing parameters with the process's secret; 0, or -1 without one.
    static int sealCmdParms(int command, int uid, const char* name, time_t stamp, std::vector<unsigned int>& out);
    // A submitted job: its owner is the submitting user, or a daemon
    // forwards it. 0 holds, -1 (logged) does not.
    static int checkJobOwner(QvStream& stream, int ownerUid, const char* ownerName);

    // Datagrams between daemons: the payload with its MAC trailer; and the
    // receiver's check (payloadLen is the payload's length). 0, or -1
    // (logged with from) when the datagram must be dropped.
    static int sealDatagram(const void* payload, size_t n, std::vector<unsigned char>& out);
    static int openDatagram(const unsigned char* dgram, size_t n, size_t& payloadLen, const char* from);

    // The installed hooks.
    static SecurityMethod methodFor(QvStream& stream);
    static int outbound(QvStream& stream, TransactionHeader& header);
    static int inbound(QvStream& stream, TransactionHeader& header, Machine* peer);
};
