// DmLabelSyncData: the data side of labelsync and tag for one file
// argument. The constructor checks the label and computes what the label
// gains, changes or loses under the argument; Apply writes that into
// db.label, or rewrites the unload file of an autoreload label (whose
// "labels" lock the caller holds); Next walks the outcome.
//
// The wanted revisions are those the argument names (the head revision of
// each file when it names none; deleted revisions are never labelled) for
// tag and for an argument with a revision part, else the revisions the
// command's client has. Modes: 0 sync (the label's files under the
// argument become exactly the wanted ones), 1 add (nothing is removed),
// 2 delete (the wanted files are removed).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmFileArgs;
class DmServices;
class EntityLocks;

class DmLabelSyncData {
public:
    enum Action { Added = 0, Deleted = 1, Replaced = 2, UpdatedRev = 3 };
    struct Result {
        StrBuf file;
        int rev = 0;
        DmAction labelAction = ActAdd;   // add writes the row, delete removes it
        int syncAction = Added;
    };

    // serverId: the label must belong to this server (an edge server's
    // own labels), or null. missingIsNew: a label that does not exist is
    // taken as a new, empty one (a preview of tag, which would make it).
    DmLabelSyncData(DmFileArgs *args, const StrPtr &label, int mode, bool tag, EntityLocks *locks,
                    const StrPtr *serverId, Error *e, bool missingIsNew = false);
    ~DmLabelSyncData();
    DmLabelSyncData(const DmLabelSyncData &) = delete;
    DmLabelSyncData &operator=(const DmLabelSyncData &) = delete;

    // Writes the outcome into the label; entityLocks: the command's, to
    // hold "labelEntity" while writing, or null.
    void Apply(EntityLocks *entityLocks, Error *e);
    const Result *Next(Error *e);
    void FormatResult(const Result &r, Error *e) const;
    // The empty result's reason for the argument, when there was no row.
    void ReportInSync(DmFileArgs *args, const StrPtr &arg, Error *e) const;

    int count = 0;   // read cursor of Next

    int Count() const { return (int)results.size(); }

private:
    struct Row {
        std::string file;
        int rev;
    };
    void Wanted(DmFileArgs *args, bool byRevision, std::vector<Row> &out, Error *e);
    void Current(DmFileArgs *args, std::vector<Row> &out, Error *e);
    // An autoreload label's stored contents with the outcome applied.
    std::vector<Row> MergeStored() const;
    void RewriteUnloadedLabel(Error *e);

    Dm *dm;
    DmServices *services;
    int mode;
    bool autoreload = false;
    std::vector<Row> stored;   // an autoreload label's whole contents
    DmrDomain label;
    std::unique_ptr<ViewMap> view;
    std::vector<Result> results;
    bool emptyWanted = false, emptyCurrent = false;
};
