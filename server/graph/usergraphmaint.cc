// The graph command's maintenance words: collect (garbage objects found
// and deleted, dm/graph/graphcollect.h), fork-repo (a repository copied
// into a new one: objects, references, submodules), verify (every blob and
// LFS object the references reach checked against its id), submodule (the
// repository's submodule rows) and pack-info (its pack files counted).
#include <unistd.h>

#include <memory>
#include <vector>

#include "db/journal.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/graph/blobverifier.h"
#include "dm/graph/graphcollect.h"
#include "dm/graph/graphimport.h"
#include "dm/graph/graphmaint.h"
#include "dm/graph/graphpermcheck.h"
#include "dm/graph/msggraphdata.h"
#include "dm/ident/dmprotect.h"
#include "dm/ident/msgdmident.h"
#include "lbr/gitobjectstore.h"
#include "schema/dmrrows.h"
#include "schema/vocabnames.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serverlocks.h"
#include "server/graph/msggraph.h"
#include "server/graph/msggraphmaint.h"
#include "server/graph/usergraph.h"
#include "support/strarray.h"

namespace {

constexpr int GraphDepot = 7;
constexpr int TriggerForkRepo = 32;
constexpr int NoteFileAdded = 1;

// The service check with the word's flags and the command gate; true when
// the command must end.
bool MaintGate(Rh *rh, SvcFlags flags, Error *e) {
    // Callers stop on the returned value and do not look at e, so a true from CheckService is
    // passed on whatever e holds.
    if (rh->CheckService(flags, e)) return true;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    return e->Test();
}

// The repository's object store: its pack directory mapped to the archive.
std::unique_ptr<GitObjectStore> OpenStore(Rh *rh, const StrPtr &repo, Error *e) {
    StrBuf pack, mapped;
    DmServices::RepoNamePackDir(repo, pack, e);
    if (e->Test() || !rh->services->MapArchive(pack, mapped, e)) return nullptr;
    return std::make_unique<GitObjectStore>(mapped);
}

// A named repository that exists and that the caller may read.
bool ReadableRepo(Rh *rh, const StrPtr *name, const ErrorId &usage, StrBuf &repo, Error *e) {
    if (!name) {
        e->Set(usage);
        return false;
    }
    // The two calls answer in opposite senses: CheckRepoName returns true to stop,
    // GraphReadableRepo returns true to go on. The first also fills repo, the name that the second
    // call and the caller then use.
    if (rh->CheckRepoName(name, &repo, nullptr, nullptr, &usage, e)) return false;
    return GraphReadableRepo(rh, repo, rh->caller->user.USuser, e);
}

// The words that read one repository's store: the options, the gate, the
// repository (there, and readable) and its store; null when the command
// must end.
std::unique_ptr<GitObjectStore> ReadableStore(Rh *rh, RhArgs &args, const char *flags, const ErrorId &usage,
                                              StrBuf &repo, Error *e) {
    args.DropFirst();
    args.Parse(flags, Options::NONE, usage, e);
    // The gate comes before the repository is looked up, so a caller it refuses is not told
    // whether that name exists.
    if (e->Test() || MaintGate(rh, SVCF_META_READ | SVCF_ARCHIVE_READ, e)) return nullptr;
    if (!ReadableRepo(rh, args.opts['n'], usage, repo, e)) return nullptr;
    return OpenStore(rh, repo, e);
}

// The archive notes of the files a fork adds: the source's files under
// the target's objects directory, each noted before the copy writes it.
void NoteForkedFiles(Rh *rh, GitObjectStore &from, GitObjectStore &to, const StrPtr &depot, const StrPtr &repo,
                     Error *e) {
    DbJournal *j = rh->dm->Journal();
    if (!j) return;
    StrArray files;
    from.ListFiles(files, e);
    const StrBuf &prefix = from.ObjectsDir();
    for (int i = 0; i < files.Count() && !e->Test(); ++i) {
        const StrPtr &file = *files.Get(i);
        DbJournalArchiveNote n;
        n.kind = JNL_PK;
        n.name.Set(depot);
        n.rev.Set(repo);
        n.type = NoteFileAdded;
        n.source.Set("fork-repo");
        n.file.Set(to.ObjectsDir());
        // Swaps the source's directory for the target's and keeps the tail. With the prefix
        // /a/src.git/objects (18 characters), the file /a/src.git/objects/pack/p.pack (30) keeps
        // its last 12, /pack/p.pack, behind the target's directory. This relies on ListFiles
        // returning names that begin with ObjectsDir().
        n.file.Append(file.Text() + prefix.Length(), file.Length() - prefix.Length());
        j->WriteArchiveNote(n, e);
    }
    if (!e->Test()) rh->dm->JournalFlush(e);
}

}   // namespace

