// DmOpenData: the data side of add, edit and delete for one file argument.
// The constructor reads the workspace's have rows, its opened rows and the
// head revisions of the argument under one set of read locks, merges them
// by depot file and decides for every file whether it is opened, reopened,
// refused or already opened, and with which row. It writes nothing: the
// rows go to the client for acknowledgement or are written by the command.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "schema/dmrrows.h"
#include "schema/vocabactions.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbTable;
class DmFileArgs;
class ViewMap;

// The command's settings handed to the procedure.
struct DmOpenSettings {
    DmAction action = ActEdit;   // add, edit or delete
    int change = 0;              // 0 the default change
    int changeGiven = 0;
    int fileType = 0xffff;   // -t, 0xffff unset
    int typeGiven = 0;
    int charset = 0;
    int charsetGiven = 0;   // -Q
    int preview = 0;
    int downgrade = 0;
    int virtualDelete = 0;
    int bypassExclusive = 0;   // already checked against its tunable
    int typeMergeFlag = 1;
    ViewMap *listMap = nullptr;       // -L: only the files listed (not owned)
    const StrPtr *stream = nullptr;   // the client's stream, virtual ones resolved
    const StrPtr *remote = nullptr;   // --remote: the remote spec that holds exclusive opens
};

// One decided file: the row the file is to get, and what became of it.
struct DmOpenResult {
    // Outcome codes.
    enum {
        BadAction = 0,
        OtherClient = 1,
        OtherUser = 2,
        OtherChange = 3,
        OtherType = 4,
        Existing = 5,
        OnThisClient = 10,
        NotLocalDepot = 11,
        ChangeViewLimited = 12,
        AdditionallyMapped = 13,
        Exclusive = 14,
        NotMapped = 16,
        EdgeAttributes = 17,
        NameClash = 18,   // a directory is a depot file, or the name one

        Added = 29,
        Edited = 31,
        Deleted = 33,
        NoWarning = 37,
        Current = 37,
        ReAdded = 38,
        ReEdited = 39,
        ReDeleted = 40,
    };
    DmrWorking row;
    int status = 0;
    int warning = NoWarning;
    DmAction badAction = ActAdd;
    DmAction headAction = ActAdd;
    DmAction workAction = ActAdd;
    int outOfDate = 0;
    int headRev = 0;
    int needsCheck = 0;
    std::vector<DmrLocks> lockRows;   // other workspaces' opens of the file
    // Exclusive (+l) opens coordinated across servers: the row in lockRows
    // that names the holder when the reservation fails (-1 none), and
    // whether the file still waits for its reservation.
    int placeholder = -1;
    bool reserve = false;
    // NameClash: its kind (DmNameClash) and the file in the way.
    int clash = 0;
    StrBuf clashWith;

    bool Success() const { return Opened() || status == ReDeleted; }
    // Opened or reopened as the command asked.
    bool Opened() const {
        return status == Added || status == Edited || status == Deleted || status == ReAdded || status == ReEdited;
    }
};

class DmOpenData {
public:
    // Decides every file of the argument set in args. On failure the error
    // is set and no result is kept.
    DmOpenData(DmFileArgs &args, const DmOpenSettings &settings, Error *e);
    ~DmOpenData();

    std::vector<DmOpenResult> &Results() { return results; }
    // A wildcard add: the files are known only to the client.
    bool NeedsTraversal() const { return traverse; }
    // Adds the file that the current argument of from names (a file the
    // client found for a wildcard add), under locks of its own. A file
    // already decided is left out.
    void AddFoundFile(DmFileArgs &from, Error *e);
    // On an edge or commit server: reserves the exclusive (+l) opens the
    // decision found free, before any is reported (not for a preview). A
    // reservation another workspace holds refuses its file; a failure to
    // reach the commit server fails the whole argument. With a remote
    // named, its server reserves them and a refusal fails the argument.
    void TakeExclusiveLocks(Error *e);
    // The files reserved for this argument (to be released again when
    // they do not end up opened).
    const std::vector<StrBuf> &ExclusiveFiles() const { return exclusiveFiles; }

    // The messages of a row, each set into msg; false when there is none.
    static void StatusMessage(const DmOpenResult &r, int wordLevel, Error *msg);
    static bool WarningMessage(const DmOpenResult &r, int wordLevel, Error *msg);
    static void LockMessage(const DmrLocks &l, Error *msg);
    // A file this client cannot submit from where it is opened: outside
    // the stream and the streams it may write through, or a stream file
    // in a client without a stream.
    bool StreamWarning(const DmOpenResult &r, Error *msg);

    // The resolve record of a re-add over a file the workspace still has.
    static void ReAddResolve(const DmOpenResult &r, DmrResolve &out);

    // The normalised action: move/delete counts as delete, move/add as add.
    static int Normal(DmAction action);

private:
    void AddNewFile(DmFileArgs &from, Error *e);
    void Build(DmOpenResult &r, const DmrHave *h, const DmrWorking *w, const DmrRev *rev, int mask,
               bool downgradeMove = false, int refusal = -1);
    // 11, 12 or 13 when the depot or the client's view refuses the file,
    // else 0.
    int DepotOrViewRefusal(const StrPtr &depotFile, const StrPtr &clientFile, bool anyDepotKind);
    void CheckLocks(DmOpenResult &r, Error *e);
    // On an edge server: a file whose attributes would have to go with
    // it cannot be opened there.
    void CheckAttributes(DmOpenResult &r, Error *e);
    void ApplyTypeMap(DmOpenResult &r);
    bool TypeMapExclusive(const StrPtr &depotFile);

    DmFileArgs &args;
    DmOpenSettings set;
    StrBuf client, user;
    bool traverse = false;
    std::vector<DmOpenResult> results;
    std::unique_ptr<ViewMap> typeMap;     // for adds and automatic types
    std::unique_ptr<ViewMap> streamMap;   // the stream's writable imports, on first use
    bool streamMapBuilt = false;
    std::set<std::string> decided;   // client files, for a wildcard add
    DbTable *lockTable = nullptr;    // the tables of the decision's lock set
    DbTable *revTable = nullptr;
    DbTable *taskTable = nullptr;     // a task stream's workspace only
    DbTable *traitsTable = nullptr;   // on an edge server only
    DbTable *exclTable = nullptr;     // on an edge or commit server only
    DbTable *domainTable = nullptr;   // on a commit server only
    std::vector<StrBuf> exclusiveFiles;
};
