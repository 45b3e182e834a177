#pragma once
// The cluster's choice of security method, as the master checks it at
// start-up: only this system's own method exists here, so a cluster that
// asks for DCE or VKSEC security is refused.
class SecuritySetting {
public:
    // Logs the refusal of each method the setting asks for ("DCE" when the
    // DCE switch is 1 or the method text is "DCE", "VKSEC" when the text is
    // "VKSEC", case ignored), each followed by the termination line. The
    // number of refused methods: nonzero means the master must shut down.
    static int refuseUnsupported(const char* masterName, const char* release, int dceSwitch, const char* method);
};
