// DmVerifyData: one batch of the revisions verify checks. The batch is read
// under the table locks and handed out after they are released, so the
// archives are read with no table lock held; the next batch resumes at the
// key the batch left.
#pragma once

#include <memory>

#include "schema/dmrrows.h"
#include "schema/vocabactions.h"
#include "support/error.h"

class DbArray;
class DbLockSet;
class DbPipe;
class DmFileArgs;
class Dm;
class ViewMap;

class DmServices;

class DmVerifyData {
public:
    // Digest modes: 0 update missing digests, 1 verify all, 2 report.
    enum Mode { MODE_UPDATE = 0, MODE_VERIFY = 1, MODE_REPORT = 2 };
    // What is scanned: revisions, archive depots (db.revbx), unload files
    // (db.revux), shelved revisions (db.revsh).
    enum Kind { KIND_REVS = 0, KIND_ARCHIVE = 1, KIND_UNLOAD = 2, KIND_SHELVED = 3 };

    // rowLimit: at most this many rows (0 none); resume: the first row of
    // this batch (null for the first); nextKey: set when rows remain.
    // oneArchive (-z): every archive once, in one batch.
    DmVerifyData(DmFileArgs &args, int mode, bool oneArchive, int rowLimit, int batchSize, const DmrRev *resume,
                 DmrRev *nextKey, int kind, Error *e);
    ~DmVerifyData();
    DmVerifyData(const DmVerifyData &) = delete;
    DmVerifyData &operator=(const DmVerifyData &) = delete;

    const DmrRev *Next();
    // Non-null when rows remain after this batch.
    const DmrRev *MoreKey() const { return more; }

    // The per-revision line; status null for none. A status is an error
    // unless a transfer was scheduled for it. actionLevel: the client's
    // wording of actions (Rh::ActionTextLevel).
    static void ReportRev(const DmrRev &row, const char *status, int actionLevel, bool newTypes, bool transfer,
                          Error *e);
    // With an empty batch: why, for the argument.
    void ReportNone(const StrPtr &arg, Error *e);

    // Writes updated back only while the stored row is still read (another
    // command may have changed or removed it since the batch was read);
    // whether it was written. table 0: the revision's own (db.rev with its
    // head row, or db.revtx by its flags); else that table alone.
    static bool WriteBack(Dm *dm, const DmrRev &read, const DmrRev &updated, int table, Error *e);
    // The table a recorded digest of this kind of row goes to (0: the
    // revision's own, as WriteBack takes it); -1 for nowhere (a remote
    // depot's files belong to the other server).
    static int StoreTable(DmServices *services, const DmrRev &row, int kind);

private:
    const DmrRev *more = nullptr;
    DmrRev *nextKey = nullptr;
    int cursor = 0;
    int kind = KIND_REVS;
    std::unique_ptr<DbLockSet> ls;   // before the pipe, which reads through it
    std::unique_ptr<DbPipe> pipe;
    std::unique_ptr<DbArray> rows;
    const ErrorId *mapEmpty = nullptr;
};
