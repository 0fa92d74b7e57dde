// The graph have list: what a client has of each repository the current
// argument selects, its have reference (the commit it is synced to) and
// its head reference (the branch it is on), as db.ref rows.
#pragma once

#include <memory>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbArray;
class DmFileArgs;
class StrDict;

struct MsgGraphHaveList {
    // clang-format off
    static constexpr ErrorId HeadLine = {ErrorOf(MsgGroup::GraphData, 350, E_INFO, EV_NONE, 2), "%depot% %branchName%"};
    static constexpr ErrorId Detached = {ErrorOf(MsgGroup::GraphData, 351, E_INFO, EV_NONE, 1), "%repoName% DETACHED HEAD"};
    // clang-format on
};

class DmHaveGraphData {
public:
    // The bundle's current argument must be set.
    DmHaveGraphData(DmFileArgs &args, Error *e);
    ~DmHaveGraphData();

    const DmrReference *Next();
    // The head row of a repository (names compared without ".git").
    const DmrReference *FindHead(const StrPtr &repo) const;
    const DmrReference *FindHeadOn(const StrPtr &repo, const StrPtr &branch) const;
    static void Report(const DmrReference &row, Error *e);
    // sameRepo: the row's repository had the record's fields already.
    static void Tag(StrDict &out, const DmrReference &row, int sameRepo);
    void CheckEmpty(const StrPtr &arg, Error *e);

private:
    std::unique_ptr<DbArray> rows;
    int cursor = 0;
};
