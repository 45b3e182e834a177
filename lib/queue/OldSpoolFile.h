#pragma once
// The spool of earlier versions: one ndbm database (a .pag and a .dir file)
// per queue, written through the C library's dbm_open.
//
// Key layout: the record named by the queue's next-identifier name (such as
// "QvObject.Job.next") holds the next free identifier as decimal text; every
// other record is one object, its key the object's name (a job's id, a
// reservation's id, a fair-share entry's name) and its value the object's
// spool route encoding, as the object queues store it.
#include <functional>
#include <string>

class OldSpoolFile {
public:
    // base: the files' path without ".pag" and ".dir".
    explicit OldSpoolFile(std::string base) : base_(std::move(base)) {}

    bool exists() const;
    // Calls fn per object record; next receives the stored next identifier
    // (-1 when there is none). The number of records, or -1 when the files
    // cannot be opened as a database. A missing half of the pair is made
    // anew (empty), so the other half is still read. read_only makes and
    // writes nothing: a missing half is then -1.
    int scan(const char* nextName, const std::function<void(const std::string&, const std::string&)>& fn,
             int& next, bool read_only = false) const;
    // Writes one record (creating the files): 0, or -1.
    int store(const std::string& key, const std::string& value) const;
    // Removes both files; a missing one is no error.
    void unlinkFiles() const;
    // Moves both files aside to "unmigrated.<file name>" in the same
    // directory (so their data stays for the administrator, under a name the
    // clean-up of "job*" files leaves alone); a missing one is skipped.
    void renameAside() const;
    static std::string asidePath(const std::string& path);

    std::string pagPath() const { return base_ + ".pag"; }
    std::string dirPath() const { return base_ + ".dir"; }

private:
    std::string base_;
};
