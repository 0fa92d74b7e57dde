// "unshelve": restores the files (and the stream spec) of a shelved change
// into the caller's workspace. The data procedure (dmc/submit/dmunshelve)
// decides each file; here its rows become file deliveries, digest checks,
// acknowledgements and messages. Acknowledged files go into the unshelve
// batch, whose flush checks each file against the shelf as it is stored
// now and writes the opened file, its have row and its resolves together.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/dmtraits.h"
#include "dm/ident/dmprotect.h"
#include "dmc/files/dmackrows.h"
#include "dmc/submit/dmsubmitint.h"
#include "dmc/submit/dmunshelve.h"
#include "lbr/lbr.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnumbers.h"
#include "server/files/msgusermove.h"
#include "server/files/msguseropen.h"
#include "server/forms/msguserstreams.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/submit/usershelvemsg.h"
#include "server/submit/userunshelve.h"
#include "server/submit/userunshelvemsg.h"
#include "support/digest.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

// Runs an unshelve as a dialogue with the client. userUnshelve checks the options and calls Run,
// which makes the shelf readable here, lets DmUnshelveData decide each file and registers that
// object under DataName. CheckDigests and Walk then send messages, and the client's answers come
// back through serverUnshelveFile, dmUnshelveFile and dmUnshelveFileFailed, which find the data
// again by name. Confirmed files gather in a batch under BatchName until FlushUnshelveBatch writes
// them. Run clears both names only after Walk has waited for the outstanding answers, since a
// callback needs them.
const char *const DataName = "unshelvedata";
const char *const BatchName = "unshelvebatch";
constexpr int CH_SHELVED = 0x02, CH_PROMOTED = 0x10;
// Mask over RSstate; a resolve with one of these bits set counts as pending. Walk sets bit 0,
// which is in the mask: state 0 becomes 1 and is kept, while state 2 stays 2, gives 0 under the
// mask and is passed over.
constexpr int PendingBits = 0x1555;

bool Writable(DmAction a) { return a == ActAdd || a == ActEdit || a == ActMoveAdd; }

// One acknowledged file waiting for the flush.
struct UnshelveAckRow {
    // Name of the file in the shelf. It is the key into the shelf's stored working and resolve
    // rows, whereas work.WOcfile is the file in the workspace.
    StrBuf shelveFile;
    DmrWorking work;
    DmrHave have;
    // These say which parts of the row are filled in. hasDigest makes the flush compare digests;
    // like hasTraits, it is set only for files the client confirmed, not for Merge and Same rows
    // that Walk adds itself.
    bool hasHave = false, hasWork = false, hasTraits = false, hasDigest = false;
    std::vector<DmrResolve> pending;   // the row's own pending resolves
};

// Derives from LastChance so that RhBatches can own it under a name between callbacks. dataHandle
// is taken from the first row added, so the rows of one batch must belong to the same
// DmUnshelveData.
class UnshelveBatch : public LastChance {
public:
    std::vector<UnshelveAckRow> rows;
    StrBuf dataHandle;
};

RhBatches *Batches(Rh *rh, Error *e) { return RhBatches::Of(rh, e); }

// The cast is unchecked, so the name must be one under which a DmUnshelveData was registered.
// dmUnshelveFile takes it from the client's answer, and therefore calls CheckAckFunc2 before
// coming here.
DmUnshelveData *DataOf(Rh *rh, const StrPtr &name, Error *e) {
    RhBatches *b = Batches(rh, e);
    if (!b) return nullptr;
    LastChance *p = b->Procedure(name.Text());
    if (!p) {
        e->Set(MsgUserOpen::NoOpenData) << name;
        return nullptr;
    }
    return static_cast<DmUnshelveData *>(p);
}

// The confirmation's token covers every row and name it echoes, so the
// client can open no other file than the one it was sent.
StrBuf AckName(const StrPtr *workRec, const StrPtr *haveRec, const StrPtr *shelveFile, const StrPtr *dataHandle,
               bool checkSum) {
    MD5 md;
    const StrPtr *parts[] = {workRec, haveRec, shelveFile, dataHandle};
    for (const StrPtr *p : parts) {
        // Each part is preceded by its length, so moving a character between neighbours changes
        // the input: "ab","c" hashes as 2:ab1:c, but "a","bc" as 1:a2:bc. An absent part gives -1:
        // and so differs from an empty one, 0:.
        StrNum len(p ? p->Length() : -1);
        md.Update(len);
        md.Update(StrRef(":"));
        if (p) md.Update(*p);
    }
    StrBuf out("dm-UnshelveFile/");
    md.Final(out);
    if (checkSum) out << "/checkSum";
    return out;
}

