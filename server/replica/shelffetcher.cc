/*
 * Moves shelves between servers as journal text and replays that text into in-memory capture
 * arrays. Fetch gets the text from the commit server over a forwarded request. FetchFromRequester
 * gets it from the calling server, ReplayFetched collects the revisions whose archives must move,
 * and RequestFile asks for those one at a time. The replies arrive through Open, Write and Close,
 * which share the list of requested revisions and the first transfer error. The handler methods at
 * the end decide when a command needs a fetched shelf, and free the captures afterwards.
 */
#include "server/replica/shelffetcher.h"

#include <cstring>
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmrevspec.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/remote/dmedgerecords.h"
#include "dmc/reports/dmfiles.h"
#include "lbr/lbr.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "server/frame/rh.h"
#include "server/frame/serversettings.h"
#include "server/replica/msgrmtshelf.h"
#include "server/replica/rhforward.h"
#include "server/replica/rmtservice.h"
#include "server/replica/rpljournal.h"
#include "support/debug.h"
#include "support/strdict.h"
#include "support/tunables.h"
#include "support/versions.h"

void ShelfFetcher::Fetch(const StrPtr &change, const StrPtr &client, int time, Error *e) {
    // Set before the request goes out, so that WaitReply and Release leave this handler's own
    // connection alone even when the fetch fails.
    remote = true;
    StrBufDict extra;
    extra.SetVar("change", change);
    extra.SetVar("confirm", "rpl-ShelfXfer");
    if (time) extra.SetVar("time", "");
    if (Tunables::Get(DT_RPL) > 3) DebugPrintf("Fetch shelf %s from server\n", change.Text());
    int failed = 0;
    rh->ForwardRequest(nullptr, "rmt-SendShelf", &client, 1, &failed, 1, e, &extra);
    StrBuf text;
    if (rh->masterConnection) rh->masterConnection->TakeShelfData(text);
    if (e->Test() || failed) return;
    // Captures may already hold rows of shelves fetched earlier, and a replay appends to them.
    // With 5 revisions held and 3 arriving, only indexes 5 to 7 are checked for stale copies. The
    // lock set is scoped so that it is gone before ReplayShelf makes its own.
    int before = 0;
    {
        DbLockSet ls(rh->dm->Env());
        if (DbArray *revs = ls.Capture(TBL_REVSH)) before = revs->Count();
    }
    int number = 0;
    DmvParseChange(number, change, e);
    if (e->Test()) return;
    ReplayShelf(rh->dm, text, 1, e, nullptr, number);
    // A shared archive store has the commit server's copies already.
    if (!e->Test() && !(rh->settings->GetReplicaFlags() & ServerSettings::RF_LBR_SHARED))
        PurgeStaleCopies(before, number);
}

// Compares the digest of each local copy with the one in the fetched row and deletes the copy on a
// mismatch. It has no error result: whatever goes wrong here leaves the fetch successful.
void ShelfFetcher::PurgeStaleCopies(int from, int change) {
    if (!rh->services) return;
    // A shelved file's own copy is its depot file at "1.<change>"; a
    // number of a pending change is no submitted revision's. Any other
    // archive a row names (a lazy copy's source, or whatever the master's
    // row says) may hold a submitted revision, which is not the shelf's
    // to drop on the master's word.
    StrBuf own;
    MakeLbrRev(own, change);
    DbLockSet ls(rh->dm->Env());
    DbArray *revs = ls.Capture(TBL_REVSH);
    for (int i = from; revs && i < revs->Count(); i++) {
        const DmrRev &r = *static_cast<const DmrRev *>(revs->Get(i));
        if ((r.REalazy & 0x1) || r.REafile != r.REdfile || r.REarev != own) continue;
        // Without content, without a digest to compare, or with keywords
        // expanded differently here, there is nothing to judge.
        static const unsigned char none[16] = {};
        if (DmActionDeletes(r.REaction) || !memcmp(r.REdigest, none, sizeof none) || (r.REtype & 0x30)) continue;
        // A fresh error for each row: a copy that cannot be opened or digested is skipped, and the
        // remaining rows are still checked.
        Error le;
        std::unique_ptr<Lbr> lbr(rh->services->MakeLbr(r.REafile, r.REarev, r.REatype & DmvFileType::StorageMask, &le));
        unsigned char have[16];
        if (!lbr || le.Test() || !Lbr::Digest(lbr.get(), nullptr, have, nullptr, &le) || le.Test()) continue;
        if (!memcmp(have, r.REdigest, sizeof have)) continue;
        if (Tunables::Get(DT_RPL) > 3) DebugPrintf("Purge stale file %s %s\n", r.REafile.Text(), r.REarev.Text());
        // The next read fetches the commit server's content.
        lbr->Delete(&le);
    }
}

