#include "fwork/CentralRoles.h"

#include <cstring>

namespace {

struct Names {
    const char* keyword;
    const char* program;
};

constexpr Names names[CentralRoles::DaemonCount] = {
    {"NEGOTIATOR", "Quarv_negotiator"},    {"SCHEDD", "Quarv_schedd"},
    {"STARTD", "Quarv_startd"},            {"KBDD", "Quarv_kbdd"},
    {"REGION_MGR", "Quarv_region_mgr"},    {"RESOURCE_MGR", "Quarv_resource_mgr"},
    {"STARTER", "Quarv_starter"},
};

}  // namespace

const char* CentralRoles::keyword(Daemon d) { return d >= 0 && d < DaemonCount ? names[d].keyword : ""; }

const char* CentralRoles::defaultProgram(Daemon d) { return d >= 0 && d < DaemonCount ? names[d].program : ""; }

CentralRoles::CentralRoles() {
    for (int d = 0; d < DaemonCount; ++d) programs[d].executable = names[d].program;
}

string CentralRoles::primaryCm() const { return cm_list.empty() ? string() : cm_list.front(); }

string CentralRoles::primaryResd() const { return resd_list.empty() ? string() : resd_list.front(); }

CentralRoles::Program CentralRoles::qryhelper() const {
    const Program& cm = programs[Negotiator];
    Program p;
    const char* exe = cm.executable.data();
    const char* slash = std::strrchr(exe, '/');
    if (slash == nullptr)
        p.executable = "Quarv_qryhelper";
    else
        p.executable = string(exe, static_cast<int>(slash - exe) + 1) + "Quarv_qryhelper";
    p.log = cm.log.empty() ? string() : cm.log + ".qryhelper";
    p.coredump_dir = cm.coredump_dir;
    return p;
}
