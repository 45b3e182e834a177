#pragma once
// The stanza buffers of a configuration: the six buffers of the
// configuration segment (and buffers 0 to 5 of the raw set), and the two
// global string buffers of the raw set.
//
// A stanza buffer is the byte image of an encoding memory stream: an XDR int
// route word (0xDA000000 | command), then pairs (a string element with the
// stanza's name, then the stanza's routed form), ended by the integer
// element -1.
//
//   0 class, 1 user, 2 group   "default" first when there is one, then the
//                              type's stanzas in tree order
//   3 multicluster             every QvMCluster given, by name
//   4 machine group            the default machine group first, then every
//                              machine group in tree order; a group's form
//                              carries its machines, and the default group's
//                              form the machines of no group
//   5 cluster                  "default" first, then the clusters in tree
//                              order; the local cluster's form carries the
//                              global keywords, the regions, the adapters
//
// The routed form of a stanza (ConfigStanzaForm) is what the parser made of
// it: label, type, entries (key, value as written, file, line); values are
// not expanded, so that every reader expands them for itself.
//
// Decoding checks every buffer's route word against its set's (0xDA000073
// for the segment's six, 0xDA00004F for the raw eight) and reads with the
// decoder's own word on the stream: 0xDA00004F for the class, user, group
// and cluster stanzas, 0xDA000073 for machine groups, multiclusters and the
// strings. Every count and length is checked against the bytes there are;
// a buffer that does not decode is logged ("Cannot route %s name\n" and
// the others) and nothing of the set is kept. The multicluster records are
// decoded and checked against the cluster stanzas, then dropped: the
// reader makes the multiclusters again from the cluster stanzas.
#include <memory>
#include <vector>

#include "config/parser/ConfigTree.h"
#include "sdo/QvType.h"
#include "sdo/stream/Datum.h"
#include "util/SimpleVector.h"
#include "util/String.h"

class QvMCluster;

class QvConfigBuffers {
public:
    enum { ShmCmd = 115, RawCfgCmd = 79 };
    enum { ShmBufferCount = 6, RawBufferCount = 8 };
    // 0xDA000000 | (command & 0xFFFFFF): source configurator, destination buffer.
    static unsigned routeWord(int command);
    // The segment's type tag of buffer index: 2, 9, 5, 117, 176, 3 for 0..5
    // (QV_MaxType for any other index).
    static QV_Type shmType(int index);
    // Buffers 0..5 of the tree (the routed stanza forms); out is resized to at least 6, bytes it held are freed.
    // 0, or -1 with the routing error text ("%s: Error routing QvClass key, %s, into buffer.\n" ...) in err.
    static int prepareShmBuffers(const ConfigTree& tree, const std::vector<QvMCluster*>& mclusters, int command,
                                 SimpleVector<datum>& out, string& err, const char* program);
    // 0..5 with RawCfgCmd, then 6 and 7: the global non-expandable / expandable strings as ConfigStringContainers.
    static int prepareRawConfigBuffers(const ConfigTree& tree, const std::vector<QvMCluster*>& mclusters,
                                       SimpleVector<datum>& out, string& err, const char* program);
    // The parse tree again (unexpanded: every value as written), from the six segment buffers or the eight raw
    // buffers; null, with the decoder's log line written and the error in err, when a buffer does not decode.
    static std::shared_ptr<ConfigTree> decodeShmBuffers(const SimpleVector<datum>& in, string& err);
    static std::shared_ptr<ConfigTree> decodeRawBuffers(const SimpleVector<datum>& in, string& err);
};
