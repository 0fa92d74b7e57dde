// The graph file and directory pipes: per repository of the client, the
// commit the command means (head branch, have commit, a revision, the
// argument's limit, the change view), its tree walked into rows.
#include "dm/graph/dmgraphpipe.h"

#include <cstring>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/graph/dmcommitish.h"
#include "dm/graph/graphobjects.h"
#include "dm/graph/graphtreewalk.h"
#include "dm/graph/msggraphdata.h"
#include "dm/msgfileargs.h"
#include "map/mappipes.h"
#include "schema/dbpipearray.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocaboptions.h"
#include "support/strarray.h"
#include "support/strops.h"

namespace {

DbRecord MakeDirLayout() {
    DbRecord r;
    r.PlaceField(DmvTypeFile::Get(), "REddir");
    r.SetTrace("DmpGraphDir");
    return r;
}

// A one-line map of the repository's depot paths (its name without ".git").
void RepoPaths(const StrPtr &repo, ViewMap &m) {
    StrBuf all(StripGitSuffix(repo));
    all << "/...";
    m.Insert(all, all);
}

// Marks the errors that concern one repository alone; Load sets these aside and goes on to the
// next repository, while any other error ends its loop.
bool PerRepoError(const Error &e) {
    return e.CheckId(MsgFileArgs::NoCommitNamed) || e.CheckId(MsgGraphPipe::AccessDenied);
}

// The commit of a have reference, or null.
DmCommitish *HaveCommitish(Dm *dm, const StrPtr &repo, const StrPtr &client, Error *e) {
    // Null covers both a client with no have reference here and a failed lookup, so callers test e
    // as well.
    DmrReference have;
    if (!dm->GetHaveReference(repo, client, have, e)) return nullptr;
    GraphSha id;
    id.Set(have.RFref);
    return new DmCommitish(dm, id, e);
}

const GraphSha *FirstId(DmCommitish *c) { return c ? c->FirstInclude() : nullptr; }

}   // namespace

const DbRecord &GraphDirLayout() {
    static const DbRecord layout = MakeDirLayout();
    return layout;
}

// --- The commit choice ------------------------------------------------------------

DmGraphRepoPipe::DmGraphRepoPipe(Dm *d, DmFileArgs &a, const StrPtr &c, const StrPtr *rev, int f, bool forDirs,
                                 const DbRecord &out, const char *key)
    : dm(d), args(a), client(c), hasRev(rev != nullptr), flags(f), dirs(forDirs) {
    // hasRev is kept apart from the text, so a revision given as empty text still counts as given.
    if (rev) revText.Set(*rev);
    array = std::make_unique<DbArray>(out);
    layout = array.get();
    keyOrder.SetOrder(*array, key);
}

DmGraphRepoPipe::~DmGraphRepoPipe() = default;

// Before any repository has loaded, this returns 0 and leaves the row untouched; past the last row
// it also sets the row to the lowest record.
int DmGraphRepoPipe::Fetch(void *row, Error *) {
    if (!built) return 0;
    if (cursor >= array->Count()) {
        array->SetLowest(row);
        return 0;
    }
    array->CopyRecord(row, array->Get(cursor++));
    rows++;
    return 1;
}

// Moves the cursor to where the key is found, so the next Fetch continues from there. The search
// relies on the sort that ends every successful LoadRepo.
void DmGraphRepoPipe::Position(const void *key) {
    if (built) cursor = array->Search(key, keyOrder);
}