// FetchFromRequester must have run first, since the text replayed is what it left behind. The hook
// is registered for this one replay and removed even when the replay fails, so the environment
// keeps no pointer to an object the caller owns.
void ShelfFetcher::ReplayFetched(Dm *dm, PullShelfHook *hook, StrDict &tables, Error *e) {
    if (hook) dm->Env()->SetJnlHook(TBL_REVSH, hook);
    ReplayShelf(dm, ReceivedText(), 1, e, &tables);
    if (hook) dm->Env()->SetJnlHook(TBL_REVSH, nullptr);
}

void ShelfFetcher::ReplayShelf(Dm *dm, const StrPtr &text, int capture, Error *e, StrDict *tables, int change) {
    // The sender's trait lots are its own numbers, which here may name
    // another file's attributes: its trait rows are never written. Of its
    // stream spec rows only those of the change are.
    bool ownTraits = false, ownSpec = false;
    // Tables that already have an array keep it, so the rows of several shelves gather in one
    // place. DropFetchedShelf frees these same eight tables.
    if (capture) {
        const DbSchemas &s = GetSchemas();
        const struct {
            int table;
            const DbRecord *layout;
        } shelf[] = {
            {TBL_CHANGE, s.change},    {TBL_CHANGEX, s.change}, {TBL_DESC, s.desc},  {TBL_WORKINGX, s.working},
            {TBL_RESOLVEX, s.resolve}, {TBL_REVSH, s.rev},      {TBL_FIXREV, s.fix}, {TBL_FIX, s.fix},
        };
        DbLockSet ls(dm->Env());
        for (const auto &t : shelf)
            if (!ls.Capture(t.table)) ls.SetCapture(t.table, new DbArray(*t.layout));
        // The spec rows are handled here only if neither spec table is captured already; otherwise
        // they land in the arrays somebody else set up and nothing is written from them.
        ownSpec = !ls.Capture(TBL_TEMPLATESX) && !ls.Capture(TBL_BODTEXTSX);
    }
    // True only when this call began the trait capture, which is then also ended here. A capture
    // begun by a caller stays in place for that caller.
    if (capture) ownTraits = dm->CaptureTraits();
    std::unique_ptr<DmEdgeSpecCapture> spec(ownSpec ? new DmEdgeSpecCapture(dm) : nullptr);
    // Rows of no table of a shelf are not the shelf's to bring.
    StrBufDict only;
    // Without a list from the caller, a capturing replay is held to these tables, so a row of
    // another table in the text is not applied. Null means no filter only when capture is 0. The
    // dictionary lives at function scope because tables points at it during the replay.
    if (capture && !tables) {
        for (const char *t : {"db.change", "db.changex", "db.desc", "db.workingx", "db.resolvex", "db.revsh",
                              "db.fixrev", "db.fix", "db.traits", "db.templatesx", "db.bodtextsx"})
            only.SetVar(t, "");
        tables = &only;
    }
    DbJournalStrPtr in(text);
    dm->Env()->Replay(&in, DbEnv::RF_FORCE | DbEnv::RF_TRANSACTIONS, 0, nullptr, nullptr, tables, nullptr, e);
    if (ownTraits) dm->TakeCapturedTraits();
    // The received spec is written only after a replay without errors, and while the capture
    // object that holds its rows is still alive.
    if (spec && !e->Test()) DmEdgeWriteReceivedSpec(dm, change, e);
}

