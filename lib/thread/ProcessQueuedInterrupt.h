#pragma once
// The process-wide child-process manager. A program sets process_manager
// before it creates a Process; without one, creating or spawning a process
// stops the program on the assertion "process_manager".
class ProcessMgr;

class ProcessQueuedInterrupt {
public:
    virtual ~ProcessQueuedInterrupt() = default;

    static ProcessMgr* process_manager;
    // The manager's initial code.
    static int initial_code();
    // Ends the program on the assertion "process_manager" when there is none.
    static void assert_manager(const char* file, int line, const char* function);
};
