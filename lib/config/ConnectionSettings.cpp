/*
 * Copies three configured limits into static members of NetProcess; a repeated call overwrites
 * them, so a keyword that has since gone returns to its default.
 */
#include "config/ConnectionSettings.h"

#include "config/QvConfigReader.h"
#include "fwork/NetProcess.h"

void ConnectionSettings::apply() {
    NetProcess::handshake_timeout =
        QvConfigReader::getInt("CONNECTION_HANDSHAKE_TIMEOUT", NetProcess::DefaultHandshakeTimeout);
    NetProcess::unauthenticated_limit =
        QvConfigReader::getInt("MAX_UNAUTHENTICATED_CONNECTIONS", NetProcess::DefaultUnauthenticatedLimit);
    NetProcess::unauthenticated_per_address =
        QvConfigReader::getInt("MAX_UNAUTHENTICATED_PER_ADDRESS", NetProcess::DefaultUnauthenticatedPerAddress);
}
