#pragma once
// The windows of one switch adapter: every id the adapter offers, the ones
// free for a step, and the ones marked bad after a failed unload. A
// read/write lock guards the three; readers copy out under it.
#include <vector>

#include "thread/Semaphore.h"
#include "util/SimpleVector.h"

class QvWindowIds {
public:
    QvWindowIds() = default;
    QvWindowIds(const QvWindowIds& other);
    QvWindowIds& operator=(const QvWindowIds&) = delete;

    // Copies under the lock for reading.
    void getAvailableWidList(SimpleVector<int>& out);
    void getWidList(SimpleVector<int>& out);
    int count();
    // The id at index i, or -1 outside the list.
    int id(int i);
    int availableCount();
    int badCount();

    // A new set of ids from the adapter: the ids taken or bad before stay
    // so (when the adapter still offers them), the new ones are free.
    void setIds(const std::vector<int>& ids);
    // What a peer reported free: the other ids are taken (bad ones stay).
    void setAvailable(const std::vector<int>& available);
    // Takes a free window: its id, or -1 when none is free.
    int take();
    // Takes the window of the id when it is free: 1, else 0.
    int takeId(int id);
    // Gives a taken window back (a bad one stays out of use); a window
    // handed over from a preempted step is free only once both holders
    // gave it back.
    void release(int id);
    void markBad(int id);
    // Forgets the bad marks: those windows are free again.
    void resetBadWindows();

    // Windows held by steps being preempted, offered to the preempting
    // step: a taken id is marked (1), anything else is not (0).
    int markPreempted(int id);
    // Hands a marked window over (it stays taken, unmarked, now with two
    // holders): its id, or -1 when none is marked.
    int takePreempted();
    int preemptedCount();
    // Forgets every mark (the windows stay with their steps).
    void clearPreempted();
    // The index of the id among the ids, or -1.
    int indexOf(int id);

private:
    static bool has(const std::vector<int>& v, int id);
    static bool inSorted(const std::vector<int>& v, int id);
    static void addSorted(std::vector<int>& v, int id);
    Semaphore _lock{1, 0};
    std::vector<int> _ids;
    std::vector<int> _taken;
    std::vector<int> _bad;
    std::vector<int> _preempted;
    std::vector<int> _shared;  // handed over: one release keeps them taken
};