// The tests and the trigger all come before CreateRepo, so a fork they refuse leaves no repository
// behind. After it the order is notes, objects, references, submodules and the pushed mark:
// references are copied once the objects they name are in the target's store.
void GraphForkRepo(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.DropFirst();
    args.Parse("fn:u:t:", Options::NONE, MsgGraphMaint::UsageForkRepo, e);
    if (e->Test() || MaintGate(rh, SVCF_META_RW | SVCF_ARCHIVE_RW, e)) return;
    const Options &o = args.opts;
    {
        // Built for what its constructor reports through e at write level. Nothing reads the
        // bundle, so the braces let it go at once.
        DmFileArgs bundle(rh->dm, rh->services, rh->caller, PB_WRITE, e);
        if (e->Test()) return;
    }
    if (!o['n']) {
        e->Set(MsgGraphMaint::UsageForkRepo);
        return;
    }
    StrBuf source, sourceDepot, target, targetDepot;
    if (rh->CheckRepoName(o['n'], &source, nullptr, &sourceDepot, nullptr, e)) return;
    if (rh->CheckRepoName(o['t'], &target, nullptr, &targetDepot, nullptr, e)) return;
    if (!o['t'] || rh->services->DepotType(target) != GraphDepot) {
        e->Set(MsgGraphData::NotGraphDepot) << targetDepot;
        return;
    }
    // The fork is made in this user's name, the caller's unless -u gives another. The import, both
    // permission checks and the copied references all take it, so it has to be validated before
    // the first of them.
    StrBuf user(o['u'] ? *o['u'] : rh->caller->user.USuser);
    DmvValidateName(user, VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK, e);
    if (e->Test()) return;
    if (!StrPtr::SCompare(source, target)) {
        e->Set(MsgGraphMaint::ForkToItself) << StripGitSuffix(source);
        return;
    }
    DmrRepo sourceRow;
    if (!rh->dm->GetRepo(source, sourceRow, 1, e)) return;
    // A source that is itself a fork needs -f. If B was forked from A, forking B into C without
    // the flag fails with a message that names both B and A.
    if (!sourceRow.RPforked.IsEmpty() && !o['f']) {
        e->Set(MsgGraphMaint::ForkOfFork) << StripGitSuffix(source) << StripGitSuffix(sourceRow.RPforked);
        return;
    }
    GraphImport import(rh->dm, nullptr, targetDepot, target, user, e);
    if (e->Test()) return;
    if (!import.IsEmpty()) {
        e->Set(MsgGraphMaint::ForkNotEmpty) << StripGitSuffix(target);
        return;
    }
    // Rights first: a trigger must not run for a fork that is refused.
    {
        GraphPermCheck onTarget(rh->dm, rh->services, rh->caller, target, user, e);
        if (e->Test()) return;
        // A false answer with e already set means that the check itself failed, and that error is
        // kept; the refusal is set just when e shows no failure. The read check on the source
        // works the same way.
        if (!onTarget.CanCreateRepo(e)) {
            if (!e->Test()) e->Set(MsgGraphMaint::NoCreateRepo) << user << target;
            return;
        }
        GraphPermCheck onSource(rh->dm, rh->services, rh->caller, source, user, e);
        if (e->Test()) return;
        if (!onSource.CanRead(e)) {
            if (!e->Test()) e->Set(MsgGraph::AccessDenied) << source;
            return;
        }
    }
    {
        // For a source //graph/lib.git the trigger path is //graph/lib/trigger. The depots go
        // along as variables of their own beside the repository names.
        StrBuf path = StripGitSuffix(source);
        path << "/trigger";
        RhTrigger trigger(rh, RhTrigger::ByPath{}, path, e);
        if (e->Test()) return;
        trigger.SetVar("sourceDepot", sourceDepot);
        trigger.SetVar("sourceRepoName", StripGitSuffix(source));
        trigger.SetVar("targetDepot", targetDepot);
        trigger.SetVar("targetRepoName", StripGitSuffix(target));
        trigger.RunType(TriggerForkRepo, e);
        if (e->Test()) return;
    }
    if (!import.CreateRepo(&source, e)) return;
    std::unique_ptr<GitObjectStore> from = OpenStore(rh, source, e);
    if (!from) return;
    std::unique_ptr<GitObjectStore> to = OpenStore(rh, target, e);
    if (!to) return;
    NoteForkedFiles(rh, *from, *to, targetDepot, target, e);
    if (e->Test()) return;
    from->CopyTo(*to, e);
    if (e->Test()) return;
    rh->dm->CopyReferences(user, source, target, e);
    if (e->Test()) return;
    rh->dm->CopySubmodules(source, target, e);
    if (e->Test() || !import.SetPushed(&source, e)) return;
    rh->Release(e);
}

