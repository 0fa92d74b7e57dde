// DmSyncData: the data side of sync for one file argument. The constructor
// reads, under one set of read locks, the newest revision of every depot
// file the argument selects through the client view, the client's have
// rows and its opened rows, joins them by client path and decides for
// every file what sync has to do. It writes nothing and sends nothing: the
// delivery driver walks the results, talks to the client and writes the
// have and opened rows.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/handlers.h"

class DmFileArgs;
class EntityLocks;
class ViewMap;

struct DmSyncSettings {
    int force = 0;
    int publish = 0;
    int update = 0;
    int reopen = 0;
    int ignoreHave = 0;
    // The argument is one entry of a -L list: have rows it does not
    // select are left alone, as with a revision range.
    int list = 0;
    // The argument is the in-memory list of explicit revisions: opened
    // files outside it are left alone.
    int revList = 0;
    // The command's entity locks, none without peeking.
    EntityLocks *locks = nullptr;
};

// Action codes of a result row.
enum DmSyncAction {
    SYNC_ADD = 0,
    SYNC_DELETE = 1,
    SYNC_REPLACE = 2,
    SYNC_OPENED_UNMAPPED = 3,
    SYNC_OPENED_REPLACED = 4,
    SYNC_MOVED_MISSING = 5,
    SYNC_MOVED_PARTNER = 6,
    SYNC_REOPEN_DELETED = 7,
    SYNC_UPDATE = 8,
    SYNC_REFRESH = 9,
    SYNC_OPENED_RESOLVE = 10,
    SYNC_OPENED_DELETED = 11,
    SYNC_OPENED_LATER = 12,
    SYNC_PUBLISH_SYNCED = 13,
    SYNC_PUBLISH_OPENED = 14,
    // Relabelled by the safe-sync check.
    SYNC_EXISTS_ADD = 16,
    SYNC_MODIFIED_DELETE = 17,
    SYNC_MODIFIED_REPLACE = 18,
    SYNC_MODIFIED_UPDATE = 19,
    SYNC_SAME_ADD = 20,
    SYNC_GONE_DELETE = 21,
    // Reopened at the depot path the view now maps: one without a live
    // revision, one with, and half of a moved pair awaiting its partner.
    SYNC_REOPEN_NEW = 22,
    SYNC_REOPEN = 23,
    SYNC_MOVE_PENDING = 24,
};

struct DmSyncResult {
    // The have row the file is to have after delivery.
    DmrHave have;
    int action = 0;
    int haveType = 0xffff;                  // the type the client holds now
    int revisionIndex = 0;                  // 1 + index into the revisions, 0 none
    int openedIndex = 0;                    // 1 + index into the opened rows, 0 none
    int movedFromIndex = 0;                 // 1 + index into the moved-from revisions
    int resolveFirst = 0, resolveEnd = 0;   // the file's rows in Resolves()
    int movedFirst = 0, movedEnd = 0;       // its rows in MovedResolves()
    // Set when the client was asked to acknowledge the row by its index:
    // only such rows may be acknowledged that way.
    int awaitingAck = 0;
    unsigned char haveDigest[16] = {};
    int haveRevType = 0xffff;
    int64_t haveRevSize = -1;
};

class DmSyncData : public LastChance {
public:
    DmSyncData(DmFileArgs &args, const DmSyncSettings &settings, Error *e);
    ~DmSyncData() override;

    std::vector<DmSyncResult> &Results() { return results; }
    // The resolve rows that syncing opened files schedules.
    std::vector<DmrResolve> &Resolves() { return resolves; }
    // Resolve rows of reopened files that delivery deletes.
    std::vector<DmrResolve> &MovedResolves() { return movedResolves; }
    // Deletions first, then the rest, each in client-path order.
    DmSyncResult *Next();
    // The index of the row Next returned last.
    int LastIndex() const { return last; }
    void ResetCursor() {
        cursor = 0;
        pass = 0;
        last = -1;
    }
    DmSyncResult *At(int index, Error *e);
    // The next row the safe-sync check asks the client about: adds,
    // deletes, updates and replaces whose content changes.
    DmSyncResult *NextToCheck(Error *e);
    // After the client's check: the file is there and differs.
    static void MarkExisting(DmSyncResult &r);
    // The file to add is there and identical, or the file to delete is
    // already gone.
    static void MarkSameOrMissing(DmSyncResult &r);
    // The row's revision, or a delete row of size -1 when it has none.
    const DmrRev &RevisionOf(const DmSyncResult &r) const;
    DmrWorking *OpenedRowOf(const DmSyncResult &r);
    // True when the row's revision differs in content from what the
    // client has (a replace needs content only then).
    bool ContentDiffers(const DmSyncResult &r) const;