// Goes through the client's repositories in list order and calls LoadRepo for those that pass the
// name, limit and access checks. The slot handed on is the index in the full client list, not in
// the matched subset.
void DmGraphRepoPipe::Load(Error *e) {
    DbArray *all = args.ClientRepos();
    if (!all || !dm) return;
    std::unique_ptr<DbArray> matched;
    if (!(flags & AllRepos)) {
        // The repositories the have views and the argument reach.
        ViewMap *haveCache = nullptr;
        std::unique_ptr<ViewMap> names(dm->ClientRepoHaveView(client, nullptr, &haveCache, e));
        // The view returned is a copy of the cache, so the cache can go at once; deleting it ahead
        // of the error test also frees it on failure.
        delete haveCache;
        if (e->Test()) return;
        if (!names) names = std::make_unique<ViewMap>();
        if (ViewMap *lm = args.LimitMap()) {
            for (int i = lm->Count() - 1; i >= 0; i--) {
                ViewMapEntry *l = lm->GetEntry(i);
                names->Insert(l->Half(LHS).Text(), l->Half(RHS).Text(), l->Type());
            }
        }
        matched = std::make_unique<DbArray>(*GetSchemas().repo);
        dm->MatchRepos(*all, *matched, *names, e);
        if (e->Test()) return;
    }
    Error kept;
    int done = 0;
    RepoLimits &limits = args.GetRepoLimits();
    for (int slot = 0; slot < all->Count() && !e->Test(); slot++) {
        const DmrRepo &repo = *(const DmrRepo *)all->Get(slot);
        if (matched) {
            bool in = false;
            for (int j = 0; j < matched->Count() && !in; j++)
                in = ((const DmrRepo *)matched->Get(j))->RPrepo == repo.RPrepo;
            if (!in) continue;
        }
        RepoLimit *limit = nullptr;
        bool temporary = false;
        // Once limits are active, a repository without one is skipped unless ImplicitHave is set.
        // Then a Have limit stands in during its LoadRepo call and is removed afterwards, so the
        // limit list does not grow. Its excluded mark keeps Choose from recording the commit.
        if (limits.active) {
            limit = limits.Find(repo.RPrepo);
            if (!limit) {
                if (!(flags & ImplicitHave)) continue;
                limit = limits.Add(repo.RPrepo, RepoLimit::Have, nullptr, nullptr, 0, nullptr);
                limit->excluded = 1;
                temporary = true;
            }
        }
        ViewMap repoMap;
        RepoPaths(repo.RPrepo, repoMap);
        ViewMap *access = args.AccessMap();
        if (access && !ViewMap::Overlaps(*access, LHS, repoMap, LHS)) e->Set(MsgGraphPipe::AccessDenied) << repo.RPrepo;
        else LoadRepo(repo, slot, limit, e);
        if (temporary) limits.Remove(repo.RPrepo);
        // A per-repository error is remembered and cleared so that the loop condition lets the
        // next repository run.
        if (PerRepoError(*e)) {
            kept = *e;
            e->Clear();
            continue;
        }
        if (!e->Test()) done++;
    }
    // The kept error surfaces only if no repository finished. With three repositories, two denied
    // and one loaded, done is 1 and the denial is dropped; with all three denied, the last denial
    // is returned.
    if (!done && kept.Test() && !e->Test()) *e = kept;
}