// Damage is a finding, not a failure: it goes to the client object by object and e stays clear, so
// the walk covers the remaining objects and the command still ends with Release.
void GraphVerify(Rh *rh, Error *e) {
    RhArgs args(rh);
    StrBuf repo;
    std::unique_ptr<GitObjectStore> store = ReadableStore(rh, args, "n:q", MsgGraphMaint::UsageVerify, repo, e);
    if (!store) return;
    const bool quiet = args.opts['q'] != nullptr;
    Error selection;
    BlobVerifier verifier(rh->dm, rh->services, rh->caller, repo, &selection);
    // Test() is true from E_FAILED up. A milder message is shown to the client below and the
    // command goes on.
    if (selection.Test()) {
        *e = selection;
        return;
    }
    // "%repo% is empty.": nothing to check.
    if (selection.GetSeverity() != E_EMPTY) rh->ReportError(&selection);

    const StrBuf repoName = StripGitSuffix(repo);
    StrBuf file, expected, actual;
    int lfs = 0;
    // Captures by reference, so each call reads file, lfs and expected as the last NextBlob left
    // them. An LFS object's id goes out as sha256, a blob's as sha.
    auto setObject = [&] {
        rh->SetVar("repo", repo);
        rh->SetVar("repoName", repoName);
        rh->SetVar("lbrFile", file);
        rh->SetVar("lbrType", lfs ? "lfs" : "blob");
        rh->SetVar(lfs ? "sha256" : "sha", expected);
    };
    for (;;) {
        Error one;
        const int status = verifier.NextBlob(store.get(), file, lfs, expected, actual, &one);
        if (status == BlobVerifier::End) break;
        const bool failed = one.Test();
        if (failed) rh->ReportError(&one);
        // Good needs both an Ok status and no error. Ok with an error falls through to BAD!
        // without a digest, Missing gives MISSING!, and a different status without an error shows
        // the computed digest before BAD!. With -q the good objects are passed over, the damaged
        // ones are still told.
        if (status == BlobVerifier::Ok && !failed) {
            if (quiet) continue;
            if (rh->taggedOutput) {
                setObject();
                rh->Invoke("client-FstatInfo");
            } else {
                Error line;
                if (lfs) line.Set(MsgGraphMaint::LfsGood) << file;
                else line.Set(MsgGraphMaint::BlobGood) << actual << file;
                rh->ReportError(&line);
            }
            continue;
        }
        const bool missing = status == BlobVerifier::Missing;
        const char *word = missing ? "MISSING!" : "BAD!";
        if (rh->taggedOutput) {
            setObject();
            if (!missing && !failed) rh->SetVar("digest", actual);
            rh->SetVar("status", word);
            rh->Invoke("client-FstatInfo");
            continue;
        }
        StrBuf shown;
        if (missing || failed) {
            shown.Set(word);
        } else {
            shown << actual << " " << word;
        }
        Error line;
        if (lfs) line.Set(MsgGraphMaint::LfsDamaged) << file << shown;
        else line.Set(MsgGraphMaint::BlobDamaged) << file << expected << shown;
        rh->ReportError(&line);
    }
    rh->Release(e);
}

