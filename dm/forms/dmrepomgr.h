// The repo form: one db.repo row of a graph depot and the owner's entry in
// db.graphperm (admin on every reference) that follows the Owner field.
#pragma once

#include <memory>

#include "dm/forms/dmspec.h"
#include "schema/dmrrows.h"

class DbTable;
class DmFileArgs;
class DmServices;

class RepoSpecData : public SpecData {
public:
    RepoSpecData();

    bool GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) override;
    void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) override;

    DmrRepo repo;
};

class RepoMgr : public DmSpecMgr {
public:
    // output: the flow only writes the form out, so a new repo's form needs
    // no right to create it.
    RepoMgr(Dm *dm, DmCaller *caller, DmServices *services, DmSpecMsg *msg, bool force, bool output, Error *e);
    ~RepoMgr() override;

    SpecData *MakeSpecData(bool force, bool forceOutput, Error *e) override;
    void Load(const StrPtr *formName, SpecData *data, Error *e) override;
    void Validate(SpecData *data, Error *e) override;
    int Save(SpecData *data, Error *e) override;
    int Delete(const StrPtr *formName, bool force, Error *e) override;

    // Admin on the repo for the caller, acting for itself; else "You don't
    // have permission for this operation.".
    void CheckAdmin(const StrPtr &repo, Error *e);

private:
    // The caller's graph permission on the repo (the caller as owner too).
    bool Can(const StrPtr &repo, int wanted, Error *e);
    // Replaces the owner's entry of the repo in db.graphperm (none when
    // owner is empty); perm is write-locked by the caller.
    void PutOwnerEntry(DbTable *perm, const StrPtr &repo, const StrPtr &owner, Error *e);

    DmServices *services;
    bool forced, output;
    std::unique_ptr<DmFileArgs> args;
};
