// The repo and repos commands and the repo form's callback.
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/forms/dmrepomgr.h"
#include "dm/graph/graphpermcheck.h"
#include "dm/ident/dmprotect.h"
#include "lbr/gitobjectstore.h"
#include "map/msgmap.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "server/forms/msgrepocmd.h"
#include "server/forms/rhspec.h"
#include "server/forms/userdepotmsg.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/graph/usergraph.h"
#include "support/options.h"

namespace {

const int repoLongOpts[] = {'d', 'i', 'o', 'f', LO_EXISTS, 0};

// The mode's own argument count, reported as the option parser does.
void WrongCount(Rh *rh, const ErrorId &usage, int mask, Error *e) {
    RhArgs argList(rh);
    argList.Parse("diof", repoLongOpts, mask, usage, e);
}

// "*" matches any text; fold: the name is lower-cased against a folded
// pattern.
bool Matches(const char *p, const char *t, bool fold) {
    if (*p == '*') {
        for (const char *s = t;; s++) {
            if (Matches(p + 1, s, fold)) return true;
            if (!*s) return false;
        }
    }
    if (!*p) return !*t;
    char c = *t;
    if (fold && c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return c && *p == c && Matches(p + 1, t + 1, fold);
}

// After a deletion: the repository's stored objects go too, each file
// named in the journal first so that replicas remove their copies. The
// client has its answer already; failures go to the error log.
void PurgeObjects(Rh *rh, const StrPtr &repo, const StrPtr &depot) {
    Error e;
    StrBuf pack, mapped;
    DmServices::RepoNamePackDir(repo, pack, &e);
    if (e.Test() || !rh->services->MapArchive(pack, mapped, &e)) return rh->LogError(&e);
    GitObjectStore store(mapped);
    if (DbJournal *j = rh->dm->Journal()) {
        StrArray files;
        store.ListFiles(files, &e);
        for (int i = 0; i < files.Count() && !e.Test(); i++) {
            DbJournalArchiveNote n;
            n.kind = JNL_PK;
            n.name.Set(depot);
            n.rev.Set(repo);
            n.type = 2;
            n.source.Set("repo -d");
            n.file.Set(*files.Get(i));
            j->WriteArchiveNote(n, &e);
        }
        if (!e.Test()) rh->dm->JournalFlush(&e);
    }
    if (!e.Test()) store.RemoveDirs(&e);
    if (e.Test()) rh->LogError(&e);
}

}   // namespace

DmSpecMgr *RhMakeRepoMgr(RhSpecMakeArgs &a, Error *e) {
    return new RepoMgr(a.rh->dm, a.rh->caller, a.rh->services, a.msg, a.force != 0, a.mode == RSM_OUTPUT, e);
}

void userRepo(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    const bool createIndex = argList.TakeFlag("--create-index"), dropIndex = argList.TakeFlag("--drop-index");
    argList.Parse("diof", repoLongOpts, Options::ANY, MsgRepoCmd::Usage, e);
    if (e->Test()) return;
    if (createIndex || dropIndex) return RhRepoIndex(rh, argList, createIndex, dropIndex, e);
    const bool force = argList.opts['f'] != nullptr;
    int mode = RSM_EDIT;
    if (argList.opts['i']) {
        mode = RSM_INPUT;
        if (argList.opts['o'] || argList.opts['d']) return e->Set(MsgRepoCmd::UsageInput), void();
        if (argList.argc) return WrongCount(rh, MsgRepoCmd::UsageInput, Options::NONE, e);
    } else if (argList.opts['o']) {
        mode = RSM_OUTPUT;
        if (argList.opts['d']) return e->Set(MsgRepoCmd::UsageOutput), void();
        if (argList.argc != 1) return WrongCount(rh, MsgRepoCmd::UsageOutput, Options::ONE, e);
    } else if (argList.opts['d']) {
        mode = RSM_DELETE;
        if (argList.argc != 1) return WrongCount(rh, MsgRepoCmd::UsageDelete, Options::ONE, e);
    } else if (argList.argc != 1) {
        return WrongCount(rh, MsgRepoCmd::Usage, Options::ONE, e);
    }
    if (RhSpecGate(rh, mode == RSM_OUTPUT ? SVCF_META_READ : SVCF_META_RW, e)) return;

    StrBuf name, repo, depot;
    if (argList.argc) name.Set(argList.argv[0]);
    if (mode == RSM_DELETE && rh->CheckRepoName(&name, &repo, nullptr, &depot, &MsgRepoCmd::UsageDelete, e)) return;
    if (mode == RSM_OUTPUT && argList.opts[LO_EXISTS]) {
        StrBuf canonical;
        DmvSetRepoName(canonical, name, e);
        DmrRepo row;
        if (e->Test() || !rh->dm->GetRepo(canonical, row, 1, e)) return;
    }
    const int access = force && mode != RSM_DELETE ? 640 : mode == RSM_OUTPUT ? 1 : 8;
    RhSpec spec(rh, RSK_REPO);
    spec.Edit(mode == RSM_INPUT ? nullptr : &name, mode, force, access,
              force ? "dm-UpdateRepoSpecF" : "dm-UpdateRepoSpec", nullptr, nullptr, nullptr, nullptr, 0, e);
    if (mode != RSM_DELETE || e->Test()) return;
    // A refused deletion leaves the row: only a repository that is gone
    // loses its objects.
    DmrRepo row;
    Error ge;
    if (!rh->dm->GetRepo(repo, row, 0, &ge) && !ge.Test()) PurgeObjects(rh, repo, depot);
}

void dmUpdateRepoSpec(Rh *rh, Error *e) {
    RhSpec spec(rh, RSK_REPO);
    spec.UpdateCallback(e);
}

void userRepos(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const int longOpts[] = {'m', 'e', 'E', 'u', LO_FROM, 0};
    argList.Parse("m#e:E:u:O:CM:", longOpts, Options::NONE, MsgRepoCmd::UsageList, e);
    if (e->Test()) return;
    if (argList.opts['e'] && argList.opts['E']) {
        e->Set(MsgUserDepot::EitherCase);
        return;
    }
    const bool fold = argList.opts['E'] != nullptr;
    const StrPtr *q = argList.opts['e'] ? argList.opts['e'] : argList.opts['E'];
    StrBuf filter, exact;
    if (q) {
        if (strstr(q->Text(), "**")) {
            e->Set(MsgMap::Juxtaposed) << *q;
            return;
        }
        for (int i = 0; i < q->Length(); i++) {
            const char c = q->Text()[i];
            if (!strncmp(q->Text() + i, "...", 3)) {
                filter.Extend('*');
                i += 2;
            } else {
                filter.Extend(fold && c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c);
            }
        }
        if (!filter.EndsWith("*") && !filter.EndsWith(".git")) filter.Extend('*');
        // One repo named in full is looked up, not scanned for.
        if (!fold && IsDepotSyntax(filter) && !strchr(filter.Text(), '*')) {
            DmvSetRepoName(exact, filter, e);
            if (e->Test()) return;
        }
    }
    const int max = argList.opts['m'] ? (int)argList.opts['m']->Atoi64() : 0;
    StrBuf user, owner, origin;
    if (const StrPtr *u = argList.opts['u']) {
        user.Set(*u);
        DmvValidateName(user, VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK, e);
    }
    if (const StrPtr *o = argList.opts['O']) {
        owner.Set(*o);
        DmvValidateName(owner, VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC, e);
    }
    if (const StrPtr *f = argList.opts[LO_FROM]) DmvSetRepoName(origin, *f, e);
    if (e->Test()) return;
    const StrPtr *mirror = argList.opts['M'];

    if (RhSpecGate(rh, SVCF_META_READ, e)) return;
    if (user.IsEmpty()) user.Set(rh->caller->user.USuser);
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    std::unique_ptr<ViewMap> clientView;
    if (argList.opts['C']) {
        clientView.reset(rh->dm->GetView(rh->caller->client.DOname, e));
        if (e->Test()) return;
    }

    // db.repo is read in batches, the lock released in between, so that
    // the permission checks take their own locks and the scan stops at
    // the maximum.
    constexpr int batch = 256;
    StrBuf after;
    bool more = true, full = false;
    const bool tagged = rh->taggedOutput && rh->apiLevel > 57;
    int kept = 0;
    while (more && !full) {
        DbArray rows(*GetSchemas().repo);
        if (!exact.IsEmpty()) {
            DmrRepo r;
            if (rh->dm->GetRepo(exact, r, 0, e)) rows.Put(&r, e);
            more = false;
        } else {
            DbLockSet ls(rh->dm->Env());
            DbTable *t = ls.GetDb(TBL_REPO, DbLockSet::READ);
            if (!ls.Lock(e)) return;
            DbCursor cur(t);
            DmrRepo r;
            if (!after.IsEmpty()) {
                r.RPrepo.Set(after);
                cur.Position(&r);
            }
            while (rows.Count() < batch && cur.Next(&r, e)) {
                if (after.IsEmpty() || r.RPrepo != after) rows.Put(&r, e);
                r = DmrRepo();
            }
            more = rows.Count() == batch;
            if (rows.Count()) after.Set(((const DmrRepo *)rows.Get(rows.Count() - 1))->RPrepo);
        }
        if (e->Test()) return;
        DbArray mapped(*GetSchemas().repo);
        DbArray *candidates = &rows;
        if (clientView) {
            rh->dm->MatchRepos(rows, mapped, *clientView, e);
            if (e->Test()) return;
            candidates = &mapped;
        }

        for (int i = 0; i < candidates->Count(); i++) {
            if (rh->IsTerminated()) return;
            const DmrRepo &r = *(const DmrRepo *)candidates->Get(i);
            if (q && exact.IsEmpty() && !Matches(filter.Text(), r.RPrepo.Text(), fold)) continue;
            if (!owner.IsEmpty() && StrPtr::SCompare(r.RPowner, owner)) continue;
            if (!origin.IsEmpty() && StrPtr::SCompare(r.RPforked, origin)) continue;
            if (mirror && (r.RPmirror.IsEmpty() || !strstr(r.RPmirror.Text(), mirror->Text()))) continue;
            // Another user's read right counts only for a caller
            // privileged on the repository.
            Error check;
            GraphPermCheck perm(rh->dm, rh->services, rh->caller, r.RPrepo, user, &check);
            if (check.Test() || !perm.CanRead(&check)) {
                if (check.IsFatal()) return *e = check, void();
                continue;
            }
            const StrBuf shown = StripGitSuffix(r.RPrepo);
            if (tagged) {
                StrBuf options;
                FmtRepoOptions(options, r.RPoptions);
                rh->SetVar("Repo", r.RPrepo);
                rh->SetVar("RepoName", shown);
                rh->SetVar("Owner", r.RPowner);
                rh->SetVar("Created", r.RPcreated);
                rh->SetVar("Pushed", r.RPpushed);
                if (!r.RPforked.IsEmpty()) rh->SetVar("ForkedFrom", r.RPforked);
                rh->SetVar("DefaultBranch", r.RPbranch);
                rh->SetVar("MirroredFrom", r.RPmirror);
                rh->SetVar("Options", options);
                rh->SetVar("Description", r.RPdesc);
                rh->Invoke("client-FstatInfo");
            } else {
                StrBuf desc(DmvShortenDesc(r.RPdesc, 128));
                Error line;
                line.Set(MsgRepoCmd::Line)
                    << shown << r.RPowner << StripGitSuffix(r.RPforked) << DmvFmtDate(r.RPcreated) << desc;
                rh->ReportError(&line);
            }
            if (max && ++kept >= max) {
                full = true;
                break;
            }
        }
    }
    rh->Release(e);
}
