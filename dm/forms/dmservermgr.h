// ServerMgr: the form manager of server specifications, and
// ServerSpecData, one server form.
//
// A server form is a db.server row and four lists of db.svrview lines (the
// client, revision and archive data filters and the allowed addresses).
// Asked for an edge or commit server ("-c"), the form also carries a
// DistributedConfig block: the configuration variables such a server
// needs, scoped to its server id, with the values already set and
// recommended defaults for the rest. Lines sent back are checked as the
// configure command checks them and applied by Save.
//
// Saving a form that gives this server the distributed-master service for
// the first time converts its database for commit-server operation; a
// form for another server id never does.
#pragma once

#include <cstdint>
#include <memory>

#include "db/dbarray.h"
#include "dm/forms/dmspec.h"
#include "schema/dmrrows.h"
#include "schema/vocabserver.h"
#include "support/protolevels.h"
#include "support/spec.h"
#include "support/strarray.h"
#include "support/strbuf.h"

class DmServices;

class ServerSpecData : public SpecData {
public:
    ServerSpecData();
    ~ServerSpecData() override;

    bool GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) override;
    void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) override;

    DmrServer server;
    // By list kind: 0 ClientDataFilter, 1 RevisionDataFilter,
    // 2 ArchiveDataFilter, 3 AllowedAddresses.
    std::unique_ptr<DbArray> lists[4];
    StrBuf distributedConfig;

private:
    void AddLine(int kind, const StrPtr &text, Error *e);
    StrBuf line;
};

struct ServerMgrInputs {
    DmServices *services = nullptr;
    const StrPtr *requested = nullptr;   // "-c" services text, or null
    bool populate = false;
    int protocolLevel = LevelNone;   // for "minClient" values
    StrBuf thisServerId;             // this server's id (empty: none)
};

class ServerMgr : public DmSpecMgr {
public:
    // Lines of DistributedConfig read at most.
    static constexpr int kMaxConfigLines = 20;

    ServerMgr(Dm *dm, DmCaller *caller, DmSpecMsg *msg, const ServerMgrInputs &in, Error *e);
    ~ServerMgr() override;

    SpecData *MakeSpecData(bool force, bool forceOutput, Error *e) override;
    void Load(const StrPtr *formName, SpecData *data, Error *e) override;
    void Validate(SpecData *data, Error *e) override;
    int Save(SpecData *data, Error *e) override;
    int Delete(const StrPtr *formName, bool force, Error *e) override;

    bool EdgeRequested() const { return edge; }
    bool CommitRequested() const { return commit; }
    const StrArray &Pending() const { return pending; }

    // Whether the type admits the services (types other than the six
    // known ones are not checked).
    static bool TypeFitsServices(int type, SvcMask services);

private:
    void GenerateConfig(const StrPtr &id, Error *e);
    void ParseConfig(const StrPtr &id, const StrPtr &text, Error *e);
    void ApplyPending(const StrPtr &id, Error *e);
    const StrPtr &User() const;

    DmServices *services;
    bool edge = false, commit = false, populate = false;
    int protocolLevel = LevelNone;
    StrBuf thisServerId;
    bool alreadyDistributed = false;
    StrBuf generated;
    StrArray pending;
};
