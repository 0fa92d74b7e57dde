/*
 * Runs branch commands over the repositories that the client view maps and the caller may read.
 * The constructor works out that list once; listing, creating, deleting and switching then walk it
 * by index. Creating and deleting take two passes, the first for checks and the second for writes,
 * so a refusal in the last repository leaves the first unchanged. Switching writes no references:
 * it collects the state of the repositories and builds a sync argument for the caller. Failures
 * come back in e, which has to be tested after construction too, and successes of the writing
 * commands go through the report callback.
 */
#include "dmc/graph/dmgraphbranch.h"

#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/graph/dmrefs.h"
#include "dm/graph/dmrefupdate.h"
#include "dm/graph/graphpermcheck.h"
#include "dm/ident/dmprotect.h"
#include "dmc/graph/dmgraphhavelist.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"

namespace {

const StrRef HeadsPrefix("refs/heads/");
const StrRef BranchType("branch");

const DmrRepo &RepoAt(const DbArray &a, int i) { return *(const DmrRepo *)a.Get(i); }

}   // namespace

GraphBranchContext::GraphBranchContext(Dm *d, DmServices *s, DmCaller *c, Error *e)
    : dm(d), services(s), caller(c), repos(*GetSchemas().repo) {
    DmFileArgs args(dm, services, caller, PB_LIST, e);
    DbArray *readable = e->Test() ? nullptr : args.ClientRepos();
    if (!readable || !args.ClientMap()) return;
    // Those of the readable repositories the client view maps.
    dm->MatchRepos(*readable, repos, *args.ClientMap(), e);
    for (int i = 0; i < repos.Count() && !e->Test(); i++) {
        const StrPtr &repo = RepoAt(repos, i).RPrepo;
        GraphPermCheck check(dm, services, caller, repo, caller->user.USuser, e);
        // e is tested again after CanRead so that a failed lookup keeps its own error instead of
        // becoming AccessDenied. The first repository refused ends the loop.
        if (!e->Test() && !check.CanRead(e) && !e->Test()) e->Set(MsgGraphBranch::AccessDenied) << repo;
    }
}

GraphBranchContext::~GraphBranchContext() = default;

void GraphBranchContext::SetRepo(const StrPtr &name, const StrPtr &depot) {
    namedRepo.Set(name);
    namedDepot.Set(depot);
}

// "dev" becomes "refs/heads/dev" and "refs/heads/dev" stays as it is; "refs/tags/v1" gets the
// prefix too and becomes "refs/heads/refs/tags/v1".
StrBuf GraphBranchContext::FullName(const StrPtr &name) {
    StrBuf full;
    if (!name.StartsWith(HeadsPrefix.Text(), HeadsPrefix.Length())) full << HeadsPrefix;
    full << name;
    return full;
}

bool GraphBranchContext::CheckedName(const StrPtr &name, StrBuf &full, Error *e) {
    full = FullName(name);
    // Every branch made here must be one git takes: what git refuses
    // could neither be fetched nor deleted by name again.
    const int type = ValidateReferenceName(full, HeadsPrefix, e);
    return !e->Test() && type == RT_BRANCH;
}

// False means absent or failed, so callers test e before they take it as absent.
bool GraphBranchContext::HasBranch(const StrPtr &repo, const StrPtr &full, DmrReference &row, Error *e) {
    return dm->GetReference(repo, RT_BRANCH, full, row, e) != 0;
}

// max counts the branches read in one repository, shown or not, and starts again in the next; 0 or
// less sets no bound. current is true when the workspace's head in that repository is on the
// branch.
void GraphBranchContext::ListBranches(int max, bool listAll, const BranchSink &show, Error *e) {
    DmFileArgs args(dm, services, caller, PB_LIST, e);
    if (e->Test()) return;
    args.SetArg(nullptr, 14, e);
    if (e->Test()) return;
    DmHaveGraphData have(args, e);
    if (e->Test()) return;
    for (int i = 0; i < repos.Count() && !e->Test(); i++) {
        const StrPtr &repo = RepoAt(repos, i).RPrepo;
        DmReferenceList branches(dm, &repo, &BranchType, e);
        int seen = 0;
        while (DmrReference *r = e->Test() ? nullptr : branches.Next()) {
            const bool current = have.FindHeadOn(repo, r->RFname) != nullptr;
            if (listAll || current) show(*r, current);
            if (max > 0 && ++seen >= max) break;
        }
    }
}