// Rebuilds the name from the echoed variables and compares it with the one Walk set. Parts and
// their order must match Walk's call of AckName exactly, including a null haveRec when none was
// sent.
void CheckAckFunc2(Rh *rh, Error *e) {
    rh->CheckFunc2(AckName(rh->GetVar("workRec"), rh->GetVar("haveRec"), rh->GetVar("shelveFile"),
                           rh->GetVar("dataHandle"), rh->GetVar("checkSum") != nullptr)
                       .Text(),
                   e);
}

void FlushUnshelveBatch(Rh *rh, Error *e);

void AddUnshelveBatch(Rh *rh, UnshelveAckRow row, const StrPtr &dataHandle, Error *e) {
    RhBatches *b = Batches(rh, e);
    if (!b) return;
    auto *batch = static_cast<UnshelveBatch *>(b->Procedure(BatchName));
    if (!batch) {
        auto made = std::make_unique<UnshelveBatch>();
        made->dataHandle.Set(dataHandle);
        batch = made.get();
        b->SetProcedure(BatchName, std::move(made));
    }
    batch->rows.push_back(std::move(row));
    // At least 1, which keeps the remainder below defined. With a setting of 100 the batch is
    // flushed at 100 rows; if the tables could not be locked then, the rows stay and the next try
    // comes at 200.
    int tryAt = std::max(1, Tunables::Get(TN_DM_FLUSHTRY));
    if ((int)batch->rows.size() % tryAt == 0) FlushUnshelveBatch(rh, e);
}

// The row's own pending resolves (those the walk marked), written with its
// opened file and never without it.
std::vector<DmrResolve> PendingOf(DmUnshelveData &data, const DmpUnshelve &row) {
    std::vector<DmrResolve> out;
    for (const DmrResolve &r : data.ResolvesOf(row))
        if (r.RSstate & PendingBits) out.push_back(r);
    return out;
}

