// The data side of diff and diff2 on graph files: the rows each command
// compares, selected and paired in memory, then handed out one by one.
// Both are owned by the command.
#pragma once

#include <memory>
#include <vector>

#include "dm/graph/graphtreewalk.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DmFileArgs;
class ViewMap;

// One diff2 pair: the left file, its name on the right side, the right
// file and the status.
struct DmpDiff2Graph {
    enum { Identical = 0, LeftOnly = 1, RightOnly = 2, Content = 8 };
    DmpGraphRev left;
    StrBuf D2file;
    DmpGraphRev right;
    int status = Identical;
};

struct MsgDmDiffGraph {
    // clang-format off
    static constexpr ErrorId Header = {ErrorOf(MsgGroup::GraphData, 560, E_INFO, EV_NONE, 2), "==== %depotFile% - %localPath% ===="};
    // clang-format on
};

// One diff row: the have row, the opened row and the graph file, and
// which of them there are (bits 1 have, 2 opened, 4 file).
struct DmpDiffGraph {
    enum { HasHave = 1, HasOpened = 2, HasFile = 4 };
    DmpGraphHave have;
    DmrWorkingG work;
    DmpGraphRev file;
    int which = 0;
    // The workspace path, from the have or the opened row.
    const StrBuf &ClientFile() const { return (which & HasHave) ? have.HAcfile : work.WOcfile; }
    // The type compared: the opened type, else the file's.
    int Type() const { return (which & HasOpened) ? work.WOtype : file.REtype; }
};

class DmDiffGraphData {
public:
    // Opened: the workspace's opened files that a repository holds, less
    // those opened for delete; Synced: its synced files not opened.
    enum { Opened = 0, Synced = 1 };
    DmDiffGraphData(DmFileArgs &args, int mode, Error *e);
    ~DmDiffGraphData();
    const DmpDiffGraph *Next();
    void Header(const DmpDiffGraph &row, const StrPtr &localPath, Error *e) const;
    // arg null: the whole workspace.
    void CheckEmpty(const StrPtr *arg, Error *e) const;

private:
    std::vector<DmpDiffGraph> rows;
    size_t cursor = 0;
};

class DmDiff2GraphData {
public:
    // skipIdentical: identical pairs are counted, not kept. noneFlag: the
    // "<none>" spelling (else "< none >"); emptyMessage: "differing
    // files" (else "file(s) to diff").
    DmDiff2GraphData(DmFileArgs &left, DmFileArgs &right, bool skipIdentical, bool noneFlag, bool emptyMessage,
                     Error *e);
    ~DmDiff2GraphData();
    const DmpDiff2Graph *Next();
    // typeLevel: file types in their full form.
    void Header(const DmpDiff2Graph &row, bool typeLevel, Error *e) const;
    // Both-sided rows only.
    void UnifiedHeader(const DmpDiff2Graph &row, bool unified, Error *e) const;
    void CheckEmpty(const StrPtr &leftArg, const StrPtr &rightArg, Error *e) const;
    int IdenticalCount() const { return identical; }

private:
    std::vector<DmpDiff2Graph> rows;
    size_t cursor = 0;
    int identical = 0;
    bool skipIdentical, noneFlag, emptyMessage;
};

// "#" and the first seven hex digits of a blob id.
StrBuf GraphBlobRev(const unsigned char *id);
