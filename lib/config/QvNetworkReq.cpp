/*
 * Builds the trace text of a request in the caller's string, replacing what it held and returning
 * that same string for use inside a larger expression.
 */
#include "config/QvNetworkReq.h"

#include <string>

string& QvNetworkReq::to_string(string& out) const {
    out = "task ";
    out += std::to_string(_task_id).c_str();
    out += " network ";
    out += std::to_string(_network_id).c_str();
    out += " mode ";
    out += _job_mode == US ? "US" : "IP";
    out += " protocol ";
    out += _protocol;
    out += " memory ";
    out += std::to_string(_adapter_memory).c_str();
    out += " mcm ";
    out += std::to_string(_mcm_id).c_str();
    return out;
}
