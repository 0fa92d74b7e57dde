// Record pipes of the history reports, stacked on the revision pipe of the
// file arguments: one row per subdirectory, the changes of a set of
// revisions (with what was integrated into them), the changes whose files
// a view reaches, and the source revisions a pending integration would
// still bring.
#pragma once

#include <memory>

#include "map/mappipes.h"
#include "map/pipejoin.h"
#include "schema/dbpipe.h"
#include "schema/dbpipeprobe.h"
#include "schema/vocabactions.h"

class DbKeepAlive;
class DbLockSet;
class DmFileArgs;
class DmPipeChangeMap;
class ViewMap;

// One row per immediate subdirectory of a file-ordered, positionable
// input. The map sends a file's path to a path in which "///" follows the
// directory part (the argument pattern with "///..." appended); the
// directory column gets the part before "///", and the input is
// positioned past the rest of that directory. Rows the map does not
// translate are dropped; a translation without "///" is returned whole.
class DmPipeDirs : public DbPipeThru {
public:
    DmPipeDirs(DbPipe *upstream, ViewMap *map, const char *fileColumn, const char *dirColumn);
    ~DmPipeDirs() override;
    int Fetch(void *row, Error *e) override;

private:
    int fileCol, dirCol;
    void *scratch;
};

// The two steps of the integrated closure: integration rows into the
// current revision that brought content ("from" kinds ending at that
// revision), then the source revisions inside each integration's range.
class DmPipeChanges1 : public DbPipeJoin {
public:
    DmPipeChanges1(DbPipe *first, DbPipe *second, const char *spec, int kind);
    int Fetch(void *row, Error *e) override;

    // The integration kinds that bring content from their source.
    static bool BringsContent(DmIntegHow how);

private:
    const DbRecord *left;
    int leftRev;
};

class DmPipeChanges2 : public DbPipeJoin {
public:
    DmPipeChanges2(DbPipe *first, DbPipe *second, const char *spec, int kind);
    int Fetch(void *row, Error *e) override;

private:
    const DbRecord *left;
    int leftStart, leftEnd;
};

// The join of the interchanges report: integration result rows (left,
// the resolve columns followed by the source revision's) with the source
// files' revisions (right), keeping the revisions the integration would
// still bring. An integration whose last source revision is a delete
// brings nothing unless its target is live at head (probe: the target's
// revisions, keyed "RStfile/REdfile", borrowed).
class DmPipeChanges3 : public DbPipeJoin {
public:
    DmPipeChanges3(DmFileArgs &args, DbPipe *first, DbPipe *second, DbPipe *probe, const char *spec, StrBuf *stream);
    ~DmPipeChanges3() override;
    int Fetch(void *row, Error *e) override;

private:
    DmFileArgs &args;
    DbPipe *probe;
    StrBuf *stream;
    void *probeRow;
    const DbRecord *left;
    int leftStart, leftEnd, leftAction, leftTarget;
    bool skip = false;
};

// Committed changes of a change pipe that touch at least one file the
// view map reaches (and the change view lets through).
class DmPipeChanges4 : public DbPipeThru {
public:
    DmPipeChanges4(DbPipe *changes, DbPipe *revcx, ViewMap *map, ViewMap *changeView);
    ~DmPipeChanges4() override;
    int Fetch(void *row, Error *e) override;

private:
    ViewMap *map;
    DbPipeProbe *probe;
    DbPipeMapScan *scan;
    DbPipe *files;
    void *fileRow;
};

// The revisions and every revision integrated into them, transitively
// (each (file, revision) once, by REdfile and RErev descending). Without
// columns the revision pipe must give plain db.rev rows. peekKey: a
// db.integed row whose INchange is the highest change to see, or null.
// taskPaths: the paths of the workspace's task stream, whose integrations
// and revisions db.integtx and db.revtx hold beside the others, or null.
DbPipe *DmOpenIntegSourcesPipe(DbPipe *revisions, DbLockSet &ls, const char *columns, const void *peekKey,
                               DbKeepAlive *keepAlive, ViewMap *taskPaths = nullptr);

// The change numbers of the current argument's revisions, each once,
// highest first (single column REchange).
DbPipe *DmOpenChangesPipe(DbLockSet &ls, DmFileArgs &args, int withIntegrated, int noChangeView, const void *peekKey);