// Settles the commit in stages, each able to replace the result of the one before: a starting
// commit (have, branch or limit), then the change view's commit, then the explicit revision or
// limit. What gets recorded is decided last. Ending without a commitish and without an error means
// no rows for the repository.
void DmGraphRepoPipe::Choose(const DmrRepo &given, RepoLimit *limit, Chosen &out, Error *e) {
    DmrRepo repo;
    if (!dm->GetRepo(given.RPrepo, repo, 1, e)) return;
    const StrPtr &name = repo.RPrepo;
    // An alias, so every change below is at once visible in the caller's Chosen.
    DmCommitish *&current = out.commitish;
    // Takes ownership and frees the commitish held before. A commitish that belongs to a limit
    // must not pass through here, since the limit would free it too; it is only pointed at.
    auto own = [&](DmCommitish *c) {
        out.owned.reset(c);
        current = c;
    };
    auto drop = [&]() {
        out.owned.reset();
        current = nullptr;
    };

    StrBuf branch;
    dm->GetSymbolicReference(name, client, branch, e);
    if (e->Test()) return;
    // Without a symbolic reference for the client the repository's default branch is used, and
    // hasHead remembers that the name was not the client's own.
    const bool hasHead = !branch.IsEmpty();
    if (!hasHead) DmrRepo::DefaultBranch(repo, branch);
    out.branch.Set(branch);
    const StrPtr *rev = hasRev ? &revText : nullptr;
    const int kind = limit ? limit->kind : 0;

    bool haveFound = false;
    if (kind == RepoLimit::Have) {
        own(HaveCommitish(dm, name, client, e));
        haveFound = current != nullptr;
        if (e->Test()) return;
    } else if ((flags & HaveStart) && !rev && (own(HaveCommitish(dm, name, client, e)), current)) {
        // The have lookup in the condition has already set current. Had it found nothing, current
        // would be null and the branch tests that follow would decide.
        haveFound = true;
    } else if (!e->Test() && dm->MatchesReference(name, branch, e)) {
        own(dm->GetCommitish(name, &branch, e));
        if (e->Test()) return;
        const GraphSha *id = FirstId(current);
        // A branch that matches but has no id set gives no files, so the file pipe drops it; the
        // directory pipe keeps the commitish.
        if (!dirs && current && current->IsSingleBranch() && !(id && id->IsSet())) drop();
    } else if (!e->Test() && !hasHead) {
        // Neither a client head nor the default branch exists. The revision or the limit's
        // commitish can still serve; failing both, it is an error only if the repository has other
        // references. One with no references at all just yields no rows.
        if (rev && (!limit || dirs)) own(dm->GetCommitish(name, rev, e));
        else if (limit && limit->commitish) current = limit->commitish.get();
        else if (dm->RepoHasReferences(name, e) && !e->Test()) e->Set(MsgFileArgs::NoSuchReference) << branch;
    }
    if (e->Test()) return;

    // The change view's limit on the repository.
    bool limited = false;
    ViewMap *cv = (flags & NoChangeView) ? nullptr : args.ChangeMap();
    if (cv && cv->Count()) {
        ViewMap repoMap;
        RepoPaths(name, repoMap);
        ViewMapEntry *line = nullptr;
        // There is no early exit, so of several including lines that overlap the repository the
        // last one counts.
        for (int i = 0; i < cv->Count(); i++) {
            ViewMapEntry *l = cv->GetEntry(i);
            ViewMap one;
            // A map of this single line lets the overlap test judge it apart from the other lines.
            one.Insert(l->Half(LHS).Text(), l->Half(RHS).Text(), l->Type());
            if (l->Type() != MapExclude && ViewMap::Overlaps(one, LHS, repoMap, LHS)) line = l;
        }
        if (line) {
            StrBuf text, decoded;
            // The right half up to its slash, once decoded, is the revision that limits this
            // repository.
            PrefixBeforeSlash(line->Half(RHS).Text(), text);
            StrOps::DecodeChars(text, decoded, "%/");
            std::unique_ptr<DmCommitish> cvLimit(dm->GetCommitish(name, &decoded, e));
            if (e->Test()) return;
            limited = true;
            if (kind == RepoLimit::Have && haveFound) {
                // A have id that is no stored commit counts as no have.
                GraphCommit *have = current->GetCommit(e);
                GraphCommit *lim = cvLimit ? cvLimit->GetCommit(e) : nullptr;
                if (e->Test()) return;
                // With the have dropped, the repository gets no rows: the request stage below is
                // skipped for Have limits, so nothing replaces it.
                if (!have && lim) drop();
                else if (have && lim) {
                    const int rel = dm->CompareCommits(args.Caller(), name, have->Id(), &lim->Id(), e);
                    if (e->Test()) return;
                    // The have commit stands only when the comparison gives 2; for any other
                    // result the change view's commit takes its place. The have is freed here and
                    // must not be used afterwards.
                    if (rel != 2) own(cvLimit.release());
                }
            } else if (kind != RepoLimit::Have) {
                // Outside a Have limit the change view's commit replaces the starting one, even
                // when it resolved to null.
                own(cvLimit.release());
            }
        }
    }

    // An explicit revision or limit.
    if ((rev || limit) && kind != RepoLimit::Have && kind != RepoLimit::Head) {
        std::unique_ptr<DmCommitish> ownedRequest;
        DmCommitish *requested = nullptr;
        GraphCommit *requestedCommit = nullptr;
        if (limit) {
            requested = limit->commitish.get();
            requestedCommit = requested ? requested->GetCommit(e) : nullptr;
        } else {
            ownedRequest.reset(dm->GetCommitish(name, &client, rev, e));
            requested = ownedRequest.get();
            if (requested && !e->Test()) {
                requestedCommit = requested->GetCommit(e);
                // Load treats this error as belonging to one repository, so a revision unknown
                // here can still be found in the others.
                if (!requestedCommit && !e->Test()) e->Set(MsgFileArgs::NoCommitNamed) << *rev;
            }
        }
        if (e->Test()) return;
        // A request that resolves to nothing is recorded as cleared and gives no rows, unless the
        // limit is an excluded one.
        if (!requested) {
            drop();
            if (!(limit && limit->excluded)) out.record = 2;
            return;
        }
        bool replaced = false;
        if (requestedCommit) {
            GraphCommit *cur = current ? current->GetCommit(e) : nullptr;
            if (e->Test()) return;
            const int rel =
                dm->CompareCommits(args.Caller(), name, requestedCommit->Id(), cur ? &cur->Id() : nullptr, e);
            if (e->Test()) return;
            if (rel == 1 || rel == 2 || rel == 3 || requested->IsSingleBranch()) {
                // Under a change view, result 1 is refused as another branch, and so is result 0
                // when the request is a single branch. Result 3 is refused as a future commit,
                // which leaves 2 as the accepted nonzero result among the three.
                if (limited && (rel == 1 || (rel == 0 && requested->IsSingleBranch())))
                    return e->Set(MsgGraphPipe::DifferentBranch), void();
                if (limited && rel == 3) return e->Set(MsgGraphPipe::FutureSha), void();
                // A request resolved here changes owner, while one from a limit stays with the
                // limit and is only pointed at. In that case drop must come first, because it also
                // clears current.
                if (ownedRequest) own(ownedRequest.release());
                else drop(), current = requested;
                // A single branch names itself; anything else keeps the
                // commitish's starting branch.
                const DmCommitish::Match *m = requested->IsSingleBranch() ? requested->NextMatch() : nullptr;
                out.branch.Set(m ? (const StrPtr &)m->name : (const StrPtr &)requested->Branch());
                replaced = true;
            }
        }
        // The request had no commit, or compared outside 1 to 3 without being a single branch. The
        // client's have commit is used instead, and may be null.
        if (!replaced) {
            drop();
            own(HaveCommitish(dm, name, client, e));
            if (e->Test()) return;
        }
    }
    // An excluded limit leaves record at 0, so a commit used only to fill in the have files is not
    // reported as chosen.
    if (current && current->IsValid() && !(limit && limit->excluded)) out.record = 1;
}