// An update that neither creates nor deletes needs no permission here; with both flags set, create
// is the one checked.
bool GraphBranchContext::CheckRefPermission(const StrPtr &repo, const StrPtr &ref, int flags, Error *e) {
    if (!(flags & (RefUpdate::Create | RefUpdate::Delete))) return true;
    GraphPermCheck check(dm, services, caller, repo, caller->user.USuser, e);
    if (e->Test()) return false;
    const bool create = flags & RefUpdate::Create;
    const bool ok = create ? check.CanCreateRef(ref, e) : check.CanDeleteRef(ref, e);
    // Returning on an error keeps it from being replaced by NoRefPrivilege.
    if (ok || e->Test()) return ok;
    e->Set(MsgGraphBranch::NoRefPrivilege) << caller->user.USuser << (create ? "create-ref" : "delete-ref") << ref;
    return false;
}

// True as soon as one repository has a branch; the rest aren't looked at. False can also follow an
// error, so CreateBranch tests e next.
bool GraphBranchContext::HasBranches(Error *e) {
    for (int i = 0; i < repos.Count() && !e->Test(); i++) {
        const StrPtr &repo = RepoAt(repos, i).RPrepo;
        DmReferenceList branches(dm, &repo, &BranchType, e);
        if (branches.Count()) return true;
    }
    return false;
}

void GraphBranchContext::SetDefaultBranch(const StrPtr &full, const Report &report, Error *e) {
    for (int i = 0; i < repos.Count() && !e->Test(); i++) {
        StrBuf name;
        DmvSetRepoName(name, StripGitSuffix(RepoAt(repos, i).RPrepo), e);
        DmrRepo row;
        // A row that can't be read ends the whole loop, not just this repository's turn; rows
        // already put are not taken back here.
        if (e->Test() || !dm->GetRepo(name, row, 0, e)) return;
        row.RPbranch.Set(full);
        dm->PutRepo(row, e);
        if (e->Test()) return;
        Error done;
        done.Set(MsgGraphBranch::DefaultSet) << full;
        report(done);
    }
}

// In each repository the new branch starts at the reference the workspace has there, and the
// workspace is then put on it. One repository that already has the branch stops the command for
// all.
void GraphBranchContext::CreateBranch(const StrPtr &name, const Report &report, Error *e) {
    StrBuf full;
    if (!CheckedName(name, full, e)) return;
    const StrPtr &client = caller->client.DOname;
    // Every repository is checked before anything is written.
    std::vector<DmrReference> haves((size_t)repos.Count());
    for (int i = 0; i < repos.Count(); i++) {
        const StrPtr &repo = RepoAt(repos, i).RPrepo;
        DmrReference existing;
        // The comma with void() turns the stream expression into something a void function may
        // return.
        if (HasBranch(repo, full, existing, e)) return e->Set(MsgGraphBranch::Exists) << name, void();
        if (e->Test() || !CheckRefPermission(repo, full, RefUpdate::Create, e)) return;
        if (dm->GetHaveReference(repo, client, haves[(size_t)i], e)) continue;
        if (e->Test()) return;
        // A workspace on repositories without any branch yet names the
        // branch their first push makes.
        const bool any = HasBranches(e);
        if (e->Test()) return;
        // any covers all the repositories, not just this one. If one of two lacks a have reference
        // while some branch exists, the result is NotSynced and nothing is written; with no branch
        // anywhere, only the default branch is recorded.
        if (!any) return SetDefaultBranch(full, report, e);
        e->Set(MsgGraphBranch::NotSynced) << client << StripGitSuffix(repo);
        return;
    }
    for (int i = 0; i < repos.Count(); i++) {
        const StrPtr &repo = RepoAt(repos, i).RPrepo;
        RefUpdate en;
        en.name.Set(full);
        en.value.Set(haves[(size_t)i].RFref);
        en.type = RT_BRANCH;
        en.flags = RefUpdate::Create;
        std::vector<RefUpdate *> batch{&en};
        dm->UpdateReferences(repo, caller->user.USuser, batch, e);
        if (e->Test()) return;
        // Comes after the update, so a failed update leaves the workspace's head in this
        // repository alone.
        dm->PutSymbolicReference(repo, client, full, e);
        if (e->Test()) return;
    }
    Error done;
    done.Set(MsgGraphBranch::Created) << full;
    report(done);
}

