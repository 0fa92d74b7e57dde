#include "dm/graph/graphimport.h"

#include <cstring>
#include <memory>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/graph/dmrefs.h"
#include "dm/graph/graphpackobject.h"
#include "dm/graph/msggraphdata.h"
#include "dm/ident/msgdmident.h"
#include "lbr/gitobjectstore.h"
#include "lbr/gitpack.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "support/datetime.h"
#include "support/tunables.h"
#include "sys/filesys.h"
#include "sys/zlstream.h"

GraphImport::GraphImport(Dm *d, DmFileArgs *a, const StrPtr &depotName, const StrPtr &repoName, const StrPtr &ownerName,
                         Error *e)
    : dm(d), args(a), depot(depotName), repo(repoName), owner(ownerName) {
    repoExists = dm->GetRepo(repo, repoRow, 0, e) != 0;
    if (e->Test()) return;
    DmrDepot row;
    if (dm->GetDepot(depot, row, 0, e)) {
        if (row.DPtype != 7) {
            e->Set(MsgGraphData::NotGraphDepot) << depot;
            return;
        }
        depotIsGraph = true;
    }
    if (e->Test()) return;
    if (!repoExists) return;
    DmReferenceList refs(dm, &repo, nullptr, e);
    if (!e->Test() && refs.Next()) empty = false;
}

bool GraphImport::CreateRepo(const StrPtr *forkSource, Error *e) {
    if (repoExists && !forkSource) return true;
    if (!repoExists && Tunables::Get(TN_DM_REPO_NOAUTOCREATE)) {
        e->Set(MsgGraphData::NoAutoCreateRepo) << repo;
        return false;
    }
    if (!repoExists) {
        repoRow = DmrRepo();
        repoRow.RPrepo.Set(repo);
        repoRow.RPowner.Set(owner);
        repoRow.RPcreated = (int32_t)DateTime::Now();
        repoRow.RPoptions = 1;
        repoRow.RPdesc.Set("Automatically created by the initial push.\n");
    }
    if (forkSource) repoRow.RPforked.Set(*forkSource);
    dm->PutRepo(repoRow, e);
    if (e->Test()) return false;
    repoExists = true;
    return true;
}

GraphImport::~GraphImport() {
    HashMap::Iterator it(map);
    const unsigned char *key;
    void *value;
    while (it.Next(key, value)) delete (DmrObject *)value;
}

bool GraphImport::AddObject(DmrObject *row, Error *e) {
    std::unique_ptr<DmrObject> owned(row);
    if (map.Get(row->OBsha)) return true;
    if (map.Count() >= mapLimit || !map.Insert(row->OBsha, row)) {
        e->Set(MsgGraphData::ImportMapFull) << StrNum(map.Count());
        return false;
    }
    owned.release();
    if (map.Count() % 10 == 0 && args && args->Caller()) args->Caller()->CheckLimit(1, map.Count(), e);
    return !e->Test();
}

bool GraphImport::ImportLoose(const GraphSha &id, const StrPtr &path, Error *e) {
    std::unique_ptr<FileSys> fs(FileSys::Create(FST_BINARY));
    fs->Set(path);
    fs->Open(FOM_READ, e);
    if (e->Test()) return false;
    ZLInflater inflater(fs.get());
    auto row = std::make_unique<DmrObject>();
    {
        // No id given: the reader's digest of the content is the id.
        GraphPackObject object(new GitObjectReader(new GitInflaterStream(&inflater, 0, e), 0, nullptr, 0, e));
        if (e->Test()) return false;
        const int kind = object.IsCommit() ? 0 : object.IsTree() ? 1 : object.IsTag() ? 2 : 3;
        // The digest's type word of a blob comes with a kind past 3.
        object.ReadBody(*row, kind == 3 ? 4 : kind, e);
        if (e->Test()) return false;
        if (kind == 3) {
            row->OBtype = 3;
            row->OBdata.Clear();
        }
    }
    Error closing;
    fs->Close(&closing);
    GraphSha got;
    got.Set(row->OBsha);
    if (!(got == id)) {
        StrBuf want, have;
        id.Fmt(want);
        got.Fmt(have);
        e->Set(MsgGraphData::LooseIdMismatch) << path << want << have;
        return false;
    }
    return AddObject(row.release(), e);
}

void GraphImport::StoreObjects(Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_OBJECT, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    HashMap::Iterator it(map);
    const unsigned char *key;
    void *value;
    while (!e->Test() && it.Next(key, value)) {
        const DmrObject &row = *(const DmrObject *)value;
        // Blob contents live in the archive files.
        if (row.OBtype == 3) continue;
        DmrObject stored;
        memcpy(stored.OBsha, row.OBsha, sizeof stored.OBsha);
        if (t->Get(&stored, e) || e->Test()) continue;
        t->Put(&row, e);
        if (e->Test()) return;
        if (row.OBtype == 0) ++commitsAdded;
        ++objectsAdded;
    }
}

bool GraphImport::SetPushed(const StrPtr *source, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_REPO, DbLockSet::WRITE);
    if (!ls.Lock(e)) return false;
    auto read = [&](const StrPtr &name, DmrRepo &row) {
        row.RPrepo.Set(name);
        if (t->Get(&row, e)) return true;
        if (!e->Test()) e->Set(MsgDmIdent::NoSuchRepo) << StripGitSuffix(name);
        return false;
    };
    DmrRepo row;
    if (!read(repo, row)) return false;
    if (source) {
        DmrRepo from;
        if (!read(*source, from)) return false;
        row.RPpushed = from.RPpushed;
    } else {
        row.RPpushed = (int32_t)DateTime::Now();
    }
    t->Put(&row, e);
    if (e->Test()) return false;
    repoRow = row;
    return true;
}
