// DmSnapData: the lazy copies a snap gives archives of their own. The list
// is read whole, under one lock set, before the first copy is made; the
// copies then run with no table lock held.
#pragma once

#include <memory>

#include "schema/dmrrows.h"
#include "schema/vocabactions.h"
#include "support/error.h"

class DbArray;
class DbLockSet;
class DbPipe;
class DmFileArgs;
class ViewMap;

class DmSnapData {
public:
    // source: the revisions to consider; archivePath (when hasPath): only
    // those whose archive file it maps.
    DmSnapData(DmFileArgs &source, DmFileArgs &archivePath, bool hasPath, Error *e);
    ~DmSnapData();
    DmSnapData(const DmSnapData &) = delete;
    DmSnapData &operator=(const DmSnapData &) = delete;

    // The next row of the list, null at its end.
    const DmrRev *Next();

    // "%depotFile%%depotRev% - copy from %lbrFile% %lbrRev%".
    static void ReportCopy(const DmrRev &row, Error *e);
    // With an empty list: why (the chain's own reason, else "no such
    // file(s)") for the source argument.
    void ReportNone(const StrPtr &arg, Error *e);

    // The row with its own archive: its depot file and "1.<change>".
    static DmrRev Snapped(const DmrRev &row);

private:
    int cursor = 0;
    std::unique_ptr<DbLockSet> ls;   // before the pipes, which read through it
    std::unique_ptr<DbPipe> candidates;
    std::unique_ptr<DbPipe> taskProbe;
    std::unique_ptr<DbArray> list;
    const ErrorId *mapEmpty = nullptr;
};
