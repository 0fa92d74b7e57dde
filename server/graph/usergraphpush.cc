// Pushes into a graph repository: receive-pack (pack files, their indexes
// and loose objects, with or without reference updates) and update-ref
// (reference updates only). The client sends each file it is asked for
// through the "dm-Rpack" callbacks; the objects are imported, every
// reference update is checked, and the references are written with their
// history.
//
// A pushed file is written under a temporary name beside its archive path
// and renamed into place only once it arrived whole, so a file found in
// the archive is always a whole one and a broken transfer is sent again
// by the next push.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/journal.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/graph/dmrefs.h"
#include "dm/graph/dmrefupdate.h"
#include "dm/graph/dmrepoindex.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/graphimport.h"
#include "dm/graph/graphobjects.h"
#include "dm/graph/graphpermcheck.h"
#include "dm/graph/graphtreecheck.h"
#include "dm/graph/graphtreewalk.h"
#include "dm/graph/msggraphdata.h"
#include "dm/graph/packedrefs.h"
#include "dm/ident/dmprotect.h"
#include "dm/ident/msgdmident.h"
#include "lbr/gitobjectstore.h"
#include "lbr/gitpack.h"
#include "lbr/msggit.h"
#include "schema/dmrrows.h"
#include "schema/graphvocab.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serverlocks.h"
#include "server/graph/msggraph.h"
#include "server/graph/msggraphmaint.h"
#include "server/graph/usergraph.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/hashmap.h"
#include "support/msgsupport.h"
#include "support/protolevels.h"
#include "support/strarray.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "sys/filesys.h"

namespace {

// Takes a push from its options to written references, with one GraphReceivePack holding the state
// of the command. Run goes through setup, transfer and import, validation, commit, indexing and
// the discarding of old archives, and each stage needs the results of the one before. ReceiveFile
// drives a transfer: it installs a GitFileHandle under this one fixed name and asks the client for
// the file, and the dmRpack functions at the end find the handle again by that name. Transfers
// therefore run one after another. An error in e stops the command, while an error in a RefUpdate
// takes out that reference alone unless the push is atomic.
constexpr const char *HandleName = "receive-pack";
constexpr const char *Func2Name = "dm-Rpack";
// TrigStart runs at the end of Setup and TrigLfsPush at the end of SetupLfs, and both can stop the
// push. TrigReference runs before the references are written and can refuse one of them.
// TrigReferenceComplete and TrigComplete run after the write, and their failures are ignored.
enum { TrigStart = 27, TrigComplete = 28, TrigReference = 29, TrigReferenceComplete = 30, TrigLfsPush = 31 };
// A KindRefs file is a temporary list of reference updates that does not enter the files vector.
// KindLfs is used by lfs-push alone.
enum { KindRefs = 0, KindLoose = 1, KindPack = 2, KindIndex = 3, KindLfs = 4 };

bool GraphDebug(int level) { return Tunables::Get(DT_GRAPH) >= level; }

// One pushed file.
struct GraphPushFile {
    // clientName is the path as the client gave it and is sent back to ask for the file. fileName
    // is its last component, and archivePath is where depotPath maps to on the server's disk.
    StrBuf clientName, fileName, depotPath, archivePath;
    // Set for loose objects only, from the directory and file name; sha256 below is filled for LFS
    // objects only.
    GraphSha objectId;
    unsigned char sha256[Sha256::Size] = {};
    int kind = 0;
    // Whether the archive already had the file when it was listed. Such a file is not asked for
    // again, and DropBroughtFiles leaves it alone because this push did not bring it.
    bool present = false;
};

// One transfer under "receive-pack": written into a temporary file beside
// the destination, renamed onto it when the client completes.
class GitFileHandle : public LastChance {
public:
    explicit GitFileHandle(const StrPtr &destination) : target(destination) {
        file = FileSys::Create(FST_BINARY);
        file->MakeLocalTemp(destination);
    }
    // An unfinished temporary file goes with the object.
    ~GitFileHandle() override = default;

    // A failure is latched with SetError, after which the later calls on this handle do nothing.
    // The client may go on sending data; ReceiveFile learns of the failure at the end.
    void Open(Error *e) {
        if (IsError()) return;
        file->MkDir(e);
        if (!e->Test()) file->Open(FOM_WRITE, e);
        if (e->Test()) SetError();
        opened = !e->Test();
    }
    void Write(const StrPtr &data, Error *e) {
        if (IsError() || !opened) return;
        // The digest takes the same bytes in the same order as the file, so Complete can judge the
        // content without reading it back.
        if (digest) digest->Update(data);
        file->Write(data.Text(), data.Length(), e);
        if (e->Test()) SetError();
    }
    void Complete(Error *e) {
        if (IsError()) return;
        if (!opened) {
            // Nothing was written: no file to put in place.
            SetError();
            return;
        }
        // The file is closed before the digest is compared and the rename is done, so an error
        // that shows up only at closing still keeps the file from getting its final name.
        file->Close(e);
        if (e->Test()) return SetError();
        if (digest) {
            unsigned char actual[Sha256::Size];
            digest->Final(actual);
            // A mismatch returns before the rename, so an LFS object with other content than its
            // name promises does not reach its archive path.
            if (memcmp(actual, expected, sizeof actual)) {
                StrBuf a, x;
                Sha256::FmtHex(actual, a);
                Sha256::FmtHex(expected, x);
                e->Set(MsgGraph::LfsShaMismatch) << a << x;
                SetError();
                return;
            }
        }
        std::unique_ptr<FileSys> to(FileSys::Create(FST_BINARY));
        to->Set(target);
        file->Rename(to.get(), e);
        if (e->Test()) SetError();
    }
    // Has to be called before the first Write. Data written without a digest object is not
    // counted, and the comparison in Complete would then fail.
    void ExpectSha256(const unsigned char *want) {
        digest = std::make_unique<Sha256>();
        memcpy(expected, want, sizeof expected);
    }

private:
    std::unique_ptr<FileSys> file;
    StrBuf target;
    bool opened = false;
    unsigned char expected[Sha256::Size] = {};
    std::unique_ptr<Sha256> digest;
};

// Null comes with e set, whether the variable is missing, the handle is unknown or it is of
// another class, so callers test the pointer alone. The cast is checked because the handle table
// stores the base class LastChance.
GitFileHandle *FindHandle(Rh *rh, Error *e) {
    StrPtr *name = rh->GetVar("handle", e);
    if (e->Test()) return nullptr;
    LastChance *h = rh->Handles().Get(*name, e);
    if (e->Test()) return nullptr;
    auto *fh = dynamic_cast<GitFileHandle *>(h);
    if (!fh) e->Set(MsgSupport::NoSuchHandle) << *name;
    return fh;
}

// Failures have two levels. e ends the command, while RefUpdate::error marks a single reference,
// which the later checks then skip through Live. EscalateAtomic is the step that turns the second
// kind into the first.
class GraphReceivePack {
public:
    // updateRef matters only in Setup, where it selects the options and the usage message; after
    // that both commands take the same path.
    GraphReceivePack(Rh *r, bool updateRef) : rh(r), updateOnly(updateRef) {}
    ~GraphReceivePack() {
        for (RefUpdate *u : refs) delete u;
    }