// Writes the waiting rows under one set of table locks. An empty batch is no error, so Walk can
// call this at the end unconditionally.
void FlushUnshelveBatch(Rh *rh, Error *e) {
    Error le;
    RhBatches *b = Batches(rh, &le);
    if (!b) return;
    auto *batch = static_cast<UnshelveBatch *>(b->Procedure(BatchName));
    if (!batch || batch->rows.empty()) return;
    DmUnshelveData *data = DataOf(rh, batch->dataHandle, e);
    if (!data) return;
    Dm *dm = rh->dm;
    bool have = false, work = false, traits = false;
    // Finds out which tables this batch needs, so that have, working and trait tables are
    // write-locked only when some row writes them.
    for (const UnshelveAckRow &r : batch->rows) {
        have = have || r.hasHave;
        work = work || r.hasWork;
        traits = traits || r.hasTraits;
    }
    // Locks the client of the first row only, which relies on all rows of a batch belonging to the
    // same workspace.
    DmClientLock entity(rh->peekLocks, batch->rows.front().work.WOclient, e);
    if (e->Test()) return;
    DbLockSet ls(dm->Env());
    if (have) ls.GetDb(dm->HaveTable(), DbLockSet::WRITE);
    if (work) {
        ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
        ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    }
    if (traits) {
        ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
        ls.GetDb(TBL_TRAITS, DbLockSet::WRITE);
    }
    ls.GetDb(dm->ResolveTable(), DbLockSet::WRITE);
    DbTable *rx = ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE);
    ls.GetDb(TBL_REVSH, DbLockSet::WRITE);
    // Null when the shelf's working rows were captured in memory by a fetch. There is then no
    // stored row to compare with, and the check for a changed shelf below is skipped.
    DbTable *wx = ls.Capture(TBL_WORKINGX) ? nullptr : ls.GetDb(TBL_WORKINGX, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    std::vector<UnshelveAckRow> rows;
    // The rows leave the batch only once the locks are held. A failed lock keeps them for the next
    // flush, while a row that fails further down is not tried again.
    rows.swap(batch->rows);
    for (UnshelveAckRow &r : rows) {
        Error re;
        if (wx) {
            DmrWorking stored;
            stored.WOcfile.Set(r.shelveFile);
            Error ge;
            bool found = wx->Get(&stored, &ge) != 0;
            // The shelf may have changed while the file travelled. If its row is gone, has bit 0
            // of WOislocked set, or holds another digest than the one sent, the user is told and
            // nothing is written for this file; the other rows go on.
            if (!found || (stored.WOislocked & 1) ||
                (r.hasDigest && memcmp(stored.WOdigest, r.work.WOdigest, sizeof stored.WOdigest))) {
                Error w;
                w.Set(MsgUserUnshelve::ModifiedDuringTransfer) << r.work.WOdfile;
                rh->ReportError(&w);
                continue;
            }
        }
        // Each step runs only if the earlier ones succeeded, so a file whose have row or traits
        // could not be stored does not become opened.
        if (r.hasHave) dm->UpdateHave(ActAdd, r.have, nullptr, &re);
        if (!re.Test() && r.hasTraits) data->TakeTraits(r.work, r.shelveFile, &re);
        if (!re.Test() && r.hasWork) dm->PutWorking(r.work, nullptr, 0, &re);
        if (!re.Test()) {
            // Collected first and written afterwards, so the resolve rows are changed and stored
            // only when the scan of the shelf's rows is over.
            std::vector<DmrResolve> shelved;
            // A fetched shelf's resolves are the rows its fetch captured.
            if (DbArray *cap = ls.Capture(TBL_RESOLVEX)) {
                for (int i = 0; i < cap->Count(); i++) {
                    const DmrResolve &s = *static_cast<const DmrResolve *>(cap->Get(i));
                    if (!StrPtr::SCompare(s.RStfile, r.shelveFile)) shelved.push_back(s);
                }
            } else {
                DmScanPrefix(
                    rx, &DmrResolve::RStfile, r.shelveFile,
                    [&](DmrResolve &s) {
                        // The scan is by prefix and also meets longer names: looking for a file
                        // ending in /a also finds /ab. Only an exact match is kept, and returning
                        // true continues the scan.
                        if (!StrPtr::SCompare(s.RStfile, r.shelveFile)) shelved.push_back(s);
                        return true;
                    },
                    &re);
            }
            for (DmrResolve &s : shelved) {
                if (re.Test()) break;
                // Moves the resolve from the shelf's name to the workspace file before
                // AdjustResolve sees it. If the target name is empty after that call, the row is
                // dropped.
                s.RStfile.Set(r.work.WOcfile);
                data->AdjustResolve(s, r.work, &re);
                if (!s.RStfile.IsEmpty()) dm->PutResolve(s, nullptr, &re);
            }
        }
        for (const DmrResolve &p : r.pending) {
            if (re.Test()) break;
            dm->PutResolve(p, nullptr, &re);
        }
        // Keeps the first error only; the remaining rows are still processed, because the client
        // already has their files.
        if (re.Test() && !e->Test()) *e = re;
    }
}

}   // namespace

