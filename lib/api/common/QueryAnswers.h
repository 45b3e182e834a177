#pragma once
// The decoders of the resource manager's answers to the query commands, as
// the interface reads them: jobs (31), job summaries (231), regions (207)
// and clusters (18, QUERY_ALL) as objects of their type, the machine
// selection form of 32 and 230 (machines or groups kept, each by its name),
// and the cluster's energy coefficients and capping figures (18 with
// QUERY_ENERGY or QUERY_CAPPING) as a cluster object holding them. Each
// answer ends with its ending integer; one that does not, or that cannot be
// decoded, is refused whole.
#include <string>
#include <vector>

#include "api/common/QueryOutboundTransaction.h"

class QvCluster;

namespace QueryAnswers {

// The decoder of command's answer for the query's flag word; null when the
// command's answer is not decoded yet.
QueryOutboundTransaction::Decoder decoderFor(int command, int flag);

// Gives cl the energy awareness setting and the coefficient records (as
// the cluster's own decoder takes them); false when it did not take them.
bool setEnergyCoefficients(QvCluster& cl, int aware, std::vector<std::string>& rows);

}  // namespace QueryAnswers