// Takes the three capture arrays out of the environment, appends the stored rows of the change to
// them and puts them back. Rows captured before the call are kept in front of the new ones.
void ShelfFetcher::LoadLocalShelf(int change, Error *e) {
    remote = true;
    const DbSchemas &s = GetSchemas();
    const int tables[3] = {TBL_WORKINGX, TBL_RESOLVEX, TBL_REVSH};
    const DbRecord *layouts[3] = {s.working, s.resolve, s.rev};
    DbArray *rows[3] = {};
    {
        // Detached while the tables are read, so that the reads see the
        // stored rows.
        DbLockSet ls(rh->dm->Env());
        // The opened-file capture decides for all three tables: without it, each of them starts
        // with an empty array.
        const bool captured = ls.Capture(TBL_WORKINGX) != nullptr;
        for (int i = 0; i < 3; i++) {
            rows[i] = captured ? ls.Capture(tables[i]) : nullptr;
            if (!rows[i]) rows[i] = new DbArray(*layouts[i]);
            ls.ClearCapture(tables[i]);
        }
    }
    {
        DbLockSet ls(rh->dm->Env());
        DbTable *wx = ls.GetDb(TBL_WORKINGX, DbLockSet::READ);
        DbTable *rx = ls.GetDb(TBL_RESOLVEX, DbLockSet::READ);
        DbTable *sh = ls.GetDb(TBL_REVSH, DbLockSet::READ);
        if (ls.Lock(e)) {
            // The closing slash keeps numbers apart: "//120/" matches the files of change 120 but
            // not those under "//1201/".
            StrBuf prefix("//");
            prefix << change << "/";
            for (DmrWorking &w : DmRowsWithPrefix(wx, &DmrWorking::WOcfile, prefix, e)) {
                if (e->Test()) break;
                rows[0]->New(&w);
                for (const DmrResolve &r : DmRowsUnder(rx, w.WOcfile, &DmrResolve::RStfile, e)) rows[1]->New(&r);
                // The opened row supplies the key, and the read then fills in the stored revision.
                // An opened file with no stored revision adds no revision row.
                DmrRev r;
                DmrRev::SetFromWorking(r, w);
                if (sh->Get(&r, e) && !e->Test()) rows[2]->New(&r);
            }
        }
    }
    // Reached also when locking or reading failed, so the arrays detached above return to the
    // environment in every case.
    DbLockSet ls(rh->dm->Env());
    for (int i = 0; i < 3; i++) ls.SetCapture(tables[i], rows[i]);
}

// --- The commit server's side: a shelf of the calling server -------------------

int64_t ShelfTextBound() { return HeldTextBound("Q9_SHELF_TEXT_BOUND"); }

// The handler holds a bare pointer to its current fetcher, so it must be cleared here. If another
// fetcher has taken over since, its transfer is left alone.
ShelfFetcher::~ShelfFetcher() {
    if (rh->shelfTransfer != this) return;
    rh->shelfTransfer = nullptr;
    // An archive left open by the caller is abandoned unwritten.
    rh->StartReceive(nullptr, nullptr);
}

