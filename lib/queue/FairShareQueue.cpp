/*
 * Keeps fair-share data as spool records keyed by name. encode and decode turn one FairShareData
 * into bytes and back through an XDR stream, so both must route the same fields in the same order
 * under SpoolRoute. Storing, clearing and scanning build on ObjectQueue, while scan_old_spool
 * reads an older file in the same directory with the same decode. Both scans log and skip a record
 * that can't be decoded and go on with the next.
 */
#include "queue/FairShareQueue.h"

#include <cstdlib>
#include <cstring>

#include "FairShare/FairShareData.h"
#include "queue/OldSpoolFile.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

FairShareQueue::FairShareQueue(const char* spoolDir, int flags, int mode, ErrorCallback cb)
    : ObjectQueue(spoolDir, FileName, NextName, flags, mode, cb) {}

bool FairShareQueue::encode(const FairShareData& data, std::string& out) {
    datum d;
    bool ok;
    {
        // The inner block ends the stream before d is read and freed, because the stream works on
        // d through its address.
        QvStream s(&d, XDR_ENCODE);
        s.routeFlag(SpoolRoute);
        string name = data.name();
        int type = static_cast<int>(data.type());
        double cpu = data.cpu(), bg = data.bgUsage();
        int64_t stamp = static_cast<int64_t>(data.timeStamp());
        ok = s.route(name) && s.route(type) && s.route(cpu) && s.route(bg) && s.route(stamp) && s.endofrecord(TRUE);
    }
    // XDR data can hold zero bytes, so the length comes from dsize and not from a terminator.
    if (ok) out.assign(d.dptr != nullptr ? d.dptr : "", static_cast<size_t>(d.dsize));
    std::free(d.dptr);
    return ok;
}

bool FairShareQueue::decode(const std::string& bytes, FairShareData& out) {
    if (bytes.empty()) return false;
    datum d;
    d.dsize = static_cast<int>(bytes.size());
    // The stream needs a writable pointer and bytes is const, so decoding works on a copy, freed
    // once the stream is gone.
    d.dptr = static_cast<char*>(std::malloc(bytes.size()));
    if (d.dptr == nullptr) return false;
    std::memcpy(d.dptr, bytes.data(), bytes.size());
    bool ok;
    string name;
    int type = 0;
    double cpu = 0, bg = 0;
    int64_t stamp = 0;
    {
        QvStream s(&d, XDR_DECODE);
        s.routeFlag(SpoolRoute);
        ok = s.route(name) && s.route(type) && s.route(cpu) && s.route(bg) && s.route(stamp);
    }
    std::free(d.dptr);
    // The type is checked before the cast. A number other than user or group is refused, and out
    // stays as it was.
    if (!ok || (type != FairShareData::FAIRSHARE_USER && type != FairShareData::FAIRSHARE_GROUP)) return false;
    out = FairShareData(name.c_str(), static_cast<FairShareData::FairShareType>(type), cpu, bg,
                        static_cast<time_t>(stamp));
    return true;
}

int FairShareQueue::store(const FairShareData& data) {
    std::string bytes;
    if (!encode(data, bytes)) return -1;
    return putRecord(data.name().c_str(), bytes, "FairShareQueue::store");
}

int FairShareQueue::clear() { return clearRecords("FairShareQueue::clear"); }

int FairShareQueue::scan(const std::function<void(const FairShareData&)>& fn) {
    return scanRecords(
        [&](const std::string& key, const std::string& bytes) {
            FairShareData data;
            if (decode(bytes, data))
                fn(data);
            else
                dprintfx(D_ALWAYS, "FairShareQueue: spool record %s is not fair-share data; skipped.\n", key.c_str());
        },
        "FairShareQueue::scan");
}

int FairShareQueue::scan_old_spool(const Callback& cb, FairShareHashtable* table, int& next) {
    OldSpoolFile old(directory() + "/" + OldSpoolName);
    bool allRead = true;
    const int n = old.scan(NextName, [&](const std::string& key, const std::string& bytes) {
        FairShareData* data = new FairShareData();
        if (!decode(bytes, *data)) {
            dprintfx(D_ALWAYS, "FairShareQueue: old spool record %s is not fair-share data; skipped.\n", key.c_str());
            delete data;
            allRead = false;
            return;
        }
        // A decoded object is handed to cb and not deleted here, unlike one that failed to decode.
        cb(data, table);
    }, next);
    if (n < 0) return -1;
    // One unreadable record turns the result into -1, even though the good ones have already gone
    // to cb.
    return allRead ? n : -1;
}
