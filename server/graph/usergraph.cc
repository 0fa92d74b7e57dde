// The graph command: the sub-command word picks a handler; cat-file runs
// here, the inspection words (ls-tree, show-ref, rev-list, log) in
// server/graph/usergraphinspect.cc. Words whose commands are not served
// yet answer as any command the server does not serve.
#include <cstring>
#include <memory>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/graph/dmrefhist.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/graphpermcheck.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdmcontent.h"
#include "lbr/gitobjectstore.h"
#include "server/frame/dispatch.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/graph/msggraph.h"
#include "server/graph/usergraph.h"
#include "server/graph/usergraphswitch.h"
#include "support/digest.h"
#include "support/msgsupport.h"

// Runs the graph command by matching its first argument against a table and calling the handler
// found, which parses the arguments again for itself. The handlers here pass GraphGate before any
// permission check, then ask for read permission on a named repository, or for super access when
// none is named. Failure travels in the shared Error, and true from GraphGate means that the
// caller must return at once. Output goes out through Rh, and a completed command ends with
// Release.
bool GraphGate(Rh *rh, Error *e) {
    if (rh->CheckService(SVCF_META_READ, e)) return true;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    return e->Test();
}

// False comes back with e set: an error from the check itself is kept, and AccessDenied is set
// only when the check ran and simply said no.
bool GraphCanRead(Rh *rh, const StrPtr &repo, const StrPtr &user, Error *e) {
    GraphPermCheck check(rh->dm, rh->services, rh->caller, repo, user, e);
    if (e->Test()) return false;
    if (check.CanRead(e)) return true;
    if (!e->Test()) e->Set(MsgGraph::AccessDenied) << repo;
    return false;
}

// Looks up the repository's row before asking about permission, so a failed lookup ends here and
// GraphCanRead is not reached.
bool GraphReadableRepo(Rh *rh, const StrPtr &repo, const StrPtr &user, Error *e) {
    DmrRepo row;
    if (!rh->dm->GetRepo(repo, row, 1, e)) return false;
    return GraphCanRead(rh, repo, user, e);
}

