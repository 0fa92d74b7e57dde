// The data side of reconcile in a workspace of graph repositories: the
// files the workspace has from its commit and has not opened, each with
// the opened row the command writes when the client finds the file
// changed or gone; and of resolve and resolved: the workspace's resolve
// rows (db.resolveg) with what the three-way merge needs.
#pragma once

#include <vector>

#include "dm/graph/graphtreewalk.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/handlers.h"
#include "support/msggroups.h"
#include "support/strbuf.h"

class DmFileArgs;
class EntityLocks;

struct MsgReconcileGraph {
    // clang-format off
    static constexpr ErrorId UpToDate = {ErrorOf(MsgGroup::GraphData, 427, E_WARN, EV_EMPTY, 1), "[%argc% - file(s)|File(s)] up-to-date."};
    static constexpr ErrorId MissingWorking = {ErrorOf(MsgGroup::GraphData, 428, E_FATAL, EV_FAULT, 1), "%depotFile% is missing from the working table!"};
    static constexpr ErrorId NoSuchKey = {ErrorOf(MsgGroup::GraphData, 429, E_FAILED, EV_UNKNOWN, 1), "No such key '%key%'."};
    static constexpr ErrorId Merging = {ErrorOf(MsgGroup::GraphData, 430, E_INFO, EV_NONE, 3), "%localPath% - merging %fromFile%%fromRev%"};
    static constexpr ErrorId NoResolves = {ErrorOf(MsgGroup::GraphData, 431, E_WARN, EV_EMPTY, 1), "[%argc% - no|No] file(s) to resolve."};
    static constexpr ErrorId ResolvedLine = {ErrorOf(MsgGroup::GraphData, 432, E_INFO, EV_NONE, 4), "%clientFile% %how% %depotFile% %shaBuf%"};
    static constexpr ErrorId NoneResolved = {ErrorOf(MsgGroup::GraphData, 433, E_WARN, EV_EMPTY, 1), "[%argc% - no|No] file(s) resolved."};
    // clang-format on
};

struct DmpReconcileGraph {
    DmpGraphHave have;
    DmrWorkingG work;   // the row to write (action set by the command)
    DmpGraphRev rev;
};

class DmReconcileGraphData {
public:
    DmReconcileGraphData(DmFileArgs &args, Error *e);

    const DmpReconcileGraph *Next() { return cursor < rows.size() ? &rows[cursor++] : nullptr; }
    void ReportNoRows(const StrPtr &arg, Error *e);

private:
    DmFileArgs &args;
    std::vector<DmpReconcileGraph> rows;
    size_t cursor = 0;
};

struct DmpResolveGraph {
    DmrResolveG resolve;
    DmpGraphRev theirs;   // lowest but "REbsha" (the blob to merge in)
    DmpGraphRev base;     // lowest but "REbsha" (the base blob)
    DmrWorkingG work;     // the opened row of the to-file
    int index = 0;
};

class DmResolveGraphData : public LastChance {
public:
    // The pending resolves (state bit 1) of the argument; a resolve whose
    // file is not opened stops the listing.
    DmResolveGraphData(DmFileArgs &args, Error *e);
    ~DmResolveGraphData() override;

    const DmpResolveGraph *Next();
    const DmpResolveGraph *RowAt(int index, Error *e) const;
    static void ReportMerging(const DmpResolveGraph &row, const StrPtr &local, Error *e);
    void ReportNoRows(const StrPtr &arg, Error *e);

private:
    DmFileArgs &args;
    std::vector<DmpResolveGraph> rows;
    size_t cursor = 0;
    int calls = 0;
};

class DmResolvedGraphData {
public:
    // locks: the server locks; with them the listing runs under the
    // client's "clientEntity" lock.
    DmResolvedGraphData(DmFileArgs &args, EntityLocks *locks, Error *e);

    const DmrResolveG *Next() { return cursor < rows.size() ? &rows[cursor++] : nullptr; }
    static void Report(const DmrResolveG &row, const StrPtr &clientPath, int howLevel, Error *e);
    void ReportNoRows(const StrPtr &arg, Error *e);

private:
    DmFileArgs &args;
    std::vector<DmrResolveG> rows;
    size_t cursor = 0;
};