    void Run(Error *e);
    // lfs-push: one LFS object into the repository's archive.
    void RunLfs(Error *e);

private:
    bool Setup(Error *e);
    bool SetupLfs(Error *e);
    bool LoadTriggers(Error *e);
    void AddFile(const StrPtr &name, Error *e);
    void PairIndexes(Error *e);
    void AddRefArg(const StrPtr &arg, int base, Error *e);
    void AddRefFile(const StrPtr &name, bool forced, Error *e);
    bool ReadUpdateLines(const StrPtr &path, Error *e);
    void ReadPackedRefs(const StrPtr &path, int base, Error *e);
    void AddRefUpdate(std::unique_ptr<RefUpdate> u, Error *e);
    bool NewRef(StrBuf &name, int &kind, Error *e);
    bool Exists(RefUpdate &u, DmrReference &row, Error *e);
    int ReceiveFile(GraphPushFile &f, Error *e);
    void TransferAndImport(Error *e);
    void Validate(Error *e);
    void CheckTrees(Error *e);
    void CheckImportProtections(Error *e);
    void LockRefs(Error *e);
    void CheckExpected(Error *e);
    void CheckFastForward(Error *e);
    void CheckRefPermissions(Error *e);
    void EscalateAtomic(Error *e);
    void Commit(Error *e);
    void RunRefTriggers(int type, bool all, Error *e);
    void UpdateGraphIndex(Error *e);
    void DiscardArchives(Error *e);
    void Note(int action, const StrPtr &file, Error *e, const char *command = "receive-pack");
    void Report();
    // After a refusal for size or depth: the files this push brought go.
    void DropBroughtFiles(Error *e);
    bool Live(const RefUpdate *u) const { return !u->Failed(); }
    GitObjectStore *Store(Error *e);

