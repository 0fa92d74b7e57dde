// The listings of graph repositories behind dirs, files, print and fstat:
// each object loads what the current argument of the bundle selects in
// the commit trees of the client's repositories, then serves it row by
// row.
#pragma once

#include <memory>
#include <vector>

#include "dm/graph/graphtreewalk.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbArray;
class DmFileArgs;
class ViewMap;

struct MsgGraphLists {
    // clang-format off
    static constexpr ErrorId Dir = {ErrorOf(MsgGroup::GraphData, 303, E_INFO, EV_NONE, 1), "%depotDir%"};
    static constexpr ErrorId File = {ErrorOf(MsgGroup::GraphData, 304, E_INFO, EV_NONE, 1), "%depotFile%"};
    // clang-format on
};

class DmDirsGraphData {
public:
    // arg: the argument's path; caseFold: "-i".
    DmDirsGraphData(DmFileArgs &args, const StrPtr &arg, int caseFold, Error *e);
    ~DmDirsGraphData();
    const StrBuf *Next();
    // "%depotDir%".
    static void Report(const StrPtr &dir, Error *e);
    void CheckEmpty(const StrPtr &arg, Error *e);

private:
    std::vector<StrBuf> dirs;
    size_t cursor = 0;
};

class DmFilesGraphData {
public:
    // max 0: no maximum.
    DmFilesGraphData(DmFileArgs &args, int max, int caseFold, Error *e);
    ~DmFilesGraphData();
    const DmpGraphRev *Next();
    static void Report(const DmpGraphRev &row, Error *e);
    void CheckEmpty(const StrPtr &arg, Error *e);

private:
    std::unique_ptr<DbArray> rows;
    int cursor = 0;
};

// One fstat row: the graph file, its client path and mapping line type,
// the have row and the opened row, and which of them exist.
struct DmFstatGraphRow {
    DmpGraphRev file;
    StrBuf cfile;
    int mflag = 0;
    DmpGraphHave have;
    DmrWorkingG work;
    int inRepo = 0, inHave = 0, opened = 0;
};

class DmFstatGraphData {
public:
    DmFstatGraphData(DmFileArgs &args, int max, Error *e);
    ~DmFstatGraphData();
    const DmFstatGraphRow *Next();
    void CheckEmpty(const StrPtr &arg, Error *e);
    // The commit that gave the row's file its blob, from the repository's
    // graph index, and its description; both left alone when not found.
    static void FindChange(DmFileArgs &args, const DmpGraphRev &row, const DmrRepo &repo, StrBuf &commit, StrBuf &desc);

private:
    DmFileArgs &args;
    std::vector<DmFstatGraphRow> rows;
    size_t cursor = 0;
};