void GraphBranchContext::DeleteBranch(const StrPtr &name, const Report &report, Error *e) {
    StrBuf full;
    if (!CheckedName(name, full, e)) return;
    const StrPtr &client = caller->client.DOname;
    struct Entry {
        bool has = false;
        DmrReference branch, head;
        bool hasHead = false;
    };
    std::vector<Entry> entries((size_t)repos.Count());
    int count = 0;
    for (int i = 0; i < repos.Count(); i++) {
        const StrPtr &repo = RepoAt(repos, i).RPrepo;
        Entry &en = entries[(size_t)i];
        en.has = HasBranch(repo, full, en.branch, e);
        if (e->Test()) return;
        // The comma counts the branch first and then tests the permission, which is asked only
        // where the branch exists.
        if (en.has && (++count, !CheckRefPermission(repo, full, RefUpdate::Delete, e))) return;
        // Read by client name, to know in the second pass whether the workspace is on the branch:
        // deleting dev drops a head on refs/heads/dev and leaves one on refs/heads/main.
        en.hasHead = dm->GetReference(repo, RT_HEAD, client, en.head, e) != 0;
        if (e->Test()) return;
    }
    // Missing in some repositories is accepted; missing in all of them is the error.
    if (!count) return e->Set(MsgGraphBranch::NotFound) << full, void();
    for (int i = 0; i < repos.Count(); i++) {
        const Entry &en = entries[(size_t)i];
        if (!en.has) continue;
        const StrPtr &repo = RepoAt(repos, i).RPrepo;
        RefUpdate u;
        u.name.Set(full);
        u.value.Set(en.branch.RFref);
        u.type = RT_BRANCH;
        u.flags = RefUpdate::Delete;
        std::vector<RefUpdate *> batch{&u};
        dm->UpdateReferences(repo, caller->user.USuser, batch, e);
        if (e->Test()) return;
        // The workspace stays on no branch there.
        if (en.hasHead && en.head.RFsymref == full) dm->DeleteSymbolicReference(repo, client, e);
        if (e->Test()) return;
    }
    Error done;
    done.Set(MsgGraphBranch::Deleted) << full;
    report(done);
}

// With a repository set by SetRepo, only that one is looked for and results stays as it was.
// Otherwise each repository adds a result, and these are filled even when the call then ends in
// NotFound or NeedAll.
void GraphBranchContext::SwitchBranch(const StrPtr &name, std::vector<GraphSwitchResult> &results, StrBuf &syncArg,
                                      Error *e) {
    const StrBuf full = FullName(name);
    DmFileArgs args(dm, services, caller, PB_LIST, e);
    if (e->Test()) return;
    args.SetArg(nullptr, 14, e);
    if (e->Test()) return;
    DmHaveGraphData have(args, e);
    if (e->Test()) return;
    const bool named = !namedRepo.IsEmpty();
    bool namedFound = false;
    int count = 0;
    for (int i = 0; i < repos.Count() && !e->Test(); i++) {
        const StrPtr &repo = RepoAt(repos, i).RPrepo;
        const DmrReference *head = have.FindHead(repo);
        DmrReference branch;
        const bool has = HasBranch(repo, full, branch, e);
        if (e->Test()) return;
        if (named) {
            // A nonzero SCompare means the names differ. Both go through StripGitSuffix first, so
            // a suffix on one side alone doesn't prevent a match.
            if (StrPtr::SCompare(StripGitSuffix(repo), StripGitSuffix(namedRepo))) continue;
            if (has) {
                namedFound = true;
                break;
            }
            continue;
        }
        GraphSwitchResult r;
        r.found = has ? 1 : 0;
        r.repo = StripGitSuffix(repo);
        if (has) {
            count++;
            r.current.Set(head ? head->RFsymref.Text() : "None");
        } else {
            r.current.Set(head && !head->RFsymref.IsEmpty() ? head->RFsymref.Text() : "N/A");
        }
        results.push_back(r);
    }
    if (named) {
        if (!namedFound) return e->Set(MsgGraphBranch::NotFound) << name, void();
        syncArg.Clear();
        // For repository //graph/web and name dev this gives "//graph/web/...@@dev", with the name
        // as it was passed in, not the full one.
        syncArg << StripGitSuffix(namedRepo) << "/...@@" << name;
        return;
    }
    if (!count) return e->Set(MsgGraphBranch::NotFound) << name, void();
    // Tested after the count, so a branch found nowhere gives NotFound even with several
    // repositories.
    if (repos.Count() > 1 && !all) return e->Set(MsgGraphBranch::NeedAll), void();
    syncArg.Clear();
    syncArg << "@@" << name;
}

// full has to be in the refs/heads/ form, since r.current holds the head's reference name; with a
// short name the AlreadyOn case would not match "refs/heads/dev".
void GraphBranchContext::ResultMessage(const GraphSwitchResult &r, const StrPtr &name, const StrPtr &full, Error *e) {
    if (!r.found) e->Set(MsgGraphBranch::Remains) << r.repo << name << r.current;
    else if (r.current == full) e->Set(MsgGraphBranch::AlreadyOn) << r.repo << name;
    else e->Set(MsgGraphBranch::Changed) << r.repo << r.current << name;
}
