// Fetching from a graph repository: pack-objects (a git pack of commits
// and everything they reach, or of every reference), lfs-fetch (one LFS
// object) and lfs-stat (which LFS objects the repository holds). A pack
// is written into a temporary file first and streamed from there; the
// file goes when the command ends, however it ends.
#include <memory>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/graph/dmcommitish.h"
#include "dm/graph/dmrefs.h"
#include "dm/graph/graphpackobjects.h"
#include "dm/graph/graphpermcheck.h"
#include "dm/ident/dmprotect.h"
#include "lbr/lbr.h"
#include "schema/dmrrows.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhservicecheck.h"
#include "server/graph/msggraph.h"
#include "server/graph/usergraph.h"
#include "support/digest.h"
#include "support/protolevels.h"
#include "sys/filesys.h"
#include "sys/pathsys.h"

namespace {

// Three commands share one pattern: a GraphFetchState parses the flags, passes the gate and checks
// the read right, then the command sends its answer. SendFile streams whatever localPath names, a
// temporary pack or a stored LFS object, and packWritten tells the two apart. Setup has to run
// before Gate and Gate before CanRead, because these steps settle the user whose right is checked.
constexpr int StreamChunk = 16384;
constexpr const char *Handle = "pack-objects";

// What one fetch command holds; the temporary pack goes with it.
struct GraphFetchState {
    explicit GraphFetchState(Rh *r) : rh(r) {}
    ~GraphFetchState() { RemovePack(); }
    // Before the release: a client that saw the command end finds no
    // temporary left behind.
    void RemovePack() {
        // The read handle and the packer go before the unlink, as some platforms refuse to delete
        // an open file. The packer was also given a raw pointer to commits, which member order
        // alone would destroy before it.
        file.reset();
        packer.reset();
        // The flag is needed besides the path: for the LFS commands localPath names the stored
        // object itself, which must stay. The length test covers a Write that failed before it
        // named a file.
        if (packWritten && localPath.Length()) {
            std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
            f->Set(localPath);
            Error ignored;
            if (f->Stat() & FSF_EXISTS) f->Unlink(&ignored);
        }
        packWritten = false;
    }
    GraphFetchState(const GraphFetchState &) = delete;
    GraphFetchState &operator=(const GraphFetchState &) = delete;

    // Parse, the repository, -o and -u.
    bool Setup(RhArgs &args, const char *flags, int argFlags, const ErrorId &usage, bool needOutput, Error *e);
    // The service check and the gate.
    bool Gate(Error *e);
    // False with e clear means the right is missing; false with e set means the check itself
    // failed. Callers test e first, so a denial message is not laid over a real error.
    bool CanRead(Error *e) {
        perms = std::make_unique<GraphPermCheck>(rh->dm, rh->services, rh->caller, repo, user, e);
        return !e->Test() && perms->CanRead(e);
    }
    // Streams localPath to the client's path.
    void SendFile(const StrPtr &clientPath, Error *e);

