#pragma once
// The connection limits of the process frame (NetProcess) from the
// configuration: CONNECTION_HANDSHAKE_TIMEOUT (seconds a new TCP connection
// has to pass its security check), MAX_UNAUTHENTICATED_CONNECTIONS and
// MAX_UNAUTHENTICATED_PER_ADDRESS (TCP connections not yet authenticated, in
// all and from one address). An absent keyword gives the frame's default;
// 0 or less switches that limit off.
class ConnectionSettings {
public:
    // After a reading pass; the caller holds the configuration lock or is
    // the only reader.
    static void apply();
};
