#pragma once
// Checks the startd's lock order as locks are taken: the bad-adapters lock
// alone, the machine lock before its group instance's lock, and the
// configuration lock only while neither is held. A step out of order is
// logged and counted (the stress test reads the count).
class StartdLockOrder {
public:
    enum Lock { BAD_ADAPTERS = 0x1, MACHINE = 0x2, INSTANCE = 0x4, CONFIG = 0x8 };

    static void acquiring(Lock l);
    static void released(Lock l);
    static int violations();
    static void resetViolations();
};