    // The end-of-argument report: the up-to-date warning when nothing was
    // found; cleared by quiet unless an argument named no file.
    void Finish(const StrPtr *arg, int quiet, Error *e);

    // Counters for the driver.
    int fileCount = 0, openedCount = 0, maxChange = 0;
    int64_t totalSize = 0;
    int filesAdded = 0, filesUpdated = 0, filesDeleted = 0;
    int64_t bytesAdded = 0, bytesUpdated = 0;

private:
    // The constructor's steps.
    void ReadClientRows(Error *e);
    bool ReadHeads(ViewMap *limit, Error *e);
    bool ReadMoveSources(Error *e);
    bool MapRevisions(ViewMap *limit);
    void Join(bool revsInOrder, Error *e);
    void DecideJoined(const StrPtr &path, int rev, int have, int work, Error *e);
    void ReadHaveProbes(Error *e);
    void Decide(int mask, const DmrRev *rev, const DmrHave *have, DmrWorking *work, const StrPtr &cfile, Error *e);
    void AddResult(int action, int mask, const DmrRev *rev, int revIndex, const DmrHave *have, DmrWorking *work,
                   const StrPtr &cfile, int target, const StrPtr &newPath, Error *e);
    // A file opened for move/add follows the revisions of its source.
    int FollowSource(DmrWorking &work, int &target, int &movedIndex);
    // After the walk with reopen: old resolves dropped or kept, moved
    // pairs relinked.
    void ReopenMoved(Error *e);
    DmSyncResult *ResultOf(const StrPtr &clientFile);
    const DmrWorking *RemappedOf(const StrPtr &depotFile) const;

    // The rows read for the join, kept flat: their texts in one buffer
    // per side, so a workspace of many files costs no allocation per row.
    // Only rows that yield a result are made into full rows.
    // Texts that stay where they were put, each ended by a NUL.
    class Texts {
    public:
        // The texts one after another; where the first begins.
        const char *Keep(std::initializer_list<const StrPtr *> parts);
        const char *Keep(const StrPtr &s) { return Keep({&s}); }

    private:
        std::vector<std::unique_ptr<char[]>> blocks;
        char *next = nullptr;
        size_t left = 0;
    };
    struct HaveRow {
        const char *cfile, *dfile;
        int cfileLen, dfileLen;
        int32_t rev, type, time;
    };
    struct RevRow {
        const char *dfile;                 // afile and arev follow it
        int dfileLen, afileLen, arevLen;   // afileLen -1: afile is dfile, not kept again
        // The client path the view maps it to, none when unmapped.
        const char *cfile = nullptr;
        int cfileLen = 0;
        int32_t rev, type, change, date, modtime, traitlot, alazy, atype;
        int64_t size;
        unsigned char digest[16];
        DmAction action;
    };
    static StrRef HaveClient(const HaveRow &h) { return StrRef(h.cfile, h.cfileLen); }
    static StrRef HaveDepot(const HaveRow &h) { return StrRef(h.dfile, h.dfileLen); }
    static StrRef RevDepot(const RevRow &r) { return StrRef(r.dfile, r.dfileLen); }
    // The full rows, for a decision: the have row in a scratch row, the
    // revision appended to revisions (which results index).
    const DmrHave *HaveOf(const HaveRow &h);
    const DmrRev *RevisionFor(const RevRow &r);

    DmFileArgs &args;
    DmSyncSettings set;
    int rangeOrList = 0;
    std::vector<RevRow> revRows;
    // Not moved as it grows: the count is known only at the end.
    std::deque<HaveRow> haveRows;
    Texts texts;
    DmrHave haveScratch;
    // The revisions of the results.
    std::vector<DmrRev> revisions;
    std::vector<DmrWorking> opened;
    std::vector<DmSyncResult> results;
    std::vector<DmrResolve> resolves;
    std::vector<DmrResolve> movedResolves;
    std::vector<DmrRev> movedFrom;
    // The sources of files opened for move/add: depot file to its head
    // revision (an empty file name when it has none).
    std::map<std::string, DmrRev> sources;
    // Opened rows as they were before a reopen changed their depot path.
    std::vector<DmrWorking> remapped;
    int movedFound = 0;
    // Have rows whose revision digest the decision needs: result index and
    // the have row's depot file and revision, looked up after the walk.
    struct HaveProbe {
        size_t result;
        StrBuf dfile;
        int rev;
    };
    std::vector<HaveProbe> probes;
    DmrRev noRevision;
    size_t cursor = 0;
    int pass = 0;
    int last = -1;
    const ErrorId *emptyReason = nullptr;
};
