// The repo and repos commands and the repo form's callback.
#include <memory>
#include <vector>

#include "db/journal.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/forms/dmrepomgr.h"
#include "dm/ident/dmprotect.h"
#include "dmc/reports/dmrepos.h"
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
#include "support/protolevels.h"

namespace {

enum : int { CreateIndex = RhLong::Own, DropIndex };

const RhLong repoLongs[] = {
    {"--create-index", CreateIndex, RhLong::Flag},
    {"--drop-index", DropIndex, RhLong::Flag},
};
const int repoCodes[] = {'d', 'i', 'o', 'f', LO_EXISTS};

// The mode's own argument count, reported as the option parser does.
void WrongCount(Rh *rh, const ErrorId &usage, int mask, Error *e) {
    RhArgs argList(rh);
    argList.Parse(repoLongs, repoCodes, "diof", mask, usage, e);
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
    argList.Parse(repoLongs, repoCodes, "diof", Options::ANY, MsgRepoCmd::Usage, e);
    if (e->Test()) return;
    const bool createIndex = argList.Taken(CreateIndex) != nullptr, dropIndex = argList.Taken(DropIndex) != nullptr;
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
    const DmRight access = force && mode != RSM_DELETE ? DmFileArgs::RepoAdmin : mode == RSM_OUTPUT ? PB_LIST : PB_OPEN;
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
    static const int codes[] = {'m', 'e', 'E', 'u', LO_FROM};
    argList.Parse(codes, "m#e:E:u:O:CM:", Options::NONE, MsgRepoCmd::UsageList, e);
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

    DmReposQuery rq;
    rq.pattern = q ? &filter : nullptr;
    rq.fold = fold;
    rq.exact = exact.IsEmpty() ? nullptr : &exact;
    rq.owner = owner.IsEmpty() ? nullptr : &owner;
    rq.forked = origin.IsEmpty() ? nullptr : &origin;
    rq.mirror = mirror;
    rq.clientView = clientView.get();
    rq.user = &user;
    rq.max = max;
    DmReposList list(rh->dm, rh->services, rh->caller, rq, e);
    if (e->Test()) return;
    const bool tagged = rh->TaggedRows();
    while (const DmrRepo *row = list.Next()) {
        const DmrRepo &r = *row;
        if (rh->IsTerminated()) return;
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
            line.Set(MsgRepoCmd::Line) << shown << r.RPowner << StripGitSuffix(r.RPforked) << DmvFmtDate(r.RPcreated)
                                       << desc;
            rh->ReportError(&line);
        }
    }
    rh->Release(e);
}
