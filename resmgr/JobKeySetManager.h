#pragma once
// The job key ranges handed to schedds and their spool file; filled in with the key sets.

class JobKeySetManager {
public:
    JobKeySetManager() = default;
};