void Unshelver::Run(Error *e) {
    DmCaller *caller = rh->caller;
    const StrPtr &client = caller->ClientName();
    const StrPtr &user = caller->user.USuser;
    DmFileArgs fileArgs(rh->dm, rh->services, caller, PB_OPEN, e);
    if (e->GetSeverity() > E_INFO) return;
    fileArgs.SetArg(nullptr, 1, e);
    if (e->GetSeverity() > E_INFO) return;

    DmrChange change;
    if (!rh->dm->GetChange(shelf, change, 0, e) || e->Test()) return;
    rh->dm->CheckChangeOwner(shelf, change.CHclient, change.CHuser, 1, e);
    if (e->Test()) return;
    // Only a change named with -c is checked here, and it must belong to the calling user and
    // client. The shelf was checked against its own client and user instead.
    if (targetGiven) {
        rh->dm->CheckChangeOwner(target, client, user, e);
        if (e->Test()) return;
    }
    if (!(change.CHstatus & CH_SHELVED)) {
        e->Set(MsgUserUnshelve::NoFiles) << FmtChangeTitle(shelf);
        return;
    }
    // Other servers read the shelf from their own tables and lock its change. An edge server first
    // has to find out whether the shelf belongs to a client of its own, because otherwise its rows
    // may have to be fetched.
    const bool edge = rh->services && rh->services->IsEdgeServer();
    StrNum shelfText(shelf);
    if (!edge) {
        rh->dm->TouchShelvedChange(shelf, e);
        if (e->Test()) return;
        if (rh->locks) {
            rh->locks->Lock(StrRef("change"), shelfText, 0, e);
            if (e->Test()) return;
        }
    } else {
        const int bound = rh->dm->ClientOnServer(rh->settings->ServerId(), 0, change.CHclient, e);
        if (e->Test()) return;
        if (bound) {
            // The commit server keeps the access time of a shelf of this
            // server; a promoted one no longer held here is read back.
            bool readBack = false;
            if (change.CHstatus & CH_PROMOTED) readBack = rh->FetchShelfIfMissing(shelf, 1, e);
            if (e->Test()) return;
            if (!readBack && rh->dm->ShelfAccessDue(shelf, e) > 0 && !e->Test()) rh->TouchRemoteShelf(shelf, e);
            if (e->Test()) return;
        } else {
            // Promoted from another server: read from the commit server
            // into memory for this command.
            const int state = rh->dm->ShelfState(shelf, 0, &rh->settings->ServerId(), e);
            if (e->Test()) return;
            // Only this state leads to a fetch. In the others the shelved files must already be
            // present on this server, or the command ends with NotLocal.
            if (state == 3) {
                rh->FetchPromotedShelf(shelf, 1, e);
                if (e->Test()) return;
                fetched = true;
            } else if (!rh->dm->HasShelvedFiles(shelf, e)) {
                if (!e->Test()) e->Set(MsgUserUnshelve::NotLocal) << shelf;
                return;
            }
        }
    }
    // Drops the fetched rows on every return from here on. The flag is copied when the guard is
    // made, so it has to stand after the code that sets fetched.
    struct DropFetched {
        Rh *rh;
        bool on;
        ~DropFetched() {
            if (on) rh->DropFetchedShelf();
        }
    } dropFetched{rh, fetched};

    // The stream spec goes before the files. A client without a stream, or a preview, skips it
    // silently; an error above a warning ends the command before any file is looked at, and
    // anything milder is not reported.
    if (doStream && !caller->client.DOstream.IsEmpty() && !preview) {
        Error se;
        const StrBuf streamName(caller->client.DOstream);
        if (rh->dm->UnshelveStream(client, shelf, rh->locks, &se) > 0) {
            Error ok;
            ok.Set(MsgUserStreams::Unshelved) << streamName;
            rh->ReportError(&ok);
        } else if (se.GetSeverity() > E_WARN) {
            *e = se;
            return;
        }
    }

    // The flag tells the data whether the client can compare digests. It must be the same
    // condition that guards CheckDigests below.
    auto data = std::make_unique<DmUnshelveData>(shelf, rh->apiLevel >= ClientLevels::UnshelveCheckFile);
    Error argErrors;
    if (doFiles) {
        if (argCount) {
            for (int i = 0; i < argCount; i++) {
                DmFileArgs bundle(rh->dm, rh->services, caller, PB_OPEN, e);
                if (e->GetSeverity() > E_INFO) return;
                // Errors of one argument are collected apart from e, so a bad argument is reported
                // and the next one still runs. Only what arrives in e ends the command.
                Error ae;
                bundle.SetArg(&args[i], 1, &ae);
                if (ae.GetSeverity() <= E_INFO)
                    data->AddFiles(fileArgs, bundle, &args[i], branch, stream, parent, &ae, e);
                if (e->GetSeverity() > E_INFO) return;
                if (ae.GetSeverity() >= E_WARN) rh->ReportError(&ae);
            }
        } else {
            data->AddFiles(fileArgs, fileArgs, nullptr, branch, stream, parent, &argErrors, e);
            if (e->GetSeverity() > E_INFO) return;
            if (argErrors.GetSeverity() >= E_WARN) rh->ReportError(&argErrors);
        }
    }
    if (!preview) data->PrepareShelfCopy(fileArgs, shelf, e);
    if (!e->Test()) data->Decide(fileArgs, preview, bypass, e);
    // Comes after Decide, which settles what happens to each file. A preview reserves nothing.
    if (!e->Test() && !preview) data->LockExclusive(bypass, e);
    // Warnings do not stop the command here, unlike the checks of the arguments above, which
    // already return on one.
    if (e->GetSeverity() > E_WARN) return;

    RhBatches *batches = Batches(rh, e);
    if (!batches) return;
    DmUnshelveData *d = data.get();
    // The batches own the data from here on, and d stays valid until the name is cleared below. It
    // has to be registered before the first message to the client, since the callbacks look it up.
    batches->SetProcedure(DataName, std::move(data));
    if (rh->apiLevel >= ClientLevels::UnshelveCheckFile) CheckDigests(*d);
    // Runs after the digest answers, because MarkSame may have changed what was decided for a row.
    d->PairMoves();
    Walk(*d, fileArgs, e);
    batches->SetProcedure(DataName, nullptr);
    batches->SetProcedure(BatchName, nullptr);
}