    Rh *rh;
    bool updateOnly;
    // Initialised from rh, so it has to stay declared after it: members are initialised in the
    // order of declaration.
    RhArgs args{rh};
    // import keeps being handed this pointer's object, so it is declared first and destroyed after
    // import.
    std::unique_ptr<DmFileArgs> fileArgs;
    StrBuf repo, depot, pusher;
    std::unique_ptr<GraphImport> import;
    std::unique_ptr<GraphPermCheck> perms;
    // These are owning raw pointers, freed by the destructor. They are plain pointers because the
    // whole vector is passed to VerifyReferenceUpdates and UpdateReferences.
    std::vector<RefUpdate *> refs;
    std::vector<GraphPushFile> files;
    std::unique_ptr<RhTrigger> triggers;
    std::unique_ptr<GitObjectStore> store;
    bool atomic = false, verbose = false, mirror = false;
    // Below zero means that --discard-archives was not given. Zero is a valid value, under which
    // age alone protects no file with a past modification time.
    int64_t discardDays = -1;
};

bool GraphReceivePack::Setup(Error *e) {
    args.DropFirst();
    const ErrorId &usage = updateOnly ? MsgGraph::UsageUpdateRef : MsgGraph::UsageReceivePack;
    if (updateOnly) {
        args.Parse("n:u:r:F:v", Options::NONE, usage, e);
    } else {
        enum : int { Atomic = RhLong::Own, Mirror, DiscardArchives };
        static const RhLong longs[] = {
            {"--atomic", Atomic, RhLong::Flag},
            {"--mirror", Mirror, RhLong::Flag},
            {"--discard-archives", DiscardArchives, RhLong::Value},
        };
        // A bad --discard-archives is answered before the options are.
        Error parsed;
        args.Parse(longs, "n:u:i:r:F:p:P:v", Options::NONE, usage, &parsed);
        atomic = args.Taken(Atomic) != nullptr;
        mirror = args.Taken(Mirror) != nullptr;
        if (const StrPtr *discard = args.Taken(DiscardArchives)) {
            const char *p = discard->Text();
            // An empty value is refused, and so is anything but digits: "30" passes, while "",
            // "-1" and "7d" get the usage message.
            bool digits = discard->Length() > 0;
            for (; *p; ++p) digits = digits && *p >= '0' && *p <= '9';
            if (!digits) return e->Set(MsgGraph::UsageReceivePack), false;
            discardDays = discard->Atoi64();
        }
        if (parsed.Test()) *e = parsed;
    }
    if (e->Test()) return false;
    const Options &o = args.opts;
    if (rh->CheckRepoName(o['n'], &repo, nullptr, &depot, &usage, e)) return false;
    if (o['u']) {
        pusher.Set(*o['u']);
        DmvValidateName(pusher, VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK, e);
        if (e->Test()) return false;
    }
    if (rh->apiLevel < ClientLevels::GraphCommands) return e->Set(MsgGraph::ApiIncompatible), false;
    if (rh->CheckService(SVCF_META_RW | SVCF_ARCHIVE_RW, e)) return false;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return false;
    if (rh->services) rh->services->CheckDiskSpace(-1, 0, e);
    if (e->Test()) return false;
    fileArgs = std::make_unique<DmFileArgs>(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return false;
    // Without -u the pusher is the caller. The name is settled before import and perms are built,
    // because both take it and the messages about refused rights show it.
    if (pusher.IsEmpty()) pusher.Set(rh->caller->user.USuser);
    verbose = o['v'] != nullptr;

    import = std::make_unique<GraphImport>(rh->dm, fileArgs.get(), depot, repo, pusher, e);
    if (e->Test()) return false;
    const DmrRepo &row = import->Repo();
    // The option and the repository have to agree. With --mirror the repository must exist and
    // have a mirror configured; without it, a repository that has one is refused.
    if (mirror) {
        if (!import->RepoExists()) return e->Set(MsgDmIdent::NoSuchRepo) << StripGitSuffix(repo), false;
        if (row.RPmirror.IsEmpty()) return e->Set(MsgGraph::MirrorNotConfigured) << repo, false;
    } else if (import->RepoExists() && !row.RPmirror.IsEmpty()) {
        return e->Set(MsgGraph::MirrorOnly) << repo, false;
    }
    for (int i = 0; const StrPtr *v = o.GetValue('i', 0, i); ++i) {
        AddFile(*v, e);
        if (e->Test()) return false;
    }
    // Runs after the last -i, since it can tell that an index is missing only when the whole list
    // is known.
    PairIndexes(e);
    for (int flag : {'r', 'F'})
        for (int i = 0; const StrPtr *v = e->Test() ? nullptr : o.GetValue(flag, 0, i); ++i)
            AddRefArg(*v, flag == 'r' ? 1 : 2, e);
    // These lists travel during Setup, ahead of the archive files, because the set of references
    // has to be complete before the expected values are checked. The loop condition tests e, so
    // the first error ends the reading.
    for (int flag : {'p', 'P'})
        for (int i = 0; const StrPtr *v = e->Test() ? nullptr : o.GetValue(flag, 0, i); ++i)
            AddRefFile(*v, flag == 'P', e);
    if (e->Test()) return false;
    if (refs.empty() && files.empty()) return e->Set(MsgGraph::UsageReceivePack), false;

    perms = std::make_unique<GraphPermCheck>(rh->dm, rh->services, rh->caller, repo, pusher, e);
    if (e->Test()) return false;
    // An empty import covers two cases. A repository that does not exist needs the right to create
    // one, and an existing one without content needs the right to write everywhere. CreateRepo is
    // called in both.
    if (import->IsEmpty()) {
        if (!import->RepoExists()) {
            if (!perms->CanCreateRepo(e)) {
                // The permission calls return false both for a refusal and for a failed lookup.
                // The refusal message is set only when e is clear, so that it does not hide the
                // real error.
                if (!e->Test()) e->Set(MsgGraph::NoCreateRepo) << pusher << StripGitSuffix(repo);
                return false;
            }
        } else if (!perms->CanWriteAll(e)) {
            if (!e->Test()) e->Set(MsgGraph::NoInitialImport) << pusher << repo;
            return false;
        }
        if (!import->CreateRepo(nullptr, e)) return false;
    }
    if (discardDays >= 0) {
        if (!perms->CheckAdmin(e)) {
            if (!e->Test()) e->Set(MsgGraph::NoDiscardAdmin) << pusher << StripGitSuffix(repo);
            return false;
        }
    }
    // Expected values already wrong fail before any file travels.
    if (!import->IsEmpty()) {
        // Validate repeats this check once the references are locked, because they may move while
        // the files are on their way. This early run only saves a transfer that is bound to fail.
        CheckExpected(e);
        if (e->Test()) return false;
    }
    if (!LoadTriggers(e)) return false;
    // A mirror push skips the start and reference triggers. They are loaded all the same, because
    // Run ends with TrigComplete in either case.
    if (mirror) return true;
    triggers->RunType(TrigStart, e);
    return !e->Test();
}

bool GraphReceivePack::LoadTriggers(Error *e) {
    StrBuf path;
    // Triggers are looked up by a path made from the repository name without its suffix, followed
    // by "/trigger". The variables set below stay in place for each later RunType.
    path << StripGitSuffix(repo) << "/trigger";
    DmvValidateName(path, 0x80, e);
    if (e->Test()) return false;
    triggers = std::make_unique<RhTrigger>(rh, RhTrigger::ByPath{}, path, e);
    if (e->Test()) return false;
    triggers->SetVar("depotName", depot);
    triggers->SetVar("repo", repo);
    triggers->SetVar("repoName", StripGitSuffix(repo));
    triggers->SetVar("pusher", pusher);
    return true;
}

bool GraphReceivePack::SetupLfs(Error *e) {
    args.DropFirst();
    const ErrorId &usage = MsgGraphMaint::UsageLfsPush;
    args.Parse("n:u:i:r:", Options::NONE, usage, e);
    if (e->Test()) return false;
    const Options &o = args.opts;
    if (rh->CheckRepoName(o['n'], &repo, nullptr, &depot, &usage, e)) return false;
    if (o['u']) {
        pusher.Set(*o['u']);
        DmvValidateName(pusher, VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK, e);
        if (e->Test()) return false;
    }
    if (rh->CheckService(SVCF_META_RW | SVCF_ARCHIVE_RW, e)) return false;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return false;
    fileArgs = std::make_unique<DmFileArgs>(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return false;
    if (pusher.IsEmpty()) pusher.Set(rh->caller->user.USuser);
    const StrPtr *client = o['i'], *digest = o['r'];
    // Both options are needed here: -i names the client's file and -r gives its SHA-256, which
    // becomes the name in the archive.
    if (!client || !digest) return e->Set(usage), false;
    GraphPushFile f;
    if (!Sha256::FromHex(*digest, f.sha256)) {
        e->Set(MsgGraph::NotSha256) << *digest;
        e->Set(usage);
        return false;
    }
    f.clientName.Set(*client);
    f.kind = KindLfs;
    // The lower-case name git-lfs and lfs-fetch use, whatever the case of -r.
    StrBuf hex;
    Sha256::FmtHex(f.sha256, hex);
    // The 64 hex digits are split 2, 2 and 60: a digest starting with abcdef is stored under
    // objects/lfs/ab/cd/ in a file whose name starts with ef.
    f.depotPath << repo << "/objects/lfs/" << StrRef(hex.Text(), 2) << "/" << StrRef(hex.Text() + 2, 2) << "/"
                << StrRef(hex.Text() + 4, hex.Length() - 4);
    if (!rh->services->MapArchive(f.depotPath, f.archivePath, e)) {
        if (!e->Test()) e->Set(MsgGraph::NoGraphDepotNamed) << depot;
        return false;
    }
    f.present = FileSys::FileExists(f.archivePath.Text());
    files.push_back(std::move(f));

    import = std::make_unique<GraphImport>(rh->dm, fileArgs.get(), depot, repo, pusher, e);
    if (e->Test()) return false;
    perms = std::make_unique<GraphPermCheck>(rh->dm, rh->services, rh->caller, repo, pusher, e);
    if (e->Test()) return false;
    if (!import->RepoExists()) {
        if (!perms->CanCreateRepo(e)) {
            if (!e->Test()) e->Set(MsgGraph::NoCreateRepo) << pusher << StripGitSuffix(repo);
            return false;
        }
        if (!import->CreateRepo(nullptr, e)) return false;
    }
    // The row is read afresh, after CreateRepo may have written it, and the lowest bit of its
    // options has to be on for LFS.
    DmrRepo row;
    if (!rh->dm->GetRepo(repo, row, 1, e)) return false;
    if (!(row.RPoptions & 1)) return e->Set(MsgGraphMaint::LfsDisabled) << StripGitSuffix(repo), false;
    if (!LoadTriggers(e)) return false;
    if (!perms->CanWriteAll(e)) {
        if (!e->Test()) e->Set(MsgGraphMaint::NoLfsPush) << pusher << StripGitSuffix(repo);
        return false;
    }
    // The trigger runs while no data has been asked for, so a refusal costs no transfer.
    triggers->RunType(TrigLfsPush, e);
    return !e->Test();
}

void GraphReceivePack::RunLfs(Error *e) {
    if (!SetupLfs(e)) return;
    GraphPushFile &f = files[0];
    // The archive name is the digest of the content, so a file already there is the one being
    // pushed. The command then ends well with a message and asks for nothing.
    if (f.present) {
        StrBuf hex;
        Sha256::FmtHex(f.sha256, hex);
        Error info;
        info.Set(MsgGraphMaint::LfsExists) << hex;
        rh->ReportError(&info);
        rh->Release(e);
        return;
    }
    if (!ReceiveFile(f, e)) return;
    Note(17, f.depotPath, e, "lfs-push");
    if (!e->Test()) rh->Release(e);
}

void GraphReceivePack::AddFile(const StrPtr &name, Error *e) {
    // A client path given twice is taken once. PairIndexes leans on this too when it adds names by
    // itself.
    for (const GraphPushFile &f : files)
        if (!f.clientName.SCompare(name)) return;
    const char *text = name.Text(), *end = name.End();
    const char *slash = nullptr;
    // Both separators count, since a Windows client sends backslashes.
    for (const char *p = text; p < end; ++p)
        if (*p == '/' || *p == '\\') slash = p;
    GraphPushFile f;
    f.clientName.Set(name);
    f.fileName.Set(slash ? slash + 1 : text, (int)(end - (slash ? slash + 1 : text)));
    const StrPtr &base = f.fileName;
    auto refuse = [&] { e->Set(MsgGraph::NotPackOrLoose) << name; };
    // A name that could point elsewhere, or be a pattern, is no archive
    // file of ours.
    if (!base.Length() || base == "." || base == ".." || strpbrk(base.Text(), "*%@#") || strstr(base.Text(), "..."))
        return refuse();
    const char *dot = strrchr(base.Text(), '.');
    StrBuf objects;
    objects << repo << "/objects/";
    if (dot) {
        if (!strncmp(dot, ".pack", 5)) f.kind = KindPack;
        else if (!strncmp(dot, ".idx", 4)) f.kind = KindIndex;
        else return refuse();
        f.depotPath << objects << "pack/" << base;
    } else {
        if (!slash) return refuse();
        // The two characters before the last "/" (the first two of the
        // name when it holds only one), exactly a directory of two.
        int slashes = 0;
        for (const char *p = text; p < end; ++p) slashes += *p == '/' || *p == '\\';
        const char *dir = slashes == 1 ? text : slash - 2;
        // With a single separator the two characters must start the name, as in "ab/12..."; with
        // more, a separator must stand before them, as in "objects/ab/12...". The length test
        // comes first so that dir[-1] does not read before the text. "xab/12..." is refused.
        const bool two = slashes == 1 ? slash - text == 2 : slash - text >= 3 && (dir[-1] == '/' || dir[-1] == '\\');
        if (!two) return refuse();
        if (!isxdigit((unsigned char)dir[0]) || !isxdigit((unsigned char)dir[1])) return refuse();
        // An object id has 40 hex digits: two from the directory and 38 from the file name.
        // FromHex turns away a name that does not complete them.
        StrBuf hex;
        hex.Append(dir, 2);
        hex << base;
        if (!f.objectId.FromHex(hex)) return refuse();
        f.kind = KindLoose;
        f.depotPath << objects << StrRef(dir, 2) << "/" << base;
    }
    if (!import->DepotIsGraph()) return e->Set(MsgGraph::NoGraphDepotNamed) << depot, void();
    if (!rh->services->MapArchive(f.depotPath, f.archivePath, e)) return;
    // Looked up once, here. TransferAndImport skips the transfer of a file that is present but
    // still imports it.
    f.present = FileSys::FileExists(f.archivePath.Text());
    files.push_back(std::move(f));
}

void GraphReceivePack::PairIndexes(Error *e) {
    // The count is taken before the loop because AddFile appends to the same vector. Growth may
    // also move the elements, so they are reached by index and the new name is built in a buffer
    // of its own before the call.
    const size_t n = files.size();
    for (size_t i = 0; i < n && !e->Test(); ++i) {
        if (files[i].kind != KindPack) continue;
        const StrBuf &packName = files[i].fileName;
        StrBuf index;
        // The five characters cut off are ".pack": "pack-1.pack" has 11, leaving "pack-1", which
        // becomes "pack-1.idx".
        index.Append(packName.Text(), packName.Length() - 5);
        index << ".idx";
        bool listed = false;
        // The match is on the bare file name, so an index listed from another client directory
        // counts as the pack's own.
        for (const GraphPushFile &f : files) listed = listed || (f.kind == KindIndex && f.fileName == index);
        if (listed) continue;
        const StrBuf &client = files[i].clientName;
        StrBuf name;
        name.Append(client.Text(), client.Length() - 5);
        name << ".idx";
        AddFile(name, e);
    }
}

bool GraphReceivePack::NewRef(StrBuf &name, int &kind, Error *e) {
    // Validation works on the name in place. It has to come before Exists and AddRefUpdate, which
    // both go by the name it leaves.
    kind = ValidateReferenceName(name, StrRef("refs/heads/"), e);
    return !e->Test();
}

bool GraphReceivePack::Exists(RefUpdate &u, DmrReference &row, Error *e) {
    return rh->dm->GetReference(repo, u.type, u.name, row, e) != 0;
}

void GraphReceivePack::AddRefUpdate(std::unique_ptr<RefUpdate> u, Error *e) {
    // The same reference with the same value is dropped quietly and the flags of the first one
    // stay; with another value the command fails. In both cases the unique_ptr frees the newcomer.
    for (RefUpdate *have : refs) {
        if (have->name != u->name) continue;
        if (!(have->value == u->value))
            e->Set(MsgGraph::RefTwoValues) << u->name << ShaHex(have->value) << ShaHex(u->value);
        return;
    }
    refs.push_back(u.release());
}

void GraphReceivePack::AddRefArg(const StrPtr &arg, int base, Error *e) {
    // Exactly one "=" is allowed. "main=" with nothing behind it asks for deletion, and "main="
    // followed by an object id sets the reference.
    const char *eq = strchr(arg.Text(), '=');
    if (!eq || strchr(eq + 1, '=')) return e->Set(MsgGraph::RefArgSyntax) << arg, void();
    auto u = std::make_unique<RefUpdate>();
    u->name.Set(arg.Text(), (int)(eq - arg.Text()));
    if (!NewRef(u->name, u->type, e)) return;
    u->flags = base;
    const StrRef value(eq + 1, (int)(arg.End() - eq - 1));
    if (!value.Length()) {
        u->flags |= RefUpdate::Delete;
    } else {
        if (!GraphParseSha(value, u->value, e)) return;
        DmrReference row;
        // Create records that the reference did not exist at this moment. If another push makes it
        // in the meantime, CheckExpected refuses this update later and does not overwrite the
        // reference.
        if (!Exists(*u, row, e) && !e->Test()) u->flags |= RefUpdate::Create;
        if (e->Test()) return;
    }
    AddRefUpdate(std::move(u), e);
}

void GraphReceivePack::AddRefFile(const StrPtr &name, bool forced, Error *e) {
    std::unique_ptr<FileSys> temp(FileSys::Create(FST_BINARY));
    temp->MakeGlobalTemp();
    GraphPushFile f;
    f.clientName.Set(name);
    f.archivePath.Set(*temp->Path());
    f.kind = KindRefs;
    if (!ReceiveFile(f, e)) return;
    // A forced list is read straight as packed references. An unforced one is tried first as
    // "update" lines, and false with e clear means that it is in the other form, so ReadPackedRefs
    // starts again from the top of the file.
    if (forced || !ReadUpdateLines(f.archivePath, e)) {
        if (!e->Test()) ReadPackedRefs(f.archivePath, forced ? 2 : 1, e);
    }
    // The temporary file goes with temp.
}

// Reads lines of the form: update name new-id, with an optional expected id as the third word. A
// name may stand in double quotes, which lets it hold spaces. An empty file has no line to object
// to and counts as read.
bool GraphReceivePack::ReadUpdateLines(const StrPtr &path, Error *e) {
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    f->Set(path);
    f->Open(FOM_READ, e);
    if (e->Test()) return false;
    StrBuf line;
    while (!e->Test() && f->ReadLine(&line, e) != 0) {
        if (GraphDebug(6)) DebugPrintf("update line %s\n", line.Text());
        if (strncmp(line.Text(), "update ", 7)) return false;
        std::vector<StrBuf> words;
        StrBuf word;
        bool quoted = false, inWord = false;
        for (const char *p = line.Text() + 7; *p; ++p) {
            // Quotes switch splitting off and on but stay in the word. That lets an empty quoted
            // name come out as a word, which the check below then refuses.
            if (*p == '"') quoted = !quoted;
            if (*p == ' ' && !quoted) {
                if (inWord) words.push_back(word);
                word.Clear();
                inWord = false;
                continue;
            }
            word.Extend(*p);
            inWord = true;
        }
        if (inWord) words.push_back(word);
        for (StrBuf &w : words)
            if (strchr(w.Text(), '"') && w.Length() >= 2) {
                StrBuf inner;
                inner.Set(w.Text() + 1, w.Length() - 2);
                w = inner;
            }
        // Two or three words are accepted, and the ids must have 40 characters each. A quote left
        // open makes the line invalid even if the words would fit.
        if (quoted || words.empty() || !words[0].Length() || words.size() < 2 || words[1].Length() != 40 ||
            (words.size() > 2 && words[2].Length() != 40) || words.size() > 3) {
            e->Set(MsgGraphData::PackedRefsSyntax) << line;
            return false;
        }
        auto u = std::make_unique<RefUpdate>();
        u->name.Set(words[0]);
        if (!NewRef(u->name, u->type, e)) return false;
        if (!GraphParseSha(words[1], u->value, e)) return false;
        if (words.size() > 2 && !GraphParseSha(words[2], u->expected, e)) return false;
        // A new value that is not set asks for deletion. An expected id that is given but not set
        // says that the reference must not exist yet, so the update becomes a creation. Otherwise
        // the update starts as forced, and CheckFastForward takes the flag away again where it is
        // not needed.
        if (!u->value.IsSet()) u->flags = RefUpdate::Delete;
        else if (words.size() > 2 && !u->expected.IsSet()) u->flags = 1 | RefUpdate::Create;
        else u->flags = RefUpdate::Force;
        AddRefUpdate(std::move(u), e);
    }
    return !e->Test();
}

void GraphReceivePack::ReadPackedRefs(const StrPtr &path, int base, Error *e) {
    PackedRefsReader reader(path);
    reader.Read(e);
    if (e->Test()) return;
    while (const PackedRefsReader::Entry *en = reader.Next()) {
        auto u = std::make_unique<RefUpdate>();
        u->name.Set(en->name);
        if (!NewRef(u->name, u->type, e)) return;
        if (!GraphParseSha(en->id, u->value, e)) return;
        u->flags = base;
        if (!u->value.IsSet()) {
            // The flags are replaced here, not added to: a deletion from a packed list carries
            // Delete alone, so CheckRefPermissions asks for delete-ref.
            u->flags = RefUpdate::Delete;
        } else {
            DmrReference row;
            if (!Exists(*u, row, e) && !e->Test()) u->flags |= RefUpdate::Create;
            if (e->Test()) return;
        }
        AddRefUpdate(std::move(u), e);
        if (e->Test()) return;
    }
}

int GraphReceivePack::ReceiveFile(GraphPushFile &f, Error *e) {
    // The handle is freed by dmRpackComplete or dmRpackForsake when the client answers. If neither
    // does it, the code after the wait frees it, so no other place may keep this pointer.
    auto *h = new GitFileHandle(f.archivePath);
    if (f.kind == KindLfs) h->ExpectSha256(f.sha256);
    rh->Handles().Install(HandleName, h, e);
    if (e->Test()) {
        delete h;
        return 0;
    }
    // The file is requested as a binary type, because packs and objects have to arrive byte for
    // byte for their checksums to hold.
    int type = 0;
    DmvFileType::ParseFull(type, StrRef("ubinary"), e);
    if (e->Test()) {
        delete h;
        return 0;
    }
    rh->SetVar("handle", HandleName);
    rh->SetVar("path", f.clientName);
    // The four callback names are dispatched back to the dmRpack functions at the end, so a
    // renamed callback has to change here as well. The func2 tag set below is what CheckFunc2
    // compares there.
    rh->SetVar("confirm", "dm-RpackComplete");
    rh->SetVar("open", "dm-RpackOpen");
    rh->SetVar("write", "dm-RpackWrite");
    rh->SetVar("decline", "dm-RpackForsake");
    rh->SetFileType(type, 0, 0);
    rh->SetFunc2(Func2Name);
    rh->InvokeWithReply("client-SendFile");
    // The outcome is looked at only after the outstanding acknowledgements are in. Before that the
    // callbacks may still be at work on the handle.
    rh->WaitFlowAcks();
    // A client that answered neither way leaves the handle installed.
    bool unfinished = false;
    if (LastChance *left = rh->Handles().Get(HandleName)) {
        left->SetError();
        delete left;
        unfinished = true;
    }
    // Success takes three things: no error recorded for the handle, an answer from the client, and
    // a file under the final name. The result is 1 or 0, and e is set with the 0.
    if (!rh->Handles().AnyErrors(HandleName) && !unfinished && FileSys::FileExists(f.archivePath.Text())) return 1;
    e->Set(MsgGraph::NotTransferred);
    return 0;
}

void GraphReceivePack::Note(int action, const StrPtr &file, Error *e, const char *command) {
    // Without a journal there is nothing to record and the note counts as done.
    DbJournal *j = rh->dm->Journal();
    if (!j) return;
    DbJournalArchiveNote n;
    n.kind = JNL_PK;
    n.name.Set(depot);
    n.rev.Set(repo);
    // The callers pass 1 for a file of a push, 2 before a file is removed and 17 for an LFS
    // object.
    n.type = action;
    n.source.Set(command);
    n.file.Set(file);
    j->WriteArchiveNote(n, e);
    // Flushed at once, so the note is out before the caller takes its next step, which for a
    // removal is the unlink.
    if (!e->Test()) rh->dm->JournalFlush(e);
}

void GraphReceivePack::TransferAndImport(Error *e) {
    // The files are all received before the first one is imported, so an index is not read while
    // its pack is still missing.
    for (GraphPushFile &f : files) {
        if (f.present) continue;
        if (GraphDebug(2)) DebugPrintf("Receive-pack: transfer %s to %s\n", f.clientName.Text(), f.archivePath.Text());
        if (!ReceiveFile(f, e)) return;
    }
    for (GraphPushFile &f : files) {
        if (e->Test() || rh->IsTerminated()) return;
        Note(1, f.depotPath, e);
        if (e->Test()) return;
        // Packs have no branch of their own: ImportPack is given the path of the index, and
        // PairIndexes made sure that each pack has one in the list.
        if (f.kind == KindLoose) import->ImportLoose(f.objectId, f.archivePath, e);
        else if (f.kind == KindIndex) import->ImportPack(f.archivePath, e);
    }
}

GitObjectStore *GraphReceivePack::Store(Error *e) {
    // Made on first use and kept, so the tree check, the commit and the discarding share one view
    // of the pack directory. Null means that the directory could not be mapped.
    if (store) return store.get();
    StrBuf pack, mapped;
    DmServices::RepoNamePackDir(repo, pack, e);
    if (e->Test() || !rh->services->MapArchive(pack, mapped, e)) return nullptr;
    store = std::make_unique<GitObjectStore>(mapped);
    return store.get();
}

void GraphReceivePack::EscalateAtomic(Error *e) {
    if (!atomic) return;
    // The first failed reference decides. With three updates of which the second fails, an atomic
    // push writes none, and an ordinary one goes on with the first and the third. Each check ends
    // with this call, so a failure stops an atomic push before the next check.
    for (RefUpdate *u : refs) {
        if (!u->Failed()) continue;
        *e = u->error;
        e->Set(MsgGraph::AtomicFailed) << u->name;
        return;
    }
}

void GraphReceivePack::CheckImportProtections(Error *e) {
    GraphCache *cache = import->ObjectCache();
    StrArray paths;
    import->StartCommits();
    while (const DmrObject *row = e->Test() ? nullptr : import->NextCommit()) {
        if (rh->IsTerminated()) return;
        GraphSha id;
        id.Set(row->OBsha);
        GraphCommit *commit = cache->GetCommit(id, e);
        if (!commit || e->Test()) continue;
        GraphTreeNode *tree = GetCommitTree(cache, commit, e);
        const std::vector<GraphSha> *parents = e->Test() ? nullptr : commit->Parents(e);
        if (e->Test()) return;
        DbArray rows(GraphRevLayout());
        // A commit without parents is compared with nothing, so each of its files counts as
        // changed. A merge is compared with each parent in turn and the differences add up in the
        // same rows.
        if (!parents || parents->empty()) {
            TreeDiff(nullptr, tree, repo, StrRef(""), rows, nullptr, &id, e);
        } else {
            for (const GraphSha &p : *parents) {
                GraphCommit *pc = cache->GetCommit(p, e);
                if (!pc || e->Test()) break;
                GraphTreeNode *ptree = GetCommitTree(cache, pc, e);
                if (e->Test()) return;
                TreeDiff(ptree, tree, repo, StrRef(""), rows, nullptr, &id, e);
            }
        }
        for (int i = 0; i < rows.Count() && !e->Test(); ++i) paths.Put(((const DmpGraphRev *)rows.Get(i))->REdfile);
    }
    if (e->Test()) return;
    // The paths of the whole push are gathered first and judged in one call, which either passes
    // or refuses the import as a whole.
    perms->CanImportFiles(paths, e);
}

void GraphReceivePack::LockRefs(Error *e) {
    if (!rh->locks) return;
    const StrRef type("refs");
    for (RefUpdate *u : refs) {
        StrBuf name;
        // For //g/r.git and refs/heads/main the lock is named rp__g_r.git--refs_heads_main, with
        // each slash turned into an underscore.
        name << "rp" << repo << "--" << u->name;
        for (char *p = name.Text(); *p; ++p)
            if (*p == '/') *p = '_';
        // The locks are not given back in this class, so the checks that follow and the writing of
        // the references run while they are held.
        rh->locks->Lock(type, name, 1, e);
        if (!e->Test()) rh->locks->MarkLocked(type, name, e);
        if (e->Test()) return;
    }
}

void GraphReceivePack::CheckExpected(Error *e) {
    for (RefUpdate *u : refs) {
        if (!Live(u)) continue;
        DmrReference row;
        const bool exists = Exists(*u, row, e);
        if (e->Test()) return;
        // Stays unset when the reference does not exist. An update that expects a given id then
        // fails too, because that id cannot equal an unset one.
        GraphSha current;
        if (exists) current.Set(row.RFref);
        // A reference gets one error at most, the first that applies: creating what exists,
        // deleting what does not, or an expected value that differs from the stored one. The error
        // stays on the update, so a second run skips it.
        if ((u->flags & RefUpdate::Create) && exists) u->error.Set(MsgGraphData::RefAlreadyExists) << u->name;
        else if ((u->flags & RefUpdate::Delete) && !exists) u->error.Set(MsgGraphData::RefDoesNotExist) << u->name;
        else if (u->expected.IsSet() && !(u->expected == current))
            u->error.Set(MsgGraph::RefExpected)
                << u->name << ShaHex(u->value) << ShaHex(u->expected) << ShaHex(current);
    }
    EscalateAtomic(e);
}

void GraphReceivePack::CheckFastForward(Error *e) {
    for (RefUpdate *u : refs) {
        if (!Live(u) || (u->flags & RefUpdate::Delete)) continue;
        if (rh->IsTerminated()) return;
        DmrReference row;
        const bool exists = Exists(*u, row, e);
        if (e->Test()) return;
        if (!exists) {
            // Nothing is overwritten when the reference does not exist, so no right to force is
            // needed.
            u->flags &= ~RefUpdate::Force;
            continue;
        }
        GraphSha current;
        current.Set(row.RFref);
        // A tag names one object for good: moving it is never a
        // fast-forward, as git holds.
        const bool ff = u->type == RT_TAG ? u->value == current : import->IsFastForward(u->name, u->value, current, e);
        if (e->Test()) return;
        // Force remains only on updates that really rewrite history. CheckRefPermissions has to
        // come after this, or a plain fast-forward sent as forced would need the force-push
        // permission.
        if (ff) u->flags &= ~RefUpdate::Force;
        else if (!(u->flags & RefUpdate::Force))
            u->error.Set(MsgGraph::NotFastForward) << u->name << ShaHex(u->value) << ShaHex(current);
    }
    EscalateAtomic(e);
}

void GraphReceivePack::CheckRefPermissions(Error *e) {
    for (RefUpdate *u : refs) {
        if (!Live(u)) continue;
        const char *word;
        bool ok;
        // Force is tested first, so an update that carries it along with another flag needs
        // force-push and not the right for the other flag.
        if (u->flags & RefUpdate::Force) ok = perms->CanForcePush(u->name, e), word = "force-push";
        else if (u->flags & RefUpdate::Create) ok = perms->CanCreateRef(u->name, e), word = "create-ref";
        else if (u->flags & RefUpdate::Delete) ok = perms->CanDeleteRef(u->name, e), word = "delete-ref";
        else ok = perms->CanWriteRef(u->name, e), word = "write-ref";
        if (e->Test()) return;
        if (!ok) {
            // Unlike the checks before it, a missing permission sets e and refuses the whole push,
            // atomic or not.
            e->Set(MsgGraph::NoRefPrivilege) << pusher << word << u->name;
            return;
        }
    }
    EscalateAtomic(e);
}

// What a workspace would be synced from: the pushed trees, and the trees
// of every new reference value (update-ref names stored commits).
void GraphReceivePack::CheckTrees(Error *e) {
    GitObjectStore *s = Store(e);
    if (!s || !import->CheckTrees(*s, e)) return;
    GraphCache *cache = import->ObjectCache();
    GraphTreeCheck check(cache, s);
    for (RefUpdate *u : refs) {
        if (!Live(u) || (u->flags & RefUpdate::Delete) || !u->value.IsSet()) continue;
        GraphSha target;
        // A reference may name a tag, so the value is followed to the object behind it before the
        // tree is checked.
        cache->Peel(u->value, target, nullptr, e);
        if (e->Test()) return;
        // Objects that came with this push were covered by import->CheckTrees above, which leaves
        // the commits that were stored before.
        if (!import->Contains(target) && !check.CheckCommit(target, e)) return;
    }
}

void GraphReceivePack::Validate(Error *e) {
    // Trees are checked on a first push as well, which is why this stands before the test for an
    // empty repository.
    CheckTrees(e);
    if (e->Test()) return;
    const bool empty = import->IsEmpty();
    if (!empty) CheckImportProtections(e);
    // A first push locks too: two of them must not both write unchecked.
    if (!e->Test()) LockRefs(e);
    // In an empty repository there are no old values to compare with, and Setup has already asked
    // for the right to create it or to write everywhere.
    if (empty || e->Test()) return;
    CheckExpected(e);
    if (!e->Test()) CheckFastForward(e);
    if (!e->Test()) CheckRefPermissions(e);
}

// With all false this runs before the write: live references only, and a failing trigger marks its
// reference as refused. With all true it runs afterwards for refused references too, and failures
// have no effect.
void GraphReceivePack::RunRefTriggers(int type, bool all, Error *e) {
    if (!triggers->FindType(type)) return;
    for (RefUpdate *u : refs) {
        if (!all && !Live(u)) continue;
        triggers->SetVar("reference", u->name);
        triggers->SetVar("newValue", ShaHex(u->value));
        Error te;
        triggers->RunType(type, &te);
        if (te.Test() && !all) {
            StrBuf msg;
            te.Fmt(msg, 0);
            u->error.Set(MsgGraph::TriggerMessage) << msg;
        }
    }
    // Both variables belong to one reference. They are removed so that a trigger run later for the
    // whole push does not see the last one.
    triggers->RemoveVar("reference");
    triggers->RemoveVar("newValue");
    if (!all) EscalateAtomic(e);
}

void GraphReceivePack::Commit(Error *e) {
    GitObjectStore *s = Store(e);
    if (!s) return;
    import->CheckObjects(*s, e);
    // Collection must not judge the stored objects before the references
    // that name them are written.
    if (!e->Test() && GraphObjectsLock(rh, false, e)) import->StoreObjects(e);
    // The objects are stored by now, so a trigger can look at what the new value names, while the
    // references still have their old values.
    if (!e->Test() && !mirror) RunRefTriggers(TrigReference, false, e);
    if (e->Test()) return;
    rh->dm->VerifyReferenceUpdates(rh->services, rh->caller, repo, refs, 0, import.get(), e);
    if (e->Test()) return;
    // The verification just above can mark single references as failed, so an atomic push has to
    // be looked at once more before anything is written to the references.
    EscalateAtomic(e);
    if (e->Test()) return;
    rh->dm->UpdateReferences(repo, pusher, refs, import->IsEmpty(), e);
    if (e->Test()) return;
    if (!mirror) RunRefTriggers(TrigReferenceComplete, true, e);
}

void GraphReceivePack::UpdateGraphIndex(Error *e) {
    const int id = import->Repo().RPid;
    // A repository without an id has no rows in the index and is left out.
    if (!id) return;
    GraphCache *cache = import->ObjectCache();
    std::vector<DmrGraphIndex> rows;
    int commits = 0;
    import->StartCommits();
    while (const DmrObject *row = e->Test() ? nullptr : import->NextCommit()) {
        GraphSha sha;
        sha.Set(row->OBsha);
        // Commits that the import marks as broken are passed over, since their files cannot be
        // listed in full.
        if (import->IsBroken(sha)) continue;
        GraphCommit *commit = cache->GetCommit(sha, e);
        if (!commit || e->Test()) continue;
        AddCommitFiles(rh->dm, cache, commit, repo, id, rows, e);
        // Rows are written after 50000 commits, after 100000 and so on, and the remainder after
        // the loop, so a large import does not wait for one huge write.
        if (++commits % 50000 == 0 && !e->Test()) WriteRepoIndexRows(rh->dm, rows, e);
    }
    if (!e->Test() && !rows.empty()) WriteRepoIndexRows(rh->dm, rows, e);
}

// The objects an archive file holds: a pack's (through its index), a
// loose object's; false when they cannot be told.
bool HeldIds(const StrPtr &path, std::vector<GraphSha> &out) {
    // Cleared first because DiscardArchives reuses one vector. When the result is false the vector
    // is empty, so no ids of the previous file are left in it.
    out.clear();
    const std::string p(path.Text(), (size_t)path.Length());
    auto ends = [&](const char *s) { return p.size() > strlen(s) && !p.compare(p.size() - strlen(s), strlen(s), s); };
    if (ends(".pack") || ends(".idx")) {
        const std::string index = p.substr(0, p.rfind('.')) + ".idx";
        GitPackIndex idx{StrRef(index.c_str())};
        // The error is kept local: an index that cannot be opened gives false, and the caller then
        // keeps the files.
        Error e;
        idx.Open(&e);
        if (e.Test()) return false;
        for (int i = 0; i < idx.Count(); ++i) out.push_back(idx.Entry(i)->id);
        return true;
    }
    // objects/xx/38 hex digits.
    const size_t slash = p.rfind('/');
    // The directory must have exactly two characters: in objects/ab/12... the separator stands
    // three places before the last one. The digits of both parts are then joined into the id.
    if (slash == std::string::npos || slash < 3 || p[slash - 3] != '/') return false;
    GraphSha id;
    const std::string hex = p.substr(slash - 2, 2) + p.substr(slash + 1);
    if (!id.FromHex(StrRef(hex.c_str()))) return false;
    out.push_back(id);
    return true;
}

void GraphReceivePack::DiscardArchives(Error *e) {
    if (discardDays < 0) return;
    // A pack directory that cannot be mapped means that there is nothing to discard, so this error
    // is not passed on.
    Error mapping;
    GitObjectStore *s = Store(&mapping);
    if (!s) return;
    StrArray listed;
    s->ListFiles(listed, e);
    if (e->Test()) return;
    // Listed paths and the push's own paths may use different separators; both are brought to "/"
    // so that the comparison below finds them equal.
    auto norm = [](const StrPtr &in) {
        std::string out(in.Text(), (size_t)in.Length());
        for (char &c : out)
            if (c == '\\') c = '/';
        return out;
    };
    std::vector<std::string> own;
    for (const GraphPushFile &f : files) own.push_back(norm(f.archivePath));
    const int64_t now = DateTime::Now();
    // A pack and its index go or stay together: the unit of a file is its
    // path without ".pack" or ".idx".
    auto unitOf = [](const std::string &path) {
        for (const char *ext : {".pack", ".idx"}) {
            const size_t n = strlen(ext);
            if (path.size() > n && !path.compare(path.size() - n, n, ext)) return path.substr(0, path.size() - n);
        }
        return path;
    };
    struct Unit {
        std::vector<std::string> paths;
        bool keep = false;
    };
    std::map<std::string, Unit> units;
    for (int i = 0; i < listed.Count(); ++i) {
        const std::string path = norm(*listed.Get(i));
        Unit &u = units[unitOf(path)];
        u.paths.push_back(path);
        std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
        f->Set(*listed.Get(i));
        const bool mine = std::find(own.begin(), own.end(), path) != own.end();
        // One file is enough to keep its unit: a fresh index protects an old pack. With 30 days
        // the limit is 30 * 86400 = 2592000 seconds.
        if (mine || now - f->StatModTime() < discardDays * 86400) u.keep = true;
    }
    // What the kept files hold: this push's, those too young, and every
    // old one that holds something no kept file does.
    HashMap kept(65536);
    std::vector<GraphSha> ids;
    for (auto &[key, u] : units) {
        if (!u.keep) continue;
        // The first path is enough for a unit, since HeldIds goes to the same index from either
        // the pack or the index name.
        if (HeldIds(StrRef(u.paths[0].c_str()), ids))
            for (const GraphSha &id : ids) kept.Insert(id.bytes, this);
    }
    for (auto &[key, u] : units) {
        if (u.keep) continue;
        // A unit goes only when its contents can be read and each of its objects is in a kept
        // file; if they cannot be read, it stays.
        bool needed = !HeldIds(StrRef(u.paths[0].c_str()), ids);
        for (const GraphSha &id : ids) needed = needed || !kept.Get(id.bytes);
        if (needed) {
            // A unit that stays adds its objects to the set, which can release later ones. If A
            // holds objects 1 and 2, B holds 2 and no kept file has either, A stays for object 1
            // and B can then go.
            for (const GraphSha &id : ids) kept.Insert(id.bytes, this);
            continue;
        }
        for (const std::string &path : u.paths) {
            // The removal is noted before the unlink, and an error in either one ends the
            // discarding.
            Note(2, StrRef(path.c_str()), e);
            if (e->Test()) return;
            std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
            f->Set(StrRef(path.c_str()));
            f->Unlink(e);
            if (e->Test()) return;
        }
    }
}

void GraphReceivePack::Report() {
    if (verbose) {
        for (const GraphPushFile &f : files) {
            // Each pack is reported once, through its index; the pack file itself and loose
            // objects are passed over.
            if (f.kind != KindIndex) continue;
            if (rh->taggedOutput) {
                rh->SetVar("packName", f.archivePath);
                rh->Invoke("client-FstatInfo");
                continue;
            }
            Error m;
            m.Set(MsgGraph::PackImported) << f.archivePath;
            rh->ReportError(&m);
        }
        for (RefUpdate *u : refs) {
            if (!Live(u)) continue;
            Error m;
            u->Report(rh, rh->taggedOutput != 0, &m);
            if (rh->taggedOutput) rh->Invoke("client-FstatInfo");
            else rh->ReportError(&m);
        }
        if (rh->taggedOutput) {
            rh->SetVar("commits", import->CommitsAdded());
            rh->SetVar("total", import->ObjectsAdded());
            rh->Invoke("client-FstatInfo");
        } else {
            Error m;
            m.Set(MsgGraph::ObjectsAdded) << StrNum(import->CommitsAdded()) << StrNum(import->ObjectsAdded());
            rh->ReportError(&m);
        }
    }
    // Refused references are shown even without -v. In a push that is not atomic, this is how the
    // client learns that some of its updates were left out.
    for (RefUpdate *u : refs)
        if (u->error.GetSeverity() > E_INFO) rh->ReportError(&u->error);
}

void GraphReceivePack::DropBroughtFiles(Error *e) {
    // A refused file left in the archive would serve its objects to a
    // later push that only names them.
    if (!e->CheckId(MsgGit::ObjectTooLarge) && !e->CheckId(MsgGit::DeltaDataTooLarge) &&
        !e->CheckId(MsgGraphTreeCheck::TooDeep))
        return;
    for (const GraphPushFile &f : files) {
        if (f.present || f.kind == KindRefs || !FileSys::FileExists(f.archivePath.Text())) continue;
        // Errors of the cleaning up are kept apart, so e still holds the refusal the client has to
        // see. If the removal cannot be noted, the files stay.
        Error drop;
        Note(2, f.depotPath, &drop);
        if (drop.Test()) return;
        std::unique_ptr<FileSys> file(FileSys::Create(FST_BINARY));
        file->Set(f.archivePath);
        file->Unlink(&drop);
    }
}

void GraphReceivePack::Run(Error *e) {
    if (!Setup(e)) return;
    TransferAndImport(e);
    if (!e->Test()) Validate(e);
    // Stands before Commit, so at this point no reference written by this push can depend on the
    // files that are dropped.
    if (e->Test()) DropBroughtFiles(e);
    if (!e->Test()) Commit(e);
    if (!e->Test()) UpdateGraphIndex(e);
    // Old archives go only after the new references are written, when the import has succeeded as
    // a whole.
    if (!e->Test()) DiscardArchives(e);
    if (e->Test() || !import->SetPushed(nullptr, e)) return;
    Report();
    // The push is complete by now, so a failing trigger no longer changes its result.
    Error ignored;
    triggers->RunType(TrigComplete, &ignored);
    rh->Release(e);
}

}   // namespace

void GraphReceivePackCmd(Rh *rh, Error *e) {
    GraphReceivePack push(rh, false);
    push.Run(e);
}

// The flag passed here has no effect, since RunLfs does its own setup and does not read it.
void GraphLfsPushCmd(Rh *rh, Error *e) {
    GraphReceivePack push(rh, false);
    push.RunLfs(e);
}

void GraphUpdateRefCmd(Rh *rh, Error *e) {
    GraphReceivePack push(rh, true);
    push.Run(e);
}

void dmRpackOpen(Rh *rh, Error *e) {
    GitFileHandle *h = FindHandle(rh, e);
    if (!h) return;
    rh->CheckFunc2(Func2Name, e);
    // The handle is marked as failed but not freed. If the client does not finish the transfer,
    // ReceiveFile finds the handle and deletes it.
    if (e->Test()) return h->SetError();
    h->Open(e);
}

void dmRpackWrite(Rh *rh, Error *e) {
    StrPtr *data = rh->GetVar("data", e);
    if (e->Test()) return;
    GitFileHandle *h = FindHandle(rh, e);
    if (h) h->Write(*data, e);
}

void dmRpackForsake(Rh *rh, Error *e) {
    GitFileHandle *h = FindHandle(rh, e);
    if (!h) return;
    rh->CheckFunc2(Func2Name, e);
    if (e->Test()) return;
    // The error is recorded before the handle goes, because ReceiveFile asks for errors under this
    // name after the callbacks are done. The temporary file disappears with the object.
    h->SetError();
    delete h;
}

void dmRpackComplete(Rh *rh, Error *e) {
    GitFileHandle *h = FindHandle(rh, e);
    if (!h) return;
    rh->CheckFunc2(Func2Name, e);
    if (e->Test()) return h->SetError();
    h->Complete(e);
    // Deleted whether or not the completion worked. After a successful rename the file stands
    // under its archive name, and ReceiveFile finds no handle left over.
    delete h;
}
