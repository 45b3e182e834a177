#pragma once
// The spool's fair-share entries, one row per entry name: the store behind
// the schedd's fair-share table.
#include <functional>

#include "FairShare/FairShareStore.h"
#include "queue/ObjectQueue.h"

class FairShareHashtable;

class FairShareQueue : public ObjectQueue, public FairShareStore {
public:
    static constexpr const char* FileName = "qv_fairshare.db";
    static constexpr const char* NextName = "QvObject.FairShare.next";
    static constexpr const char* OldSpoolName = "fair_share_queue";

    // The callback owns the entry it is given (it deletes it).
    typedef std::function<int(FairShareData*, FairShareHashtable*)> Callback;

    FairShareQueue(const char* spoolDir, int flags, int mode, ErrorCallback cb);

    int store(const FairShareData& data) override;
    int clear() override;
    int scan(const std::function<void(const FairShareData&)>& fn) override;
    // Calls cb per entry of the old spool with table; next as for jobs.
    int scan_old_spool(const Callback& cb, FairShareHashtable* table, int& next);

    // An entry's spool encoding (name, type, usage, time stamp).
    static bool encode(const FairShareData& data, std::string& out);
    static bool decode(const std::string& bytes, FairShareData& out);
};