// The shelved revision a resolve of a fetched shelf names goes into a
// shelf of the copy change here, with its content: the fetched rows are
// gone when the command ends, the resolve is not.
void Unshelver::CopyShelvedArchive(DmUnshelveData &data, Error *e) {
    const DmrRev *from = data.NextRevCopy();
    if (!from) return;
    // Only the copy is changed; from still names the source archive, which is opened below.
    DmrRev copy = *from;
    copy.REchange = data.NewChange();
    copy.REalazy |= 8;
    // A revision that is already lazy, or that deletes, has no content of its own to copy. Its row
    // is stored still naming the source archive.
    if (!(from->REalazy & 1) && !DmActionDeletes(from->REaction)) {
        copy.REarev.Clear();
        // With 1234 as the copy change, the new archive revision is 1.1234.
        copy.REarev << "1." << data.NewChange();
        std::unique_ptr<Lbr> src(rh->services->OpenRevArchive(*from, e));
        if (e->Test()) return;
        // An edge server asks the commit server for content it lacks.
        if (rh->settings->GetReplicaFlags()) {
            if (rh->OpenLbrOrFetch(src.get(), 0, 1, nullptr, 0, e)) src->Close(e);
            if (e->Test()) return;
        }
        rh->AuditFile(*from, Rh::ACCESS_UNSHELVE, 0);
        std::unique_ptr<Lbr> to(rh->services->MakeLbr(copy.REafile, copy.REarev, copy.REatype, e));
        if (e->Test()) return;
        // The content is copied before the row is stored, so a failed copy leaves no row pointing
        // at an absent archive.
        Lbr::Copy(to.get(), src.get(), e);
        if (e->Test()) return;
    }
    DbLockSet ls(rh->dm->Env());
    // While the capture is in place, the table stands for the fetched rows in memory. It is set
    // aside so that the new row reaches the stored table, and put back right after the write, with
    // no return in between, because the following resolves still need it.
    DbArray *captured = ls.Capture(TBL_REVSH);
    ls.ClearCapture(TBL_REVSH);
    rh->dm->PutShelvedRev(copy, e);
    ls.SetCapture(TBL_REVSH, captured);
}

// Files already opened for edit here: the client says whether its file is
// the shelved one.
void Unshelver::CheckDigests(DmUnshelveData &data) {
    bool sent = false;
    for (int i = 0; DmpUnshelve *row = data.GetRow(i); i++) {
        if (row->disposition != DmpUnshelve::Merge) continue;
        static const unsigned char none[16] = {};
        // A digest of zero bytes means none is recorded, so there is nothing to compare and the
        // row stays a Merge. A path that cannot be mapped below has the same result.
        if (!memcmp(row->rev.REdigest, none, sizeof none)) continue;
        StrBuf local;
        Error le;
        if (!RhClientToLocal(rh, row->work.WOcfile, local, &le)) continue;
        rh->SetFileType(row->work.WOtype, 0, 0);
        if ((row->work.WOtype & 0x10000) && row->rev.REsize != -1) rh->SetVar("fileSize", StrNum(row->rev.REsize));
        rh->SetVar("path", local);
        StrBuf hex;
        DmvDigest::FmtHex(row->rev.REdigest, hex);
        rh->SetVar("digest", hex);
        StrNum index(i);
        rh->SetVar("index", index);
        rh->SetVar("confirm", "server-UnshelveFile");
        // The token covers the index, so the answer names the row it was
        // asked about.
        rh->SetFunc2("server-UnshelveFile", 0, nullptr, &index);
        rh->SetVar("handle", "unshelve");
        rh->SetCharset(row->work);
        rh->InvokeFlowControlled("client-CheckFile");
        sent = true;
    }
    // All answers must be in before PairMoves and Walk read the rows.
    if (sent) rh->WaitFlowAcks();
    data.Rewind();
}