void GraphSubmodule(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.DropFirst();
    args.Parse("n:p:t:dl", Options::NONE, MsgGraphMaint::UsageSubmodule, e);
    if (e->Test() || MaintGate(rh, SVCF_META_RW, e)) return;
    const Options &o = args.opts;
    const bool list = o['l'] != nullptr, del = o['d'] != nullptr;
    // The repository is needed in every mode, and -l excludes -d. Without -l both -t and -p must
    // be there, for a delete as well as for a write: "-n r -l" passes, "-n r -d -p lib" is a usage
    // error because -t is absent.
    if (!o['n'] || (list && del) || (!list && (!o['t'] || !o['p']))) {
        e->Set(MsgGraphMaint::UsageSubmodule);
        return;
    }
    DmrSubmodule row;
    // One row serves all three modes: the listing reads its repository name, the delete and the
    // write take the row whole.
    DmvSetRepoName(row.SMrepo, *o['n'], e);
    if (!e->Test() && o['t']) DmvSetRepoName(row.SMsubrepo, *o['t'], e);
    if (e->Test()) return;
    if (o['p']) row.SMpath.Set(*o['p']);
    if (list) {
        if (!GraphCanRead(rh, row.SMrepo, rh->caller->user.USuser, e)) return;
        for (const DmrSubmodule &s : DmListSubmodules(*rh->dm, row.SMrepo, e)) {
            Error line;
            line.Set(MsgGraphMaint::SubmoduleLine)
                << StripGitSuffix(s.SMrepo) << s.SMpath << StripGitSuffix(s.SMsubrepo);
            rh->ReportError(&line);
        }
        if (e->Test()) return;
        rh->Release(e);
        return;
    }
    // Writing and deleting change the repository: its admin right.
    GraphPermCheck check(rh->dm, rh->services, rh->caller, row.SMrepo, rh->caller->user.USuser, e);
    if (e->Test()) return;
    if (!check.CheckAdmin(e)) {
        if (!e->Test()) e->Set(MsgGraph::AccessDenied) << row.SMrepo;
        return;
    }
    if (del) rh->dm->DelSubmodule(row, e);
    else rh->dm->PutSubmodule(row, e);
    if (e->Test()) return;
    rh->Release(e);
}

void GraphPackInfo(Rh *rh, Error *e) {
    RhArgs args(rh);
    StrBuf repo;
    std::unique_ptr<GitObjectStore> store = ReadableStore(rh, args, "n:", MsgGraphMaint::UsagePackInfo, repo, e);
    if (!store) return;
    StrArray files;
    store->ListFiles(files, e);
    if (e->Test()) return;
    // Counts pack files alone. A store holding p1.pack, p1.idx and one loose object gives a
    // fileCount of 1.
    int packs = 0;
    for (int i = 0; i < files.Count(); ++i)
        if (files.Get(i)->EndsWith(".pack")) ++packs;
    rh->SetVar("fileCount", packs);
    rh->Invoke("client-FstatInfo");
    rh->Release(e);
}

// Keeps collection apart from work that stores objects. A merge takes the lock shared, so merges
// do not hold each other up; collect takes it exclusively and waits for them all. Without a lock
// table there is nothing to take and the answer is true. Nothing here lets go of the lock, so it
// still holds when the caller goes on.
bool GraphObjectsLock(Rh *rh, bool exclusive, Error *e) {
    if (!rh->locks) return true;
    rh->locks->Lock(StrRef("graph"), StrRef("objects"), exclusive ? 1 : 0, e);
    return !e->Test();
}

void GraphCollect(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.DropFirst();
    args.Parse("nt#A", Options::NONE, MsgGraphMaint::UsageCollect, e);
    if (e->Test() || MaintGate(rh, SVCF_META_RW | SVCF_ARCHIVE_RW, e)) return;
    const Options &o = args.opts;
    const bool reportOnly = o['n'] != nullptr, rowsOnly = o['A'] != nullptr;
    if (reportOnly && rowsOnly) {
        e->Set(MsgGraphMaint::UsageCollect);
        return;
    }
    // It judges the objects of every repository.
    {
        DmFileArgs bundle(rh->dm, rh->services, rh->caller, PB_SUPER, e);
        if (e->Test()) return;
    }
    const int days = o['t'] ? (int)o['t']->Atoi64() : 14;
    // No push may stand between storing its objects and writing its
    // references while the counts are taken.
    if (!GraphObjectsLock(rh, true, e)) return;
    // The process id keeps collections of different processes in separate directories: process
    // 4211 works in runs/collect-4211.
    StrBuf dir("runs/collect-");
    dir << (int)getpid();
    GraphCollector collector(rh->dm, dir);
    // The first two arguments are true and false with -n, false and false with -A, and false and
    // true with neither. The second is thus set for a full collection alone. Without -t the days
    // are 14.
    collector.Collect(reportOnly, !reportOnly && !rowsOnly, days, e);
    if (e->Test()) return;
    // The counts go out as the first result. After that each NextGarbage readies the variables of
    // one object, so an Invoke has to follow it before the next call.
    collector.ReportCounts(rh);
    rh->Invoke("client-FstatInfo");
    while (collector.NextGarbage(rh)) rh->Invoke("client-FstatInfo");
    rh->Release(e);
}
