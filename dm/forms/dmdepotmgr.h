// DepotMgr: the form manager of depots, and DepotSpecData, one depot form.
//
// A depot is a db.depot row and a db.domain row of type 'd' written
// together; a spec depot also keeps its SpecMap lines as view rows under
// its name. The type decides what DPextra holds: a remote depot's address,
// a spec depot's suffix, a stream depot's depth.
//
// Map is the depot's archive location, "<dir>/...". It is taken under the
// server's depot root, so it must be a relative path without ".."
// components: no depot's archive may lie outside the root.
//
// The server keeps one spec, one tangent and one unload depot at most;
// the manager copies the rows of the existing ones when it is made.
#pragma once

#include <memory>

#include "db/dbarray.h"
#include "dm/forms/dmspec.h"
#include "schema/dmrrows.h"
#include "schema/vocabserver.h"
#include "support/spec.h"
#include "support/strbuf.h"

class Dm;
class DmCaller;
class DbTable;
class DmServices;

enum DmDepotType {
    DDT_LOCAL = 0,
    DDT_REMOTE = 1,
    DDT_SPEC = 2,
    DDT_STREAM = 3,
    DDT_ARCHIVE = 4,
    DDT_UNLOAD = 5,
    DDT_TANGENT = 6,
    DDT_GRAPH = 7,
};

class DepotSpecData : public SpecData {
public:
    // state: 0 existing, 1 new, 2 existing with a requested type, 3 new
    // with a requested type (Load adds 1 for a new depot).
    DepotSpecData(int type, int state);
    ~DepotSpecData() override;

    bool GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) override;
    void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) override;

    DmrDepot depot;
    DmrDomain domain;
    DbArray specMap;   // db.view rows: left path, no right path
    int state;

    // "//D/1/2/.../N" of depot D at depth N ("//D" at 0).
    static void FormatStreamDepth(const StrPtr &depot, int depth, StrBuf &out);

private:
    void SetName(const StrPtr &text, Error *e);
    void ParseStreamDepth(const StrPtr &text, Error *e);
    StrBuf line, depthText;
};

struct DepotMgrInputs {
    DmServices *services = nullptr;
    bool force = false;
    const StrPtr *typeName = nullptr;   // the requested type (none: null)
    SvcMask serverServices;
    StrBuf depotRoot;   // "server.depot.root" (empty: the server root)
};

class DepotMgr : public DmSpecMgr {
public:
    DepotMgr(Dm *dm, DmCaller *caller, DmSpecMsg *msg, const DepotMgrInputs &in, Error *e);
    ~DepotMgr() override;

    SpecData *MakeSpecData(bool force, bool forceOutput, Error *e) override;
    void Load(const StrPtr *formName, SpecData *data, Error *e) override;
    void Validate(SpecData *data, Error *e) override;
    int Save(SpecData *data, Error *e) override;
    int CheckName(const StrPtr *formName, Error *e) override;
    int Delete(const StrPtr *formName, bool force, Error *e) override;

    // Content checks. ArchiveDirEmpty: a map "<dir>/..." whose directory
    // holds no file (any other map counts as not empty).
    bool ArchiveDirEmpty(const DmrDepot &row) const;
    // A relative path is taken under the depot root; an entry that is not
    // a directory counts as a file.
    bool DirHasFiles(const StrPtr &path) const;
    bool HasRevisions(const StrPtr &name, Error *e);
    bool HasStreams(const StrPtr &name, Error *e);
    // False (with the repositories message) when a repository lies under
    // the depot.
    bool CheckNoRepos(const StrPtr &name, Error *e);

    // The Map check: one trailing "/..." or "\..." and no other wildcard;
    // a relative path with no ".." component.
    static bool MapWildcardOk(const StrPtr &map);
    static bool MapInsideRoot(const StrPtr &map);

private:
    const StrPtr &User() const;
    void DropGraphPerm(const StrPtr &name, DbTable *t, Error *e);

    DepotMgrInputs in;
    int requestedType = 0;
    bool typeRequested = false;
    std::unique_ptr<DmrDepot> specDepot, tangentDepot;
    StrBuf unloadDepot;
};