// Clears the handler's shelf buffer, asks the caller, and waits for the acknowledgements before
// reading the buffer, so the text belongs to this request only. It is taken over into received
// before the buffer is cleared again.
void ShelfFetcher::FetchFromRequester(int change, Error *e) {
    if (Tunables::Get(DT_RPL) > 3) DebugPrintf("Fetch shelf %d\n", change);
    rh->shelfTransfer = this;
    rh->ClearShelfData();
    received.Clear();
    rh->SetVar("confirm", "rpl-ShelfXfer");
    rh->SetVar("change", StrNum(change));
    rh->InvokeFlowControlled("rpl-SendShelf");
    rh->WaitFlowAcks();
    received.Set(rh->ShelfData());
    rh->ClearShelfData();
    // Errors are looked at only when the connection has ended. The receive error is preferred to
    // the send error, and a general message is set if neither says why.
    if (!rh->IsTerminated()) return;
    if (rh->GetRecvError()->Test()) *e = *rh->GetRecvError();
    else if (rh->GetSendError()->Test()) *e = *rh->GetSendError();
    if (!e->Test()) e->Set(MsgRmtShelf::NotTransferred);
}

// Example: 0x10003 passes both tests and becomes 0x410007, while 0x3 fails the first and is
// returned as it is. A converted type ends in 7 and so fails the second test, which makes a
// repeated call harmless.
int ShelfFetcher::RequestType(int atype) {
    if ((atype & 0x10d0000) == 0x10000 && (atype & 0x3f) == 3) return (atype & ~8) | 0x400007;
    return atype;
}

void ShelfFetcher::RequestFile(const DmrRev &rev, int keep) {
    rh->shelfTransfer = this;
    // Recorded before the request is sent, because Open refuses a file that is not in this list.
    // Open removes the entry again, whereas requestedTotal keeps counting, so it can be compared
    // with the number transferred.
    requested.push_back(rev);
    requestedTotal++;
    rh->SetVar("os", "UNIX");
    rh->SetVar("cwd", "");
    rh->SetVar("client", "");
    rh->SetVar("prog", "q9d");
    StrBuf version(VersionInfo::Release());
    version << "/" << VersionInfo::Platform() << "/" << VersionInfo::Change();
    rh->SetVar("version", version);
    rh->SetVar("user", "remote");
    rh->SetVar("lbrFile", rev.REafile);
    rh->SetVar("lbrRev", rev.REarev);
    rh->SetVar("lbrType", StrNum(RequestType(rev.REatype)));
    rh->SetVar("open", "rpl-ShelfOpen");
    rh->SetVar("save", "rpl-ShelfClose");
    rh->SetVar("confirm", "rpl-ShelfWrite");
    if (!keep) rh->SetVar("leaveUnchanged", "");
    if (rh->settings->Unicode()) rh->SetVar("unicode", "");
    rh->InvokeWithReply("rmt-FileFetch");
}

void ShelfFetcher::WaitReply() {
    // A shelf of the commit server came on the forwarding connection,
    // which waited for its answers itself.
    if (!remote) rh->WaitFlowAcks();
}

void ShelfFetcher::Release(Error *e) {
    if (!remote) rh->Release(e);
}

// Call this before the first request of a batch. Called with replies outstanding, it would empty
// the list and make Open refuse them.
void ShelfFetcher::ClearTransferState() {
    transferError.Clear();
    transferred = 0;
    requestedTotal = 0;
    requested.clear();
}

// Keeps the first failure of the batch; later ones do not replace it.
void ShelfFetcher::Fail(const Error &why) {
    if (!transferError.Test()) transferError = why;
}