// --- Files ------------------------------------------------------------------------

DmGraphPipe::DmGraphPipe(Dm *d, DmFileArgs &a, const StrPtr &c, const StrPtr *rev, int f, Error *e)
    : DmGraphRepoPipe(d, a, c, rev, f, false, GraphRevLayout(), "REdfile") {
    // Load calls the virtual LoadRepo, so it has to run from this body: during the base
    // constructor the override and repoCommits would not be there yet.
    Load(e);
}

// Removes any earlier entry first, which keeps one entry per repository. A cleared entry keeps its
// commit unset.
void DmGraphPipe::Record(const StrPtr &repo, const Chosen &c) {
    Unrecord(repo);
    RepoCommit rc;
    rc.repo.Set(repo);
    if (c.record == 1)
        if (const GraphSha *id = c.commitish->FirstInclude()) rc.commit = *id;
    rc.branch.Set(c.branch);
    rc.cleared = c.record == 2;
    repoCommits.push_back(rc);
}

void DmGraphPipe::Unrecord(const StrPtr &repo) {
    for (size_t i = 0; i < repoCommits.size(); i++)
        if (repoCommits[i].repo == repo) {
            repoCommits.erase(repoCommits.begin() + (long)i);
            return;
        }
}

// The cursor only moves forward, so the entries can be read through once; at the end all four
// outputs are reset.
bool DmGraphPipe::NextRepoCommit(StrBuf &repo, GraphSha &commit, StrBuf &branch, int &cleared) {
    if (repoCursor >= repoCommits.size()) {
        repo.Clear();
        commit.Clear();
        branch.Clear();
        cleared = 0;
        return false;
    }
    const RepoCommit &rc = repoCommits[repoCursor++];
    repo.Set(rc.repo);
    commit = rc.commit;
    branch.Set(rc.branch);
    cleared = rc.cleared;
    return true;
}

