// DmObliterateData: what obliterate and prune remove for one file
// argument. Built, it holds the archive revisions that may be deleted
// (those whose every revision is being removed, lazy copies counted
// through db.archmap); RemoveRecords then removes the revision rows and
// every row that points at them, or, in a preview, only counts them.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "schema/dbpipeselect.h"
#include "schema/dmrrows.h"
#include "schema/vocabactions.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbLockSet;
class DmFileArgs;
class ViewMap;

// Revision #1 of a file, made by a branch or an import.
class BranchFinder : public DbPipeSelector {
public:
    const ErrorId *Reason() override;
    int Select(const void *row) override;
};

// Revisions that are not archived in an archive depot.
class BucketSkipper : public DbPipeSelector {
public:
    const ErrorId *Reason() override;
    int Select(const void *row) override;
};

// The six counts of the summary.
struct DmObliterateCounts {
    int have = 0;      // client records
    int label = 0;     // label records
    int integ = 0;     // integration records deleted, resolve records too
    int working = 0;   // opened records
    int rev = 0;       // revision records
    int added = 0;     // integration records added
    bool Empty() const { return !have && !label && !integ && !working && !rev && !added; }
};

struct DmObliterateFlags {
    bool execute = false;      // -y
    bool skipHave = false;     // -h
    bool branchOnly = false;   // -b
    bool repoint = false;      // -i or -I
    bool branchLike = false;   // re-point branch-like records only (no -I)
    bool deep = false;         // prune -d
    StrBuf parent;             // prune -d: the parent stream
};

class DmObliterateData {
public:
    // Runs the task-stream checks and, unless skipArchives (-a), the
    // archive scan. Failures are left in e.
    DmObliterateData(DmFileArgs &args, bool branchOnly, bool keepArchived, bool skipArchives, Error *e);
    ~DmObliterateData();
    DmObliterateData(const DmObliterateData &) = delete;
    DmObliterateData &operator=(const DmObliterateData &) = delete;

    // Takes off the purge list every archive that a change committed after
    // the snapshot made a reference to.
    void RecheckNewReferences(bool skipArchives, int snapshot, Error *e);
    // The next archive to delete (the first revision of its group), null
    // at the end.
    const DmrRev *NextPurge();
    // The next archive-depot copy to delete (a bucket row RemoveRecords
    // took out and that no row names any more), null at the end.
    const DmrRev *NextBucketPurge();
    static void ReportPurged(const DmrRev &row, Error *e);

    // Removes the records (or counts them). 1 with the summary set in
    // summary, 0 otherwise ("No records to delete." in summary when
    // nothing matched, else the error in e).
    int RemoveRecords(const DmObliterateFlags &f, DmObliterateCounts &c, Error *summary, Error *e);

    // Revisions the lazy-copy lookup yielded in the scan (a test hook).
    int LazyRowsRead() const { return lazyRows; }

private:
    using Key = std::pair<std::string, int>;   // depot file, revision

    void RefuseTaskStreams(Error *e);
    void ScanArchives(Error *e);
    void CandidateRevisions(Error *e);
    void DeepPruneRevisions(const StrPtr &parent, Error *e);
    bool IsCandidate(const StrPtr &file, int rev) const;
    void DeleteHave(int table, const DmObliterateFlags &f, DmObliterateCounts &c, Error *e);
    void DeleteLabels(const DmObliterateFlags &f, DmObliterateCounts &c, Error *e);
    void DeleteIntegrations(const DmObliterateFlags &f, DmObliterateCounts &c, Error *e);
    void RepointIntegrations(const DmObliterateFlags &f, DmObliterateCounts &c, Error *e);
    void DeleteWorking(const DmObliterateFlags &f, DmObliterateCounts &c, Error *e);
    void DeleteRevisions(const DmObliterateFlags &f, DmObliterateCounts &c, Error *e);
    void DeleteBuckets(Error *e);
    void PendingIntegrations(std::vector<DmrInteged> &out, Error *e);

    DmFileArgs &args;
    ViewMap *map = nullptr;
    bool branchOnly, keepArchived, noPurge;   // noPurge: -a
    std::vector<DmrRev> purge;
    size_t cursor = 0;
    std::vector<DmrRev> bucketPurge;
    size_t bucketCursor = 0;
    int lazyRows = 0;
    std::vector<DmrRev> candidates;   // depot file ascending, revision descending
    std::set<Key> candidateKeys;
    std::set<std::string> streams;
};
