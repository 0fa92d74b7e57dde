// describe -n: a commit of a graph repository, the files it changed
// against each of its parents (a root commit against an empty tree) and
// the differences of the changed files.
#include "server/graph/usergraphdescribe.h"

#include <cstring>
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmservices.h"
#include "dm/graph/dmcommitish.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/graphtreewalk.h"
#include "dm/msgdmcontent.h"
#include "lbr/gitobjectstore.h"
#include "lbr/lbr.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/graph/msggraph.h"
#include "server/graph/usergraph.h"
#include "support/digest.h"
#include "support/options.h"
#include "support/protolevels.h"

namespace {

bool Zero(const unsigned char *id) {
    for (int i = 0; i < GraphSha::Size; i++)
        if (id[i]) return false;
    return true;
}

// The blobs of one repository, read from its object store. The store is
// the repository's own, not the workspace's list of repositories: describe
// names the repository and needs no workspace.
class RepoBlobs {
public:
    RepoBlobs(Rh *r, const StrPtr &name) : rh(r), repo(name) {}

    Lbr *Open(const unsigned char *id, Error *e) {
        if (!store) {
            StrBuf pack, mapped;
            DmServices::RepoNamePackDir(repo, pack, e);
            if (e->Test() || !rh->services->MapArchive(pack, mapped, e)) return nullptr;
            store = std::make_unique<GitObjectStore>(mapped);
        }
        const StrBuf hex = ShaHex(id);
        Error find;
        std::unique_ptr<Lbr> blob(store->OpenObject(hex, &find, true));
        if (!blob || find.Test()) {
            e->Set(MsgDmContent::BlobNotFound) << hex;
            return nullptr;
        }
        return blob.release();
    }

    // The content a Git LFS pointer names, in place of the pointer.
    Lbr *OpenContent(const unsigned char *id, Error *e) {
        std::unique_ptr<Lbr> blob(Open(id, e));
        auto *git = dynamic_cast<LbrGit *>(blob.get());
        if (!git) return blob.release();
        Error scan;
        if (!git->IsLfsPointer(&scan) || scan.Test()) return blob.release();
        const StrBuf oid(git->LfsOid(&scan));
        return rh->services->OpenLfsObject(repo, oid, e);
    }

private:
    Rh *rh;
    StrBuf repo;
    std::unique_ptr<GitObjectStore> store;
};

// The file rows of the commit against each parent in turn; the first
// parent missing ends the comparison.
void ChangedFiles(GraphCache *cache, GraphCommit *commit, const StrPtr &repo, DbArray &rows, Error *e) {
    GraphTreeNode *tree = GetCommitTree(cache, commit, e);
    const std::vector<GraphSha> *parents = e->Test() ? nullptr : commit->Parents(e);
    if (e->Test()) return;
    const GraphSha id = commit->Id();
    if (!parents || parents->empty()) {
        TreeDiff(nullptr, tree, repo, StrRef(""), rows, nullptr, &id, e);
        return;
    }
    for (const GraphSha &p : *parents) {
        GraphCommit *parent = cache->GetCommit(p, e);
        if (!parent || e->Test()) return;
        GraphTreeNode *ptree = GetCommitTree(cache, parent, e);
        if (e->Test()) return;
        TreeDiff(ptree, tree, repo, StrRef(""), rows, nullptr, &id, e);
        if (e->Test()) return;
    }
}

const DmpGraphRev &Row(DbArray &rows, int i) { return *(const DmpGraphRev *)rows.Get(i); }

void SendTagged(Rh *rh, GraphCommit *commit, DbArray &rows, Error *e) {
    commit->TagNoAction(rh, e);
    if (e->Test()) return;
    rh->SendFstatPartial();
    for (int i = 0; i < rows.Count(); i++) {
        const DmpGraphRev &r = Row(rows, i);
        rh->SetVar(StrBuf() << "depotFile" << i, r.REdfile);
        rh->SetVar(StrBuf() << "action" << i, DmvFmtAction(r.REaction, rh->ActionTextLevel()));
        rh->SendFstatPartial();
    }
    rh->Invoke("client-FstatInfo");
}

// One file's difference (or, for an add, its content). False when the
// differences stop.
bool SendDifference(Rh *rh, RepoBlobs &blobs, const DmpGraphRev &r, bool added, const StrPtr &diffFlags) {
    const bool edit = r.REaction == ActEdit, add = r.REaction == ActAdd;
    if (!edit && !added) return true;
    Error header;
    header.Set(MsgUserGraphDescribe::FileHeader)
        << r.REdfile << DmvFileType::Fmt(r.REtype, rh->FullFileTypes(Rh::LevelOf::Protocol));
    rh->SendErrorText(&header);
    static const StrRef no("no");
    Error fe;
    if (edit) {
        std::unique_ptr<Lbr> a(blobs.Open(r.REpbsha, &fe));
        std::unique_ptr<Lbr> b(a ? blobs.Open(r.REbsha, &fe) : nullptr);
        if (a && b) rh->DiffLbrFiles(&no, a.get(), b.get(), nullptr, nullptr, 0, diffFlags, &fe);
    } else if (add && DmvFileType::DiffableAsRcs(r.REtype)) {
        std::unique_ptr<Lbr> b(blobs.OpenContent(r.REbsha, &fe));
        if (b) rh->SendLbrText(&no, b.get(), nullptr, 0, 0, &fe);
    }
    // A deleted file shows its header only: its content is in the parent,
    // and a difference against nothing would only repeat it.
    return !rh->ReportIfError(&fe);
}

}   // namespace

