// The graph have pipe (the files of each repository's have commit through
// the client's view) and the file types graph repositories take.
#include <cstring>
#include <memory>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/graph/dmcommitish.h"
#include "dm/graph/dmgraphpipe.h"
#include "dm/graph/graphobjects.h"
#include "dm/graph/graphtreewalk.h"
#include "lbr/gitobjectstore.h"
#include "map/viewmap.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"

namespace {

constexpr int BaseMask = 0xfef2fff0;
constexpr int BinaryBase = 0x10003, LfsBase = 0x10001;
const int GraphTypes[] = {0x0, 0x20000, 0x10003, 0x30003, 0x10001, 0x30001, 0x40000};

}   // namespace

DmGraphHave::DmGraphHave(DmFileArgs &a, Error *e) : args(a) {
    array = std::make_unique<DbArray>(GraphHaveLayout());
    layout = array.get();
    keyOrder.SetOrder(*array, "HAcfile");
    if (DmCaller *c = args.Caller()) {
        user.Set(c->user.USuser);
        client.Set(c->client.DOname);
    }
    Dm *dm = args.GetDm();
    DbArray *repos = args.ClientRepos();
    if (!dm || !repos) return;
    RepoLimits &limits = args.GetRepoLimits();
    for (int slot = 0; slot < repos->Count() && !e->Test(); slot++) {
        const DmrRepo &repo = *(const DmrRepo *)repos->Get(slot);
        RepoLimit *limit = limits.active ? limits.Find(repo.RPrepo) : nullptr;
        if (limits.active && (!limit || limit->excluded)) continue;
        DmrReference have;
        if (!dm->GetHaveReference(repo.RPrepo, client, have, e)) continue;
        GraphSha id;
        id.Set(have.RFref);
        DmCommitish c(dm, id, e);
        GraphCommit *commit = e->Test() ? nullptr : c.GetCommit(e);
        if (!commit) break;
        c.GetTreeSha(e);
        if (e->Test()) break;
        GraphTreeNode *root = dm->GetTree(*c.FirstInclude(), e);
        if (!root || e->Test()) break;
        const StrBuf prefix = StripGitSuffix(repo.RPrepo);
        ViewMap *map = args.LimitMap();
        std::unique_ptr<ViewMap> whole;
        // Files synced before the view changed are where its kept lines
        // put them, until the repository is synced again.
        std::unique_ptr<ViewMap> kept(dm->GetRepoHaveView(client, &repo.RPrepo, nullptr, e));
        if (e->Test()) break;
        if (kept && map && !(limit && !limit->map)) {
            whole.reset(ViewMap::Join(*kept, LHS, *map, LHS));
            map = whole.get();
        } else if (limit && !limit->map) {
            // The whole repository: its kept view lines, else the view's.
            ViewMap paths;
            StrBuf all(prefix);
            all << "/...";
            paths.Insert(all, all);
            whole.reset(ViewMap::Join(kept ? *kept : *args.ClientMap(), LHS, paths, LHS));
            map = whole.get();
        }
        if (!map) continue;
        HaveWalk(root, prefix, map, *array, slot, commit->Id(), e);
        array->Sort(keyOrder);
    }
}

DmGraphHave::~DmGraphHave() = default;

int DmGraphHave::Fetch(void *row, Error *) {
    if (cursor >= array->Count()) {
        array->SetLowest(row);
        return 0;
    }
    array->CopyRecord(row, array->Get(cursor++));
    rows++;
    return 1;
}

void DmGraphHave::Position(const void *key) { cursor = array->Search(key, keyOrder); }

StrRef DmGraphHave::RepoName(DmFileArgs &args, int slot) {
    DbArray *repos = args.ClientRepos();
    const DmrRepo *r = repos ? (const DmrRepo *)repos->Get(slot) : nullptr;
    return r ? StrRef(r->RPrepo.Text(), r->RPrepo.Length()) : StrRef("//unknown");
}

bool IsGraphFileType(int type, Error *e) {
    for (int t : GraphTypes)
        if (t == type) return true;
    e->Set(MsgGraphVocab::FileTypeUnsupported) << DmvFileType::Fmt(type, true);
    return false;
}

int DmFileArgs::GraphFileType(DmrWorkingG *work, DmpGraphRev *rev, const int *forced, ViewMap *typeMap, Error *e,
                              StrBuf *lfsOid) {
    if (rev) {
        if (forced) {
            rev->REtype = *forced;
        } else if ((rev->REtype & 0x10d0000) != 0x40000) {
            Error dropped;
            std::unique_ptr<Lbr> blob(
                services ? services->OpenGraphBlob(ClientRepos(), ClientRepoMap(), rev->REafile, rev->REbsha, &dropped)
                         : nullptr);
            auto *git = dynamic_cast<LbrGit *>(blob.get());
            if (git && !dropped.Test()) {
                int kind = git->IsLfsPointer(&dropped) ? 2 : git->IsBinary(&dropped) ? 1 : 0;
                if (dropped.Test()) kind = 0;
                if (kind == 2 && lfsOid) lfsOid->Set(git->LfsOid(&dropped));
                if (kind) rev->REtype = (rev->REtype & BaseMask) + (kind == 1 ? BinaryBase : LfsBase);
            }
        }
        if (work) work->WOtype = rev->REtype;
        return 0;
    }
    if (!work) return 0;
    work->WOtype &= BaseMask;
    if (forced) {
        work->WOtype = *forced;
        return 0;
    }
    StrBuf text;
    if (!typeMap || !typeMap->Translate(LHS, work->WOdfile, text)) return 1;
    int mapped = 0;
    DmvFileType::Parse(mapped, text, e);
    if (e->Test()) return 0;
    work->WOtype = mapped;
    IsGraphFileType(mapped, e);
    return 0;
}