// Normally runs one pass. A second follows only when the requested commit has no file under the
// argument and ImplicitHave is set: the limit is then swapped for an excluded Have limit, and
// Choose picks the have commit instead.
void DmGraphPipe::LoadRepo(const DmrRepo &repo, int slot, RepoLimit *limit, Error *e) {
    for (int pass = 0; pass < 2; pass++) {
        Chosen c;
        Choose(repo, limit, c, e);
        if (e->Test()) return;
        // Must come before GetTreeSha below, which turns the first include into the tree; recorded
        // later, the entry would hold the tree's id instead of the commit's.
        if (c.record) Record(repo.RPrepo, c);
        if (!c.commitish || !c.commitish->IsValid()) return;
        GraphCommit *commit = c.commitish->GetCommit(e);
        if (!commit) return;
        // The commitish keeps its commit; its first include becomes the tree.
        c.commitish->GetTreeSha(e);
        if (e->Test()) return;
        GraphTreeNode *root = dm->GetTree(*c.commitish->FirstInclude(), e);
        if (!root || e->Test()) return;
        // Rows that may yet be rejected go into an array of their own, so that throwing them away
        // does not touch rows already loaded from other repositories.
        const bool fresh = (flags & NeedMatch) && limit && limit->map;
        std::unique_ptr<DbArray> own;
        if (fresh) own = std::make_unique<DbArray>(static_cast<const DbRecord &>(*array));
        DbArray &target = fresh ? *own : *array;
        FilesWalk(root, &args, dm->GetGraphCache(e), repo.RPrepo, repo.RPrepo,
                  args.Caller() ? args.ClientRepoMap() : nullptr, StrRef(""), target, commit, slot, e);
        if (e->Test()) return;
        if (fresh) {
            // Kept only when some file of the commit is under the argument.
            DbPipeMapCheck check(new DbPipeArray(own.get(), DbPipeArray::Borrowed), "REdfile", limit->map.get(), LHS);
            // One row getting through the map check is proof enough, so a single Fetch suffices.
            // Its error goes to a scratch object and does not end the load.
            void *probe = array->NewRecord();
            Error scratch;
            const int any = check.Fetch(probe, &scratch);
            array->FreeRecord(probe);
            if (any) {
                array->TakeAll(*own);
            } else if (flags & ImplicitHave) {
                // Kept as it was: the commit asked for is not recorded,
                // since its files are not what the rows give.
                Unrecord(repo.RPrepo);
                RepoLimit *l = args.GetRepoLimits().Add(repo.RPrepo, RepoLimit::Have, nullptr, nullptr, 0, nullptr);
                l->excluded = 1;
                limit = l;
                continue;
            } else {
                // The shared array was not changed for this repository, so returning without a
                // sort keeps its order, and built stays as earlier repositories left it.
                args.GetRepoLimits().Remove(repo.RPrepo);
                Unrecord(repo.RPrepo);
                return;
            }
        }
        break;
    }
    // Sorting after every repository keeps the rows in key order across all of them, as Position
    // needs. Only here does built become true, which lets Fetch serve rows.
    array->Sort(keyOrder);
    built = true;
}

// --- Directories ----------------------------------------------------------------

DmGraphDirsPipe::DmGraphDirsPipe(Dm *d, DmFileArgs &a, const StrPtr &c, const StrPtr *rev, int f, Error *e)
    : DmGraphRepoPipe(d, a, c, rev, f, true, GraphDirLayout(), "REddir") {
    Load(e);
}

// Same path as for files, but with a single pass, no recording of commits and no check against the
// argument's map.
void DmGraphDirsPipe::LoadRepo(const DmrRepo &repo, int, RepoLimit *limit, Error *e) {
    Chosen c;
    Choose(repo, limit, c, e);
    if (e->Test() || !c.commitish || !c.commitish->IsValid() || !c.commitish->GetCommit(e)) return;
    c.commitish->GetTreeSha(e);
    if (e->Test()) return;
    GraphTreeNode *root = dm->GetTree(*c.commitish->FirstInclude(), e);
    if (!root || e->Test()) return;
    StrArray dirsOut;
    DirsWalk(root, &args, dm->GetGraphCache(e), repo.RPrepo, args.Caller() ? args.ClientRepoMap() : nullptr, dirsOut,
             e);
    if (e->Test()) return;
    for (int i = 0; i < dirsOut.Count(); i++) {
        StrBuf dir(*dirsOut.Get(i));
        // The first directory that fails validation ends the load with its error.
        DmvValidateName(dir, 128, e);
        if (e->Test()) return;
        void *row = array->NewChecked(e);
        if (!row) return;
        ((StrBuf *)array->Value(row, 0))->Set(dir);
    }
    array->Sort(keyOrder);
    built = true;
}