void Unshelver::Walk(DmUnshelveData &data, DmFileArgs &, Error *e) {
    const StrRef handle("unshelve");
    const StrRef dataHandle(DataName);
    const bool tagged = rh->TaggedRows();
    data.Rewind();
    while (DmpUnshelve *row = data.Next()) {
        if (rh->IsTerminated()) break;
        data.deliveryFailed = false;
        const int d = row->disposition;
        if (DmUnshelveData::IsFailure(*row)) flagged++;
        if (!quiet) {
            // The comparisons with Merge here and with OpenedOther below rely on the order of the
            // disposition values, so a new one has to be placed with care.
            if (tagged && d <= DmpUnshelve::Merge) {
                rh->SetVar("depotFile", row->work.WOdfile);
                rh->SetVar("rev", DmvFmtRev(row->work.WOhrev));
                rh->SetVar("action", DmvFmtAction(row->work.WOaction, rh->ActionTextLevel()));
                rh->InvokeFlowControlled("client-FstatInfo");
            } else {
                Error m;
                data.OutcomeMessage(*row, rh->ActionTextLevel(), &m);
                if (m.GetSeverity() > E_EMPTY) rh->ReportError(&m);
            }
        }
        while (DmrResolve *r = data.NextResolve()) {
            // Marks the resolve as pending unless the file is identical or bit 1 is already set.
            // PendingOf later picks the rows by this mark, so it must be set before the file is
            // acknowledged.
            if (d != DmpUnshelve::Same && !(r->RSstate & 2)) r->RSstate |= 1;
            if (!(r->RSstate & PendingBits)) continue;
            if (!quiet) {
                Error m;
                DmUnshelveData::ResolveMessage(*row, *r, &m);
                rh->ReportError(&m);
            }
            // A refused file's resolve is never written: nothing to copy.
            if (data.NewChange() && !preview && d < DmpUnshelve::OpenedOther) {
                Error ce;
                CopyShelvedArchive(data, &ce);
                if (ce.Test()) {
                    *e = ce;
                    // Leaves only the loop over the resolves; the test of e after it ends the walk
                    // over the files.
                    break;
                }
            }
        }
        if (e->Test()) break;
        if (!quiet)
            while (const DmrLocks *o = data.NextOpener()) {
                Error m;
                DmUnshelveData::OpenerMessage(*o, &m);
                rh->ReportError(&m);
            }
        // A preview ends here for each row: messages are out, but nothing has been sent, opened or
        // stored.
        if (preview) continue;
        if (d >= DmpUnshelve::OpenedOther) {
            if (DmUnshelveData::HasExclusive(*row)) refusedExclusive = true;
            continue;
        }

        StrBuf local;
        Error fe;
        if (!RhClientToLocal(rh, row->work.WOcfile, local, &fe)) {
            rh->ReportError(&fe);
            continue;
        }
        const bool content = d == DmpUnshelve::Open || d == DmpUnshelve::OpenHave || d == DmpUnshelve::HeadFirst;
        if (content) {
            rh->SendFile(force, Writable(row->work.WOaction), local, handle, row->rev, row->work.WOctype,
                         Rh::ACCESS_UNSHELVE, &fe);
            // A file that could not be sent is reported and skipped. Without the acknowledgement
            // below it is never recorded as opened.
            if (rh->ReportIfError(&fe)) continue;
        } else if (d == DmpUnshelve::OpenDelete) {
            rh->SendDeleteFile(force, local, handle, row->work.WOctype, &fe);
            if (rh->ReportIfError(&fe)) continue;
            deleted = true;
        } else if (d == DmpUnshelve::InPlace && Writable(row->work.WOaction)) {
            rh->SetVar("path", local);
            rh->SetFileType(row->work.WOtype, 0, 0);
            rh->SetPerms(row->work.WOtype, 1);
            rh->SetCharset(row->work);
            rh->Invoke("client-ChmodFile");
        }

        UnshelveAckRow ack;
        ack.shelveFile.Set(row->shelfFile);
        ack.pending = PendingOf(data, *row);
        // The client's file is left alone in these two cases, so there is no answer to wait for
        // and the row goes straight into the batch.
        if (d == DmpUnshelve::Merge || d == DmpUnshelve::Same) {
            // An already opened file changes its changelist only on request: opened in 15, it
            // stays there without -c and moves to 20 with -c 20. Files newly opened below take
            // target in either case.
            if (targetGiven && row->work.WOchange != target) row->work.WOchange = target;
            ack.work = row->work;
            ack.hasWork = true;
            AddUnshelveBatch(rh, std::move(ack), dataHandle, &fe);
            rh->ReportIfError(&fe);
            continue;
        }
        row->work.WOchange = target;
        StrBuf workRec, haveRec;
        GetSchemas().working->Pack(&row->work, workRec);
        const DmAction a = row->work.WOaction;
        // A have row at revision 3 is sent for an edit or a delete, but not for an action that
        // adds, unless the row is an OpenDelete. Without a have revision none is sent.
        const bool sendHave = row->have.HArev > 0 && (d == DmpUnshelve::OpenDelete || !DmActionAdds(a));
        if (sendHave) GetSchemas().have->Pack(&row->have, haveRec);
        // Governs two things: the digest comparison at the flush and the decline callback below.
        // HeadFirst sends content too, but gets neither.
        const bool checkSum = d == DmpUnshelve::Open || d == DmpUnshelve::OpenHave;
        rh->SetFunc2(AckName(&workRec, sendHave ? &haveRec : nullptr, &row->shelfFile, &dataHandle, checkSum).Text());
        rh->SetVar("workRec", workRec);
        if (sendHave) rh->SetVar("haveRec", haveRec);
        rh->SetVar("shelveFile", row->shelfFile);
        if (checkSum) rh->SetVar("checkSum", "");
        rh->SetVar("confirm", "dm-UnshelveFile");
        if (checkSum) rh->SetVar("decline", "dm-UnshelveFileFailed");
        rh->SetVar("handle", handle);
        rh->SetVar("dataHandle", dataHandle);
        rh->InvokeFlowControlled("client-Ack");
    }
    // Confirmations still on their way add rows to the batch, so they must arrive before the final
    // flush.
    rh->WaitFlowAcks();
    const bool ended = e->Test() || rh->IsTerminated();
    Error fe;
    // Files the client has already confirmed are recorded even after an error or a termination.
    // The flush then reports into a local error, which leaves the first cause in e untouched.
    FlushUnshelveBatch(rh, ended ? &fe : e);
    const std::vector<StrBuf> &excl = data.ExclusiveFiles();
    if (!excl.empty() && (ended || data.IsError() || data.deliveryFailed || refusedExclusive || deleted))
        rh->services->CleanExclusiveLocks(excl, rh->caller->ClientName(), rh->caller->user.USuser);
}