namespace {

// Has two forms: -t with one id answers with the object's hash and type, and without -t a type
// word and an id give the object itself.
void CatFile(Rh *rh, Error *e) {
    RhArgs args(rh);
    // The sub-command word is still the first argument; it must go before Parse, or it would count
    // as one of the one or two arguments allowed.
    args.DropFirst();
    args.Parse("n:t", Options::ONE | Options::TWO, MsgGraph::UsageCatFile, e);
    if (e->Test() || GraphGate(rh, e)) return;
    const StrPtr *n = args.opts['n'];
    StrBuf repo, depot;
    if (n && rh->CheckRepoName(n, &repo, nullptr, &depot, nullptr, e)) return;
    if (n && !GraphReadableRepo(rh, repo, rh->caller->user.USuser, e)) return;
    // Built for its access check alone: bundle is not used again, and a refusal shows in e. Read
    // level is enough with -n, because the repository has been checked just above.
    DmFileArgs bundle(rh->dm, rh->services, rh->caller, n ? PB_READ : PB_SUPER, e);
    if (e->Test()) return;

    const StrPtr &first = args.argv[0];
    if (args.opts['t']) {
        GraphCache *cache = rh->dm->GetGraphCache(e);
        if (!cache) return;
        GraphId id;
        if (!GraphParseSha(first, id.sha, e)) {
            // Two hex digits stand for each byte, so a text of this length was meant as a full
            // hash and its parse error stands. A shorter one has the error cleared and is tried
            // again as a partial id.
            if (first.Length() == 2 * GraphSha::Size) return;
            e->Clear();
            if (!GraphParseId(first, id, e)) return;
        }
        // Commit, then tree, then tag, each by the digits given.
        DmrObject *row = nullptr;
        // The loop ends at the first row found or the first error. If the same digits fit a commit
        // and a tree, kind 1 fills row and the tree is not looked up.
        for (int kind = 1; kind <= 3 && !row && !e->Test(); ++kind) row = cache->GetRecord(id, kind, e);
        if (e->Test()) return;
        // Blobs are not among the three kinds tried, so a blob's id given with -t ends here too.
        if (!row) {
            e->Set(MsgGraph::NoSuchObject) << first;
            return;
        }
        // The hash comes from the row found, so a shortened id is answered with the full one.
        StrBuf hex;
        Sha1::FmtHex(row->OBsha, hex);
        rh->SetVar("sha", hex);
        rh->SetVar("type", GraphKindWord(row->OBtype));
        rh->Invoke("client-FstatInfo");
        rh->Release(e);
        return;
    }
    // Parse let a single argument through for the sake of -t; every form below needs both the type
    // word and the id.
    if (args.argc != 2) {
        e->Set(MsgGraph::UsageCatFile);
        return;
    }
    const StrPtr &second = args.argv[1];
    if (first == "commit") {
        rh->dm->TagCommitBySha(second, rh, e);
        if (e->Test()) return;
        rh->Invoke("client-FstatInfo");
        rh->Release(e);
        return;
    }
    if (first == "tree") {
        e->Set(MsgGraph::UseLsTree);
        rh->Release(e);
        return;
    }
    // A blob is read from the pack directory of its repository, so without -n there is no store to
    // open.
    if (first != "blob" || !n) {
        e->Set(MsgGraph::UsageCatFile);
        rh->Release(e);
        return;
    }
    StrBuf pack, mapped;
    DmServices::RepoPackDir(repo, pack);
    if (!rh->services->MapArchive(pack, mapped, e)) return;
    GitObjectStore store(mapped);
    // Kept apart from e so that whatever the store reports, the caller gets BlobNotFound with the
    // id that was asked for.
    Error find;
    std::unique_ptr<Lbr> blob(store.OpenObject(second, &find, true));
    if (!blob || find.Test()) {
        e->Set(MsgDmContent::BlobNotFound) << second;
        rh->Release(e);
        return;
    }
    StrRef no("no");
    rh->SendLbrText(&no, blob.get(), nullptr, 0, 0, e);
    if (!e->Test()) rh->Release(e);
}

// The history of references: read on the repository with -n, super
// without (every repository's history).
void RefHist(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.DropFirst();
    args.Parse("a:e:n:m#r:s:t:u:", Options::NONE, MsgGraph::UsageRefHist, e);
    if (e->Test()) return;
    const Options &o = args.opts;
    StrBuf repo;
    if (o['n'] && rh->CheckRepoName(o['n'], &repo, nullptr, nullptr, &MsgGraph::UsageRefHist, e)) return;
    if (GraphGate(rh, e)) return;
    // Asks only for the permission, without the GetRepo lookup that GraphReadableRepo makes first.
    if (o['n']) {
        if (!GraphCanRead(rh, repo, rh->caller->user.USuser, e)) return;
    } else {
        DmFileArgs bundle(rh->dm, rh->services, rh->caller, PB_SUPER, e);
        if (e->Test()) return;
    }
    // An option that was not given is passed as null; without -n the list is not tied to a
    // repository.
    DmReferenceHistoryList list(rh->dm, o['n'] ? &repo : nullptr, o['r'], o['u'], o['t'], o['a'], o['s'], o['e'], e);
    if (e->Test()) return;
    // 0 stands for no limit, which is also what -m 0 gives.
    const int max = o['m'] ? (int)o['m']->Atoi64() : 0;
    int shown = 0;
    while (DmrReferenceHistory *r = list.Next()) {
        if (rh->taggedOutput) {
            ReferenceHistoryTag(rh, *r);
            rh->Invoke("client-FstatInfo");
        } else {
            Error line;
            ReferenceHistoryMessage(*r, &line);
            rh->ReportError(&line);
        }
        // Counts after the row is sent: with -m 2, shown becomes 1 after the first row and 2 after
        // the second, and the loop ends there. With max at 0 the count is not even kept.
        if (max && ++shown >= max) break;
    }
    rh->Release(e);
}

// One row of the dispatch table: the word as typed and the function that serves it.
struct SubCommand {
    const char *word;
    void (*run)(Rh *, Error *);
};

// Searched from the top for an equal word. A handler that has no row here cannot be reached and
// its word is answered with Unknown.
const SubCommand SubCommands[] = {
    {"cat-file", CatFile},
    {"ls-tree", GraphLsTree},
    {"show-ref", GraphShowRef},
    {"update-ref", GraphUpdateRefCmd},
    {"receive-pack", GraphReceivePackCmd},
    {"pack-objects", GraphPackObjectsCmd},
    {"rev-list", GraphRevList},
    {"log", GraphLog},
    {"collect", GraphCollect},
    {"fork-repo", GraphForkRepo},
    {"lfs-push", GraphLfsPushCmd},
    {"lfs-fetch", GraphLfsFetch},
    {"lfs-stat", GraphLfsStat},
    {"ref-hist", RefHist},
    {"verify", GraphVerify},
    {"submodule", GraphSubmodule},
    {"pack-info", GraphPackInfo},
    {"find-base", GraphFindBase},
    {"find-branches", GraphFindBranches},
    {"tag", GraphTagCmd},
    {"tags", GraphTagsCmd},
    {"branches", userGraphBranches},
};

}   // namespace

// The arguments parsed here serve only to find the word; the handler gets rh and builds its own
// RhArgs from it.
void userGraph(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    args.Parse("", Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgGraph::Usage, e);
    if (e->Test()) return;
    const StrPtr &word = args.argv[0];
    // The command has no options of its own: one before the word is wrong.
    if (word.Length() > 1 && word.Text()[0] == '-') {
        // Two messages are set in turn, the option without its dash (n for -n) and then the usage.
        // A lone dash has length 1 and does not come this way.
        e->Set(MsgSupport::OptionInvalid) << StrRef(word.Text() + 1, word.Length() - 1);
        e->Set(MsgGraph::Usage);
        return;
    }
    for (const SubCommand &s : SubCommands) {
        if (word == s.word) {
            s.run(rh, e);
            return;
        }
    }
    e->Set(MsgGraph::Unknown);
}
