// Graph repository limits of file arguments: per repository that a
// graph-syntax argument reaches, a reference, a commit, the head or the
// client's have state.
#include <cstdio>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/graph/dmcommitish.h"
#include "dm/msgfileargs.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

const StrRef kEmpty("");

// The repository's two name forms, each followed by "/...".
void RepoNameMap(const DmrRepo &r, ViewMap &m) {
    StrBuf all(r.RPrepo), stripped(StripGitSuffix(r.RPrepo));
    all << "/...";
    stripped << "/...";
    m.Insert(all, kEmpty);
    m.Insert(stripped, kEmpty);
}

bool StrHas(const StrPtr &s, const char *needle) {
    const int n = (int)strlen(needle);
    for (int i = 0; i + n <= s.Length(); i++)
        if (!memcmp(s.Text() + i, needle, (size_t)n)) return true;
    return false;
}

}   // namespace

// --- RepoLimits ------------------------------------------------------------------

RepoLimit::RepoLimit() = default;
RepoLimit::~RepoLimit() = default;

RepoLimit *RepoLimits::Find(const StrPtr &name) const {
    for (const auto &l : list)
        if (l->name == name) return l.get();
    return nullptr;
}

RepoLimit *RepoLimits::Add(const StrPtr &name, int kind, DmCommitish *commitish, const GraphCommit *commit,
                           int inHaveView, ViewMap *map) {
    RepoLimit *l = Find(name);
    if (!l) {
        list.push_back(std::make_unique<RepoLimit>());
        l = list.back().get();
        l->name.Set(name);
    }
    l->kind = kind;
    l->commitish.reset(commitish);
    l->commit = commit;
    l->inHaveView = inHaveView;
    l->map.reset(map);
    return l;
}

void RepoLimits::Remove(const StrPtr &name) {
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i]->name != name) continue;
        list.erase(list.begin() + (long)i);
        return;
    }
}

void RepoLimits::Clear() {
    list.clear();
    active = 0;
}

void RepoLimits::Dump(const char *title, StrBuf &out) const {
    char buf[64];
    snprintf(buf, sizeof buf, ": %d limits\n", Count());
    out << title << buf;
    for (const auto &l : list) {
        out << "\t" << (l->excluded ? "!" : "") << StripGitSuffix(l->name);
        snprintf(buf, sizeof buf, " (%d)\n", l->kind);
        out << buf;
    }
}

// --- The limits of an argument ---------------------------------------------------

DmCommitish *DmFileArgs::Resolve(const DmrRepo &repo, const StrPtr &ref, Error *e) {
    const StrPtr &client = caller ? (const StrPtr &)caller->client.DOname : (const StrPtr &)kEmpty;
    if (resolver) return resolver(resolverContext, repo, client, ref, e);
    return dm ? dm->CommitishOfRef(repo, client, ref, e) : nullptr;
}