void userUnshelve(Rh *rh, Error *e) {
    rh->LoadLanguage();
    enum : int { BypassLock = RhLong::Own };
    static const RhLong forms[] = {
        {"--bypass-exclusive-lock", BypassLock, RhLong::Flag},
        {"--branch", 'b', RhLong::Letter, true},
        {"--change", 'c', RhLong::Letter, true},
        {"--force", 'f', RhLong::Letter},
        {"--parent", 'P', RhLong::Letter, true},
        {"--preview", 'n', RhLong::Letter},
        {"--stream", 'S', RhLong::Letter, true},
        {"--shelf", 's', RhLong::Letter, true},
    };
    RhArgs args(rh);
    if (!args.Parse(forms, "A.b:c:fnP:rs:S:", Options::ANY, MsgUserUnshelve::Usage, e)) return;
    const bool bypassAsked = args.Taken(BypassLock) != nullptr;
    const Options &o = args.opts;
    Unshelver u(rh, args.argc, args.argv);
    if (o['A']) {
        // Once -A is given both parts are off, and each letter turns one on: f for files, s for
        // the stream, fs for both. An empty value or another letter is a usage error.
        u.doFiles = u.doStream = 0;
        for (int i = 0; const StrPtr *v = o.GetValue('A', 0, i); i++) {
            if (v->IsEmpty()) {
                e->Set(MsgUserUnshelve::Usage);
                return;
            }
            for (const char *p = v->Text(); *p; p++) {
                if (*p == 'f') u.doFiles = 1;
                else if (*p == 's') u.doStream = 1;
                else {
                    e->Set(MsgUserUnshelve::Usage);
                    return;
                }
            }
        }
    }
    // Without the matching setting the option is accepted but has no effect.
    u.bypass = bypassAsked && Tunables::Get(TN_FILETYPE_BYPASSLOCK) == 1;
    // Requires -s and at least one part to restore, allows only one of -b and -S, and takes -P
    // only together with -S.
    if (!o['s'] || (!u.doFiles && !u.doStream) || (o['b'] && o['S']) || (o['P'] && !o['S'])) {
        e->Set(MsgUserUnshelve::Usage);
        return;
    }
    DmvParseChange(u.shelf, *o['s'], e);
    if (e->Test()) return;
    u.preview = o['n'] != nullptr;
    u.force = o['f'] != nullptr;
    u.branch = o['b'];
    u.stream = o['S'];
    u.parent = o['P'];

    if (rh->CheckService(u.preview ? SVCF_META_READ : SVCF_META_RW | SVCF_OWN_WORKSPACE, e)) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 1, e);
    if (e->Test()) return;
    DmCaller *caller = rh->caller;
    if (caller->client.DOoptions & DmCaller::CLIENT_GRAPH) {
        e->Set(MsgUserMove::NotSupported);
        return;
    }
    // Refuses a client with bit 0x10000 set and 0x100000 clear. Options 0x10000 are refused, while
    // 0x110000 pass.
    if ((caller->client.DOoptions & 0x110000) == 0x10000) {
        e->Set(MsgUserOpen::ReadonlyClient);
        return;
    }
    if (!u.preview) {
        rh->services->CheckDiskSpace(DmServices::FS_ROOT | DmServices::FS_JOURNAL, 0, e);
        if (e->Test()) return;
    }
    // Taken before Run locks the change, which sets the order: client first, then change.
    if (rh->locks) {
        rh->locks->Lock(StrRef("clients"), caller->ClientName(), 1, e);
        if (e->Test()) return;
    }
    if (o['c']) {
        DmvParseChange(u.target, *o['c'], e);
        if (e->Test()) return;
        // Kept apart from the number itself, because Run and Walk treat a changelist the user
        // named differently from the default.
        u.targetGiven = 1;
    }
    u.Run(e);
    if (!e->Test()) rh->Release(e);
}