void usergraphdescribe(Rh *rh, Error *e) {
    RhArgs argList(rh);
    argList.Parse("ad:n:s", Options::ONE, MsgUserGraphDescribe::Usage, e);
    if (e->Test()) return;
    Options &o = argList.opts;
    const bool added = o['a'] != nullptr, shortForm = o['s'] != nullptr;
    StrBuf diffFlags;
    for (int i = 0; const StrPtr *d = o.GetValue('d', 0, i); i++) diffFlags << *d;
    StrBuf repo;
    if (rh->CheckRepoName(o['n'], &repo, nullptr, nullptr, &MsgUserGraphDescribe::Usage, e)) return;
    std::unique_ptr<DmCommitish> commitish(rh->dm->GetCommitish(repo, &argList.argv[0], e));
    if (e->Test()) return;
    if (!commitish || !commitish->FirstInclude()) {
        e->Set(MsgGraph::NoCommitNamed) << argList.argv[0];
        return;
    }
    const GraphSha id = *commitish->FirstInclude();
    if (!GraphCanRead(rh, repo, rh->caller->user.USuser, e)) return;
    GraphCache *cache = rh->dm->GetGraphCache(e);
    if (!cache) return;
    GraphCommit *commit = cache->GetCommit(id, e);
    if (e->Test()) return;
    if (!commit) {
        e->Set(MsgGraph::NoCommitNamed) << ShaHex(id.bytes);
        return;
    }
    DbArray rows(GraphRevLayout());
    ChangedFiles(cache, commit, repo, rows, e);
    if (e->Test()) return;
    RepoBlobs blobs(rh, repo);
    // The commit object alone is not the commit: without the first file's
    // content it is reported as not there.
    if (rows.Count() && !Zero(Row(rows, 0).REbsha)) {
        Error probe;
        std::unique_ptr<Lbr> first(blobs.Open(Row(rows, 0).REbsha, &probe));
        if (probe.CheckId(MsgDmContent::BlobNotFound)) {
            e->Set(MsgUserGraphDescribe::CommitNotFound) << ShaHex(id.bytes) << StripGitSuffix(repo);
            return;
        }
    }
    if (rh->taggedOutput) {
        SendTagged(rh, commit, rows, e);
        if (!e->Test()) rh->Release(e);
        return;
    }
    // The log form names a merge's parents by their first eight digits.
    Error line;
    commit->Log(&line);
    if (line.GetSeverity() > E_INFO) {
        *e = line;
        return;
    }
    rh->ReportError(&line);
    line.Set(MsgUserGraphDescribe::AffectedFiles);
    rh->ReportError(&line);
    for (int i = 0; i < rows.Count(); i++) {
        if (rh->IsTerminated()) return;
        const DmpGraphRev &r = Row(rows, i);
        line.Set(MsgUserGraphDescribe::AffectedFile) << r.REdfile << DmvFmtAction(r.REaction, rh->ActionTextLevel());
        rh->ReportError(&line);
    }
    if (!shortForm) {
        line.Set(MsgUserGraphDescribe::Differences);
        rh->ReportError(&line);
        for (int i = 0; i < rows.Count(); i++) {
            if (rh->IsTerminated()) return;
            if (!SendDifference(rh, blobs, Row(rows, i), added, diffFlags)) break;
        }
    }
    rh->Release(e);
}