void DmFileArgs::SetRepoLimits(const StrPtr &argPath, int syntax, Error *e, int useArgumentMap, int caseMode) {
    repoLimits.active = 1;
    StrBuf ref, pathText;
    int matched = 0, commitNamed = 0, retryAsPath = 0, kind = 0;
    ViewMap *labelMap = nullptr;

    if (limits.Count()) {
        const DmRevLimit *first = limits.Get(0);
        kind = first->kind;
        if (kind == DmRevLimit::Reference) ref.Set(first->ref);
        pathText.Set(argPath);
        if (kind == DmRevLimit::AutoLabel) {
            labelMap = first->map.get();
            pathText.Clear();
        }
    } else if (ArgPath().IsEmpty()) {
        kind = RepoLimit::Head;
    } else if (e->CheckId(MsgFileArgs::NotUnderRoot)) {
        kind = RepoLimit::Commit;
        ref.Set(ArgPath());
        e->Clear();
    } else {
        const StrRef given = ArgPath();
        if (!memchr(given.Text(), '*', (size_t)given.Length()) && !StrHas(given, "...") && !IsDepotSyntax(given)) {
            kind = RepoLimit::Commit;
            ref.Set(given);
            retryAsPath = 1;
        } else {
            kind = RepoLimit::Head;
            pathText.Set(argPath);
        }
    }
    if (e->GetSeverity() >= E_WARN) return;

    // The argument's paths in depot syntax.
    std::unique_ptr<ViewMap> ownMap;
    ViewMap *m = pathLHS.get();
    if (useArgumentMap && !argPath.IsEmpty()) {
        ownMap = std::make_unique<ViewMap>();
        ownMap->Insert(argPath, kEmpty);
        m = ownMap.get();
    } else if (!path.IsEmpty() && clientSyntax) {
        ownMap.reset(ViewMap::Join(*clientMap, RHS, *pathRHS, RHS));
        m = ownMap.get();
    }
    if (caseMode) {
        if (!ownMap) {
            ownMap = std::make_unique<ViewMap>(*m);
            m = ownMap.get();
        }
        m->SetCaseMode(1);
    }

    // The repositories to try.
    DbArray *repos = ClientRepos();
    std::unique_ptr<DbArray> haveRepos;
    ViewMap *haveCache = nullptr;
    const StrPtr &client = caller ? (const StrPtr &)caller->client.DOname : (const StrPtr &)kEmpty;
    if (repos && syntax == 14 && dm) {
        std::unique_ptr<ViewMap> names(dm->ClientRepoHaveView(client, nullptr, &haveCache, e));
        if (!names) names = std::make_unique<ViewMap>();
        for (int i = clientMap->Count() - 1; i >= 0; i--) {
            ViewMapEntry *l = clientMap->GetEntry(i);
            names->Insert(l->Half(LHS).Text(), l->Half(RHS).Text(), l->Type());
        }
        haveRepos = std::make_unique<DbArray>(*GetSchemas().repo);
        dm->MatchRepos(*repos, *haveRepos, *names, e);
        repos = haveRepos.get();
    }

    auto walk = [&]() {
        for (int i = 0; repos && i < repos->Count() && !e->Test(); i++) {
            const DmrRepo &repo = *(const DmrRepo *)repos->Get(i);
            std::unique_ptr<ViewMap> h(dm ? dm->ClientRepoHaveView(client, &repo, &haveCache, e) : nullptr);
            if (e->Test()) break;
            const int inHave = h && h->HasIncludes() ? 1 : 0;
            std::unique_ptr<ViewMap> j;
            auto takeRef = [&]() {
                if (labelMap && j->HasIncludes()) PrefixBeforeSlash(j->GetEntry(j->Count() - 1)->Half(RHS).Text(), ref);
            };
            if (!pathText.IsEmpty() || labelMap) {
                ViewMap r;
                RepoNameMap(repo, r);
                std::unique_ptr<ViewMap> s;
                if (labelMap) s.reset(ViewMap::Join(*labelMap, LHS, *m, LHS));
                j.reset(ViewMap::Join(s ? *s : *m, LHS, r, LHS));
                takeRef();
                // A client path may name files where the kept lines of
                // the old view put them; a depot path names the repository
                // itself, and every client path would match it here.
                if (!j->HasIncludes() && h && clientSyntax) {
                    std::unique_ptr<ViewMap> w(ViewMap::Join(*h, RHS, *pathRHS, RHS));
                    if (labelMap) {
                        j.reset(ViewMap::Join(*labelMap, LHS, *w, LHS));
                        takeRef();
                    } else {
                        j = std::move(w);
                    }
                }
                if (!j->HasIncludes()) continue;
            }
            if (j) {
                ViewMap forms;
                StrBuf all(repo.RPrepo), stripped(StripGitSuffix(repo.RPrepo));
                all << "/...";
                stripped << "/...";
                forms.Insert(all, stripped);
                std::unique_ptr<ViewMap> both(ViewMap::Join2(forms, LHS, *j, LHS));
                for (int k = both->Count() - 1; k >= 0; k--) {
                    ViewMapEntry *l = both->GetEntry(k);
                    j->Insert(l->Half(LHS).Text(), l->Half(RHS).Text(), l->Type());
                }
                matched++;
                if (labelMap) kind = RepoLimit::Commit;
            }
            if (kind == RepoLimit::Revision || kind == RepoLimit::Have || kind == RepoLimit::Head) {
                repoLimits.Add(repo.RPrepo, kind, nullptr, nullptr, inHave, j.release());
            } else if (kind == RepoLimit::Commit) {
                Error dropped;
                std::unique_ptr<DmCommitish> c(Resolve(repo, ref, &dropped));
                if (!c) continue;
                if (c->NamesSha()) {
                    commitNamed = 1;
                    retryAsPath = 0;
                }
                const unsigned char *sha = c->FirstSha();
                if (c->SingleRef() && !(sha && DmvSha1::IsSet(sha))) {
                    repoLimits.Add(repo.RPrepo, RepoLimit::Head, nullptr, nullptr, inHave, j.release());
                    continue;
                }
                const GraphCommit *commit = c->Commit(&dropped);
                if (!commit) continue;
                const int k = c->HasRefs() ? RepoLimit::RefCommit : RepoLimit::Commit;
                repoLimits.Add(repo.RPrepo, k, c.release(), commit, inHave, j.release());
            }
        }
    };

    walk();
    if (!repoLimits.Count() && retryAsPath && !e->Test()) {
        pathText.Set(argPath);
        ref.Clear();
        kind = RepoLimit::Head;
        walk();
    }
    delete haveCache;
    if (e->Test()) return;

    if (!repoLimits.Count()) {
        const StrPtr &named = ref.IsEmpty() ? (const StrPtr &)path : (const StrPtr &)ref;
        if (commitNamed) e->Set(MsgFileArgs::NoCommitNamed) << named;
        else if (matched) e->Set(MsgFileArgs::NoSuchReference) << named;
        else {
            if (pathText.IsEmpty()) pathText.Set("//...");
            e->Set(MsgFileArgs::NoMatchingRepos) << pathText;
        }
    }
    if (Tunables::Get(DT_DM) > 1) {
        StrBuf d;
        repoLimits.Dump("limitRepos", d);
        DebugPrintf(DT_DM, "%s", d.Text());
    }
}