void ShelfFetcher::Open(const StrPtr &file, const StrPtr &rev, int type, Error *) {
    if (Tunables::Get(DT_RPL) > 3) DebugPrintf("Edge Server sending %s %s %d\n", file.Text(), rev.Text(), type);
    // Detaches any archive left over from the previous file first, so that data following a
    // refused open cannot reach it.
    rh->StartReceive(nullptr, nullptr);
    // Only an archive revision this request asked for is written: the
    // sender does not choose what is overwritten here.
    auto it = requested.begin();
    while (it != requested.end() && !(it->REafile == file && it->REarev == rev && RequestType(it->REatype) == type))
        ++it;
    Error le;
    if (it == requested.end()) {
        le.Set(MsgRmtShelf::NotRequested) << file << rev << StrNum(type);
        Fail(le);
        // Besides being kept for the caller, the error is put on the handler, where it makes Write
        // ignore the data that follows for this file.
        rh->ReceiveError() = le;
        return;
    }
    // Copied because the erase invalidates the iterator. Once the entry is gone, a second open of
    // the same revision is refused unless it was requested twice.
    const DmrRev want = *it;
    requested.erase(it);
    // A converted type asks for the content in another form than the row describes, so its digest
    // is not checked.
    const bool converted = RequestType(want.REatype) != want.REatype;
    const bool check =
        Tunables::Get(TN_LBR_VERIFY_IN) && DmvDigest::IsSet(want.REdigest) && !converted && (type & 0xf) != 7;
    std::unique_ptr<Lbr> lbr(rh->services ? rh->services->MakeLbr(file, rev, type, &le) : nullptr);
    if (!lbr && !le.Test()) le.Set(MsgRmtShelf::NotTransferred);
    if (le.Test()) {
        Fail(le);
        rh->ReceiveError() = le;
        return;
    }
    StrBuf digest;
    if (check) DmvDigest::FmtHex(want.REdigest, digest);
    // The handler takes over the archive here.
    rh->StartReceive(lbr.release(), check ? &digest : nullptr);
    if (rh->ReceiveError().Test()) Fail(rh->ReceiveError());
}

void ShelfFetcher::Write(Error *) {
    if (!rh->ReceivingLbr() || rh->ReceiveError().Test()) return;
    Error le;
    receiveArchiveChunk(rh, &le);
    if (le.Test()) Fail(le);
}

void ShelfFetcher::Close(Error *) {
    // Success is read from the handler's count: if it was 4 and is 5 after the save, this file was
    // stored. Otherwise the save's own error is kept, or one the handler gained during the save;
    // open is noted beforehand to tell that from an error Open had already recorded.
    const int before = rh->ReceivedCount();
    Error le;
    const bool open = rh->ReceivingLbr() && !rh->ReceiveError().Test();
    receiveArchiveSave(rh, &le);
    if (rh->ReceivedCount() > before) transferred++;
    else if (le.Test()) Fail(le);
    else if (open && rh->ReceiveError().Test()) Fail(rh->ReceiveError());
    rh->StartReceive(nullptr, nullptr);
}

// --- The journal-replay hook of fetched revisions -------------------------------

int PullShelfHook::Put(int table, int, int phase, void *row, Error *) {
    if (table != TBL_REVSH || phase != 0) return 0;
    const DmrRev &r = *static_cast<const DmrRev *>(row);
    // Only the lazy-copy bit says the archive is another file's: the
    // field also holds the task-stream bit and the character set.
    if ((r.REalazy & 0x1) || (only && r.REchange != only)) return 0;
    if (r.REaction == ActDelete || r.REaction == ActMoveDelete) return 0;
    // Del does nothing and returns 0, so purged and archived revisions are passed over without
    // being collected.
    if (r.REaction == ActPurge || r.REaction == ActArchive) return Del(table, phase, 1, row, nullptr);
    revs.push_back(r);
    return 0;
}

int PullShelfHook::Del(int, int, int, void *, Error *) { return 0; }

namespace {

const int FetchedTables[] = {TBL_CHANGE,   TBL_CHANGEX, TBL_DESC,   TBL_WORKINGX,
                             TBL_RESOLVEX, TBL_REVSH,   TBL_FIXREV, TBL_FIX};

}   // namespace

void Rh::DropFetchedShelf() {
    DbLockSet ls(dm->Env());
    for (int t : FetchedTables) ls.FreeCapture(t);
}

// A captured shelved-revision table is the sign that a shelf is held. Without it nothing is freed
// and the connections to the master stay open; with it all captures go, not just those of the
// shelf tables.
void Rh::DropCapturedShelf() {
    {
        DbLockSet ls(dm->Env());
        if (!ls.Capture(TBL_REVSH)) return;
        ls.FreeCaptures();
    }
    CloseMasterConnections();
}

