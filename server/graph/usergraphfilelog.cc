// filelog of a graph file. From the start commit the walk follows, at
// each commit, the first parent whose blob of the path equals the
// commit's (else the first parent), and lists a commit where a single
// parent's blob differs, or where no parent of a merge has the same blob.
#include "server/graph/usergraphfilelog.h"

#include <cstring>
#include <memory>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/graph/dmcommitish.h"
#include "dm/graph/graphcache.h"
#include "dm/ident/dmprotect.h"
#include "dm/pipes/msgdmpipe.h"
#include "dm/streams/msgdmstream.h"
#include "map/viewmap.h"
#include "schema/vocabnames.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/graph/usergraph.h"
#include "support/options.h"

bool FindRepoOfPath(Dm *dm, const StrPtr &path, DmrRepo &row, Error *e) {
    const char *text = path.Text();
    int end = (int)strcspn(text, "@#");
    bool found = false;
    // Every leading directory names a possible repository; the longest
    // that is one wins, so a nested repository takes its own files.
    for (int i = 2; i <= end && !e->Test(); i++) {
        if (i < end && text[i] != '/') continue;
        Error name;
        StrBuf repo;
        DmvSetRepoName(repo, StrRef(text, i), &name);
        if (name.Test()) continue;
        DmrRepo r;
        if (dm->GetRepo(repo, r, 0, e)) {
            row = r;
            found = true;
        }
    }
    return found && !e->Test();
}

std::optional<DmrRepo> FindGraphFilelogRepo(Rh *rh) {
    Error e;
    RhArgs argList(rh);
    argList.Parse("m#:d", Options::ONE, MsgUserGraphFilelog::Usage, &e);
    if (e.Test()) return std::nullopt;
    DmrRepo row;
    if (!rh->caller || !rh->caller->HasClient()) {
        if (FindRepoOfPath(rh->dm, argList.argv[0], row, &e)) return row;
        return std::nullopt;
    }
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_LIST, &e);
    if (e.Test()) return std::nullopt;
    args.SetArg(&argList.argv[0], 15, &e);
    ViewMap *limit = e.Test() ? nullptr : args.LimitMap();
    if (e.Test() || !limit || limit->Count() != 1) return std::nullopt;
    if (FindRepoOfPath(rh->dm, limit->GetEntry(0)->Half(LHS).Text(), row, &e)) return row;
    return std::nullopt;
}

namespace {

// The blob of the path in the commit; cleared when absent.
bool BlobAt(Dm *dm, GraphCommit *commit, const StrArray &path, GraphSha &blob, Error *e) {
    blob = GraphSha();
    return FindBlobAtPath(dm, commit, path, blob, e) == 1;
}

// The path of the argument inside the repository: the first line of its
// limit map (or of the map's left side), less the repository's root.
bool RepoRelativePath(DmFileArgs &args, const StrPtr &repo, StrArray &out) {
    ViewMap *limit = args.LimitMap();
    if (!limit || !limit->Count()) limit = args.LimitLHS();
    if (!limit || !limit->Count()) return false;
    SplitRepoPath(repo, limit->GetEntry(0)->Half(LHS).Text(), out);
    // A trailing "/" names the directory before it; an empty name
    // elsewhere names nothing.
    if (out.Count() > 1 && !out.Get(out.Count() - 1)->Length()) out.Remove(out.Count() - 1);
    for (int i = 0; i < out.Count(); ++i)
        if (!out.Get(i)->Length()) return false;
    return out.Count() > 0;
}

}   // namespace

void SendFilelogGraphEntry(Rh *rh, GraphCommit *commit, const GraphSha &blob, int action, Error *e) {
    if (rh->taggedOutput) {
        commit->Tag(rh, &blob, action, true, e);
        if (e->Test()) return;
        rh->Invoke("client-FstatInfo");
    } else {
        // Entries of action 0 are roots and merges: the log form names a
        // merge's parents by their first eight digits.
        Error line;
        commit->Log(&line);
        if (line.GetSeverity() > E_INFO) {
            *e = line;
            return;
        }
        rh->ReportError(&line);
    }
    rh->FlushTransport();
}