    Rh *rh;
    std::unique_ptr<DmFileArgs> fileArgs;
    std::unique_ptr<GraphPackObjects> packer;
    std::unique_ptr<GraphPermCheck> perms;
    std::unique_ptr<DmCommitish> commits;
    StrBuf outputDir, localPath, outputName, repo, depot, user;
    bool packWritten = false;
    std::unique_ptr<FileSys> file;
};

bool GraphFetchState::Setup(RhArgs &args, const char *flags, int argFlags, const ErrorId &usage, bool needOutput,
                            Error *e) {
    args.Parse(flags, argFlags, usage, e);
    if (e->Test()) return false;
    const Options &o = args.opts;
    if (rh->CheckRepoName(o['n'], &repo, nullptr, &depot, &usage, e)) return false;
    if (needOutput && !o['o']) return e->Set(usage), false;
    if (o['o']) outputDir.Set(*o['o']);
    if (o['u']) {
        user.Set(*o['u']);
        DmvValidateName(user, VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK, e);
    }
    return !e->Test();
}

bool GraphFetchState::Gate(Error *e) {
    if (rh->CheckService(SVCF_META_READ | SVCF_ARCHIVE_READ, e)) return false;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return false;
    // Without -u the command's own user.
    if (user.IsEmpty()) user.Set(rh->caller->user.USuser);
    return true;
}

void GraphFetchState::SendFile(const StrPtr &clientPath, Error *e) {
    file = FileSys::Create(FST_BINARY);
    file->Set(localPath);
    file->Open(FOM_READ, e);
    if (e->Test()) return;
    int type = 0;
    DmvFileType::ParseFull(type, StrRef("ubinary"), e);
    if (e->Test()) return;
    rh->SetVar("path", clientPath);
    rh->SetVar("handle", Handle);
    rh->SetFileType(type, 0, 0);
    rh->Invoke("client-OpenFile");
    // A file of 40000 bytes goes out as 16384, 16384 and 7232 bytes, and the read of 0 after that
    // ends the loop. An empty file sends just the open and the close.
    while (!rh->IsTerminated()) {
        StrBuf *data = rh->MakeVar("data");
        char *p = data->Alloc(StreamChunk);
        const int n = file->Read(p, StreamChunk, e);
        // The variable is made before the read, so its length is set for each outcome: n bytes, or
        // 0 at the end of the file and after an error.
        data->SetLength(n > 0 && !e->Test() ? n : 0);
        if (e->Test() || n <= 0) break;
        rh->SetVar("handle", Handle);
        rh->Invoke("client-WriteFile");
    }
    Error ce;
    file->Close(&ce);
    // commit is set only when the file was read to its end and the connection still stands. The
    // close is sent in the other cases too, but without commit, which marks the transfer as
    // incomplete.
    if (!rh->IsTerminated() && !e->Test()) rh->SetVar("commit");
    rh->SetVar("handle", Handle);
    rh->Invoke("client-CloseFile");
}

// Exactly 64 hex digits, made lower case: git-lfs names its files so,
// and an id in another case must find the same file.
bool Sha256Id(const StrPtr &text, StrBuf &out, const ErrorId &usage, Error *e) {
    unsigned char id[Sha256::Size];
    if (!Sha256::FromHex(text, id)) {
        e->Set(MsgGraph::NotSha256) << text;
        e->Set(usage);
        return false;
    }
    out.Clear();
    Sha256::FmtHex(id, out);
    return true;
}

// A directory counts as missing. When size is wanted and the file cannot be opened, the answer is
// still true with a size of 0, so 0 does not prove an empty file.
bool FileExists(const StrPtr &path, int64_t *size) {
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    f->Set(path);
    const int s = f->Stat();
    if (!(s & FSF_EXISTS) || (s & FSF_DIRECTORY)) return false;
    if (size) {
        Error oe;
        f->Open(FOM_READ, &oe);
        *size = oe.Test() ? 0 : f->GetSize();
        f->Close(&oe);
    }
    return true;
}

void ResolveCommits(GraphFetchState &st, RhArgs &args, Error *e) {
    Rh *rh = st.rh;
    if (args.opts['a']) {
        DmReferenceList refs(rh->dm, &st.repo, nullptr, e);
        if (e->Test()) return;
        while (DmrReference *r = refs.Next()) {
            if (rh->IsTerminated()) return;
            if (r->RFtype == 3 || r->RFtype == 4) continue;   // workspaces' head and have
            GraphSha id;
            id.Set(r->RFref);
            // The first reference creates the set and later ones are added to it. A repository
            // without usable references therefore leaves commits null, which the caller reports as
            // empty.
            if (!st.commits) st.commits = std::make_unique<DmCommitish>(rh->dm, id, e);
            else st.commits->AddSha(rh->dm, id, e);
            if (e->Test()) return;
        }
        return;
    }
    // The first argument, or null when there is none, creates the set, so the loop starts at 1: of
    // three arguments it adds argv[1] and argv[2].
    st.commits.reset(rh->dm->GetCommitish(st.repo, args.argc ? &args.argv[0] : nullptr, e));
    for (int i = 1; st.commits && i < args.argc && !e->Test(); ++i) st.commits->Add(rh->dm, args.argv[i], e);
}

}   // namespace