void Rh::CaptureShelves(DmFileArgs &first, DmFileArgs *second, Error *e) {
    DropCapturedShelf();
    DmFileArgs *sets[2] = {&first, second};
    const bool edge = settings->HasService(ServerSettings::SVC_LOCAL_OPENS);
    const bool fetch = edge && (first.Limits().HasShelve() > 1 || (second && second->Limits().HasShelve() > 1));
    StrRef client(caller ? StrRef(caller->client.DOname) : StrRef(""));
    std::vector<int> local;
    for (DmFileArgs *a : sets) {
        if (!a) continue;
        DmLimitRev &limits = a->Limits();
        for (int i = 0; i < limits.Count() && !e->Test(); i++) {
            const DmRevLimit *l = limits.Get(i);
            if (l->kind == DmRevLimit::Promoted && fetch) {
                ShelfFetcher f(this);
                f.Fetch(StrNum(l->revKey.REchange), client, 1, e);
            } else if (l->kind == DmRevLimit::Shelved) {
                local.push_back(l->revKey.REchange);
            }
        }
    }
    // Sorting waits until all shelves are in, since each replay appends its rows at the end.
    if (fetch) {
        // The report pipes look captured rows up by these keys.
        DbLockSet ls(dm->Env());
        const struct {
            int table;
            const char *order;
        } sorted[] = {{TBL_REVSH, "REdfile,RErev,REtype,REaction,REchange"},
                      {TBL_WORKINGX, "WOcfile"},
                      {TBL_RESOLVEX, "RStfile,RSffile,RSsfrev"}};
        for (const auto &t : sorted)
            if (DbArray *rows = ls.Capture(t.table)) {
                DbRecord order;
                order.SetOrder(*rows, t.order);
                rows->Sort(order);
            }
        for (int t : {TBL_CHANGE, TBL_CHANGEX, TBL_DESC}) ls.FreeCapture(t);
    }
    for (int change : local) {
        if (e->Test()) return;
        // An edge server tells the commit server of the access only when ShelfAccessDue says so;
        // other servers record it directly.
        if (!edge) dm->TouchShelvedChange(change, e);
        else if (dm->ShelfAccessDue(change, e) > 0 && !e->Test()) TouchRemoteShelf(change, e);
    }
}

void Rh::FetchPromotedShelf(int change, int touch, Error *e) {
    if (!settings->HasService(ServerSettings::SVC_LOCAL_OPENS)) return;
    // Done before the state is checked, so rows of an earlier shelf are gone even when this call
    // returns without fetching.
    DropFetchedShelf();
    if (dm->ShelfState(change, 0, &settings->ServerId(), e) <= 2 || e->Test()) return;
    ShelfFetcher f(this);
    f.Fetch(StrNum(change), caller ? StrRef(caller->client.DOname) : StrRef(""), touch, e);
    // The change itself is read from this server's own rows.
    DbLockSet ls(dm->Env());
    for (int t : {TBL_CHANGE, TBL_CHANGEX, TBL_DESC}) ls.FreeCapture(t);
}

// True means a fetch was tried, not that it worked, so the caller must still test the error. The
// captured rows are stored before the captures are freed, and the cleanup also runs after a
// failure.
bool Rh::FetchShelfIfMissing(int change, int touch, Error *e) {
    if (dm->HasShelvedFiles(change, e) || e->Test()) return false;
    ShelfFetcher f(this);
    f.Fetch(StrNum(change), caller ? StrRef(caller->client.DOname) : StrRef(""), touch, e);
    if (!e->Test()) dm->PutCapturedShelf(e);
    DropFetchedShelf();
    CloseMasterConnections();
    return true;
}

void Rh::TouchRemoteShelf(int change, Error *e) {
    StrBufDict extra;
    extra.SetVar("change", StrNum(change));
    StrRef client(caller ? StrRef(caller->client.DOname) : StrRef(""));
    ForwardRequest(nullptr, "rmt-TouchShelf", &client, 1, nullptr, 1, e, &extra);
}
