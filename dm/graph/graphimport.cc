#include "dm/graph/graphimport.h"

#include "dm/dm.h"
#include "dm/graph/dmrefs.h"
#include "dm/graph/msggraphdata.h"
#include "schema/schemas.h"
#include "support/datetime.h"
#include "support/tunables.h"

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