// Receives the answer to one question from CheckDigests. Any status but "same" leaves the row as a
// Merge, and GetRow returns null for an index past the end, which is ignored.
void serverUnshelveFile(Rh *rh, Error *e) {
    StrPtr *status = rh->GetVar("status", e);
    if (e->Test()) return;
    StrPtr *index = rh->GetVar("index", e);
    if (e->Test()) return;
    const int i = index->Atoi();
    rh->CheckFunc2("server-UnshelveFile", index, e);
    if (e->Test()) return;
    DmUnshelveData *data = DataOf(rh, StrRef(DataName), e);
    if (!data) return;
    DmpUnshelve *row = data->GetRow(i);
    // The client's file is the shelved one: nothing to merge.
    if (row && *status == "same") data->MarkSame(row);
}

void dmUnshelveFile(Rh *rh, Error *e) {
    // Must come before the records are read, because they come back from the client and are
    // written to the tables as they stand.
    CheckAckFunc2(rh, e);
    if (e->Test()) return;
    StrPtr *workRec = rh->GetVar("workRec", e);
    if (e->Test()) return;
    StrPtr *shelveFile = rh->GetVar("shelveFile", e);
    if (e->Test()) return;
    StrPtr *dataHandle = rh->GetVar("dataHandle", e);
    if (e->Test()) return;
    DmUnshelveData *data = DataOf(rh, *dataHandle, e);
    if (!data) return;
    UnshelveAckRow row;
    if (!rh->GetRecord(*workRec, *GetSchemas().working, &row.work, e)) return;
    row.hasWork = true;
    if (StrPtr *haveRec = rh->GetVar("haveRec")) {
        if (!rh->GetRecord(*haveRec, *GetSchemas().have, &row.have, e)) return;
        row.hasHave = true;
    }
    row.hasTraits = row.work.WOtraitlot != 0;
    row.hasDigest = rh->GetVar("checkSum") != nullptr;
    row.shelveFile.Set(*shelveFile);
    // The rows are in depot-file order.
    const std::vector<DmpUnshelve> &rows = data->Rows();
    // Finds the first row of this depot file by binary search. Several rows can share a depot
    // file, so the loop below also compares shelf file and client file. If none matches, the file
    // is still recorded, without pending resolves.
    auto it = std::lower_bound(rows.begin(), rows.end(), row.work.WOdfile, [](const DmpUnshelve &r, const StrPtr &k) {
        return StrPtr::SCompare(r.work.WOdfile, k) < 0;
    });
    for (; it != rows.end() && !StrPtr::SCompare(it->work.WOdfile, row.work.WOdfile); ++it)
        if (!StrPtr::SCompare(it->shelfFile, *shelveFile) && !StrPtr::SCompare(it->work.WOcfile, row.work.WOcfile)) {
            row.pending = PendingOf(*data, *it);
            break;
        }
    AddUnshelveBatch(rh, std::move(row), *dataHandle, e);
}

// The client could not write the file: nothing of it is recorded, and the
// command gives its exclusive reservations back.
void dmUnshelveFileFailed(Rh *rh, Error *e) {
    CheckAckFunc2(rh, e);
    if (e->Test()) return;
    DmUnshelveData *data = DataOf(rh, StrRef(DataName), e);
    if (!data) return;
    // Walk reads this flag after the last answers when it decides whether to release the exclusive
    // locks. No row is added to the batch, so the file does not become opened.
    data->deliveryFailed = true;
}