void usergraphfilelog(Rh *rh, const DmrRepo &row, Error *e) {
    RhArgs argList(rh);
    argList.Parse("m#:d", Options::ONE, MsgUserGraphFilelog::Usage, e);
    if (e->Test()) return;
    Options &o = argList.opts;
    const StrPtr &arg = argList.argv[0];
    if (strchr(arg.Text(), '*') || strstr(arg.Text(), "...")) {
        e->Set(MsgUserGraphFilelog::Usage);
        e->Set(MsgDmStream::EmbeddedWildcards) << arg;
        return;
    }
    int max = o['m'] ? (int)o['m']->Atoi64() : 0;
    const bool deleted = o['d'] != nullptr;
    StrBuf repo;
    DmvSetRepoName(repo, StripGitSuffix(row.RPrepo), e);
    if (e->Test()) return;
    std::unique_ptr<DmCommitish> commitish;
    const char *at = strchr(arg.Text(), '@');
    if (at) {
        StrRef spec(at + 1);
        commitish.reset(rh->dm->GetCommitish(repo, &spec, e));
    } else {
        const StrPtr *client = rh->caller && rh->caller->HasClient() ? &rh->caller->ClientName() : nullptr;
        commitish.reset(rh->dm->GetCommitish(repo, client, nullptr, e));
    }
    if (e->Test()) return;
    if (commitish && commitish->HasRefs()) {
        if (!GraphCanRead(rh, repo, rh->caller->user.USuser, e)) return;
    } else {
        // A commit named by its id needs the read right on the files.
        DmFileArgs check(rh->dm, rh->services, rh->caller, PB_SUPER, e);
        if (e->Test()) return;
    }
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    args.SetArg(&arg, 15, e);
    if (e->Test()) return;
    StrArray path;
    GraphCache *cache = rh->dm->GetGraphCache(e);
    if (!cache) return;
    GraphCommit *current = nullptr;
    if (commitish && commitish->FirstInclude() && RepoRelativePath(args, repo, path))
        current = cache->GetCommit(*commitish->FirstInclude(), e);
    if (e->Test()) return;
    GraphSha blob;
    bool found = current && BlobAt(rh->dm, current, path, blob, e);
    if (e->Test()) return;
    int sent = 0;
    while (current && (found || deleted)) {
        if (rh->IsTerminated()) return;
        const std::vector<GraphSha> *parents = current->Parents(e);
        if (e->Test()) return;
        if (!parents || parents->empty()) {
            // The root: where the file began. Not when the file is not
            // there (a walk through a merge may reach one without it).
            if (!(blob == GraphSha())) {
                SendFilelogGraphEntry(rh, current, blob, 0, e);
                sent++;
            }
            break;
        }
        GraphCommit *next = nullptr, *first = nullptr;
        GraphSha nextBlob, firstBlob;
        bool nextFound = false, firstFound = false;
        for (const GraphSha &p : *parents) {
            GraphCommit *parent = cache->GetCommit(p, e);
            if (e->Test()) return;
            if (!parent) continue;
            GraphSha pb;
            bool present = BlobAt(rh->dm, parent, path, pb, e);
            if (e->Test()) return;
            present = present || parents->size() > 1 || deleted;
            if (!first) first = parent, firstBlob = pb, firstFound = present;
            if (!next && pb == blob) next = parent, nextBlob = pb, nextFound = present;
        }
        const bool same = next != nullptr;
        if (!same) next = first, nextBlob = firstBlob, nextFound = firstFound;
        const bool changed = parents->size() == 1 && !same;
        if (changed || (parents->size() > 1 && !same)) {
            SendFilelogGraphEntry(rh, current, blob, changed ? 1 : 0, e);
            if (e->Test()) return;
            sent++;
            if (max && !--max) break;
        }
        current = next;
        blob = nextBlob;
        found = nextFound;
    }
    if (e->Test()) return;
    if (!sent) {
        Error none;
        none.Set(MsgDmPipe::NoSuchFile) << arg;
        rh->ReportError(&none);
    }
    rh->Release(e);
}