void GraphPackObjectsCmd(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.DropFirst();
    GraphFetchState st(rh);
    if (!st.Setup(args, "an:u:o:", Options::ANY, MsgGraph::UsagePackObjects, true, e)) return;
    // -a already selects the commits, so further arguments are refused and not silently ignored.
    if (args.opts['a'] && args.argc) return e->Set(MsgGraph::UsagePackObjects), void();
    if (rh->apiLevel < ClientLevels::GraphCommands) return e->Set(MsgGraph::ApiIncompatible), void();
    if (!st.Gate(e)) return;
    st.fileArgs = std::make_unique<DmFileArgs>(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;

    ResolveCommits(st, args, e);
    if (e->Test()) return;
    if (!st.commits) {
        // A warning: the command ends well, with nothing to send.
        Error empty;
        empty.Set(MsgGraph::RepoEmpty) << st.repo;
        rh->ReportError(&empty);
        rh->Release(e);
        return;
    }
    DmrRepo row;
    if (!rh->dm->GetRepo(st.repo, row, 2, e)) return;
    if (!st.CanRead(e)) {
        if (!e->Test()) e->Set(MsgGraph::AccessDenied) << st.repo;
        return;
    }
    st.packer = std::make_unique<GraphPackObjects>(rh->dm, rh->services, st.fileArgs.get(), st.depot, st.repo,
                                                   st.commits.get(), e);
    if (e->Test()) return;

    // Set before Write, so that a pack left half written by a failure is removed as well.
    st.packWritten = true;
    st.packer->Write(st.localPath, st.outputName, e);
    if (e->Test()) return;

    std::unique_ptr<PathSys> client = PathSys::Create();
    client->SetLocal(st.outputDir, st.outputName);
    // A separate Error lets the command go on after a failed transfer: the pack name is sent and
    // the audit step is reached first, and then the failure is passed to e.
    Error stream;
    st.SendFile(*client, &stream);
    rh->SetVar("packName", st.outputName);
    rh->Invoke("client-FstatInfo");
    DmrRev audit;
    audit.REdfile.Set(StripGitSuffix(st.repo));
    Error ve;
    DmvValidateName(audit.REdfile, VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC, &ve);
    if (!ve.Test()) rh->AuditFile(audit, Rh::ACCESS_PACK_OBJECTS, 0);
    if (stream.Test()) return *e = stream, void();
    if (rh->IsTerminated()) return;

    while (const DmCommitish::Match *m = st.commits->NextMatch()) {
        StrBuf hex;
        m->id.Fmt(hex);
        rh->SetVar("ref", m->name);
        rh->SetVar("sha", hex);
        rh->Invoke("client-FstatInfo");
    }
    st.RemovePack();
    rh->Release(e);
}

void GraphLfsFetch(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.DropFirst();
    GraphFetchState st(rh);
    const ErrorId &usage = MsgGraph::UsageLfsFetch;
    if (!st.Setup(args, "u:n:o:r:", Options::ANY, usage, true, e)) return;
    DmrRepo row;
    if (!st.Gate(e) || !rh->dm->GetRepo(st.repo, row, 2, e)) return;
    const StrPtr *r = args.opts['r'];
    if (!r) return e->Set(usage), void();
    StrBuf oid;
    if (!Sha256Id(*r, oid, usage, e)) return;
    st.outputName.Set(*args.opts['o']);
    if (!rh->services->LfsObjectPath(st.repo, oid, st.localPath, e)) return;
    // The right is checked before the file is looked for, so a user without it gets the same
    // answer whether or not the object exists.
    if (!st.CanRead(e)) {
        if (!e->Test()) e->Set(MsgGraph::LfsNoPermission) << st.user << st.repo;
        return;
    }
    if (!FileExists(st.localPath, nullptr)) return e->Set(MsgGraph::LfsNotFound) << *r, void();
    st.SendFile(st.outputName, e);
    if (!e->Test()) rh->Release(e);
}

void GraphLfsStat(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.DropFirst();
    GraphFetchState st(rh);
    const ErrorId &usage = MsgGraph::UsageLfsStat;
    if (!st.Setup(args, "u:n:", Options::ANY, usage, false, e)) return;
    DmrRepo row;
    if (!st.Gate(e) || !rh->dm->GetRepo(st.repo, row, 2, e)) return;
    if (!st.CanRead(e)) {
        if (!e->Test()) e->Set(MsgGraph::LfsNoPermission) << st.user << st.repo;
        return;
    }
    for (int i = 0; i < args.argc; ++i) {
        StrBuf oid;
        // Ids are handled one at a time: a malformed one ends the command after those before it
        // have been answered.
        if (!Sha256Id(args.argv[i], oid, usage, e)) return;
        st.localPath.Clear();
        if (!rh->services->LfsObjectPath(st.repo, oid, st.localPath, e)) return;
        // The id goes back as typed, which may differ in case from the oid used for the path. An
        // absent object is reported by leaving out size.
        rh->SetVar("oid", args.argv[i]);
        int64_t size = 0;
        if (FileExists(st.localPath, &size)) rh->SetVar("size", StrNum(size));
        rh->Invoke("client-FstatInfo");
    }
    rh->Release(e);
}
