// The remote form: one db.remote row and its db.rmtview lines, the depot
// map (sequences from 0) and the archive limits (from 100000).
#pragma once

#include <memory>

#include "dm/forms/dmspec.h"
#include "schema/dmrrows.h"

class DbArray;

class RemoteSpecData : public SpecData {
public:
    // force: Update and Access are taken from the form (otherwise the save
    // records its own time and no access).
    explicit RemoteSpecData(bool force);
    ~RemoteSpecData() override;

    bool GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) override;
    void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) override;

    DmrRemote remote;
    std::unique_ptr<DbArray> depotMap, limits;   // db.rmtview layout
    bool force;
};

class RemoteMgr : public DmSpecMgr {
public:
    RemoteMgr(Dm *dm, DmCaller *caller, DmSpecMsg *msg, Error *e);

    SpecData *MakeSpecData(bool force, bool forceOutput, Error *e) override;
    void Load(const StrPtr *formName, SpecData *data, Error *e) override;
    void Validate(SpecData *data, Error *e) override;
    int Save(SpecData *data, Error *e) override;
    int Delete(const StrPtr *formName, bool force, Error *e) override;

    // A locked remote with an owner other than the caller: true with
    // "Locked remote '...' owned by '...'; use -f to force update.".
    bool CheckLock(const DmrRemote &stored, Error *e);
    // The remote-id rules (blanks become "_").
    static void CheckId(StrBuf &id, Error *e);
};
