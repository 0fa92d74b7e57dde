#include "server/replica/rpljournal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "db/ckpnames.h"
#include "db/env.h"
#include "db/journal.h"
#include "db/journalfile.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/remote/dmreplayhooks.h"
#include "dm/upgrade/dmckphist.h"
#include "rpc/rpc.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "server/admin/useradminmsg.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhmonitor.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/journal/jnlcommand.h"
#include "server/journal/jnlengine.h"
#include "server/replica/rhforward.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/options.h"
#include "support/strdict.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "sys/filesys.h"

namespace {

const StrPtr &RootOf(Rh *rh) {
    return rh->settings->AbsRoot().Length() ? rh->settings->AbsRoot() : rh->settings->Root();
}

// Progress on the command's monitor row, when rows are kept that long.
void Progress(Rh *rh, const StrPtr &text) {
    if (!rh->monitorRow || Tunables::Get(TN_DB_MONITOR_SHARED) <= 16) return;
    Error ignored;
    rh->monitorRow->SetArgs(text, &ignored);
}

// A journal boundary: the checkpoint asked for, else a rotation of this
// server's own journal with the master's number (coordinated).
void JournalBoundary(Rh *rh, bool rotate) {
    Options opts;
    StrBuf prefix;
    Error ce;
    const bool checkpoint = TakeCheckpointRequest(rh, opts, prefix, &ce);
    if (ce.Test()) rh->LogError(&ce);
    if (!checkpoint && !rotate) return;
    const StrPtr &live = rh->settings->Journal();
    const StrPtr *journal = live.Length() ? &live : nullptr;
    const StrRef mode(checkpoint ? "c" : "j");
    Error je;
    RunJournalCommandWith(journal, rh->settings, mode, &opts, RootOf(rh), prefix.Length() ? 1 : 0,
                          prefix.Length() ? &prefix : nullptr, &je, rh, 1, 0);
    if (je.Test()) {
        rh->LogError(&je);
        return;
    }
    if (Tunables::Get(DT_RPL) >= 1)
        DebugPrintf("Completed JournalControl(%s,%s,'%s','%s')\n", journal ? journal->Text() : "NULL",
                    rh->settings->Text(ST_JOURNAL_PREFIX).Text(), mode.Text(), prefix.Text());
}

StrBuf CheckpointRequestName(Rh *rh) {
    StrBuf name(rh->settings->StateFile().Length() ? rh->settings->StateFile() : StrRef("state"));
    name.Append("CKP");
    return name;
}

}   // namespace

int64_t HeldTextBound(const char *testSwitch) { return TestSwitchLowers(JournalPuller::TransactionBound, testSwitch); }

bool MasterPositionFollows(const JournalPos &asked, const JournalPos &at, Error *e) {
    if (at.Journal() == asked.Journal() && !(at < asked)) return true;
    e->Set(MsgRplPull::PositionNotAsked) << at.Bare() << asked.Bare();
    return false;
}

bool MasterRotationFollows(int asked, const StrPtr &counter, Error *e) {
    if (counter == StrNum((int64_t)asked + 1)) return true;
    e->Set(MsgRplPull::RotationNotAsked) << counter << StrNum(asked);
    return false;
}

JournalPuller::JournalPuller(Rh *handler) : rh(handler), bound(HeldTextBound("Q9_PULL_TRANSACTION_BOUND")) {}

void JournalPuller::Begin(const JournalPos &from) {
    applied = from;
    token = from.Offset();
    sequence = 1;
    pending.Clear();
    failure.Clear();
    abandoned = false;
}

void JournalPuller::Fail(Error &e) {
    rh->dm->Env()->DropReplayBatch();
    // Freed, not kept for the next exchange: it may have grown large.
    pending.Reset();
    failure = e;
}

void JournalPuller::Message(Rpc *from) {
    if (failure.Test()) return;
    if (Tunables::Get(DT_RPL) >= 5) DebugPrintf("Got Xfer message\n");
    if (from->GetVar("counter")) Rotated(from);
    else Chunk(from);
}

void JournalPuller::Chunk(Rpc *from) {
    Error e;
    StrPtr *data = from->GetVar("data", &e);
    if (!data) {
        Fail(e);
        return;
    }
    StrPtr *pos = from->GetVar("pos");
    StrPtr *complete = from->GetVar("complete");
    StrPtr *digest = from->GetVar("digest");
    StrPtr *tokenV = from->GetVar("token");
    StrPtr *sequenceV = from->GetVar("sequence");
    const int rpl = Tunables::Get(DT_RPL);
    if (digest && Tunables::Get(TN_LBR_VERIFY_IN)) {
        MD5 md5;
        md5.Update(*data);
        StrBuf mine;
        md5.Final(mine);
        if (mine != *digest) {
            if (rpl >= 1)
                DebugPrintf(
                    "Replica Journal Digest Mismatch: For journal data, expected digest was %s, but actual "
                    "digest was %s\n",
                    digest->Text(), mine.Text());
            e.Set(MsgRplPull::Corrupted) << "journal data" << *digest << mine;
            Fail(e);
            return;
        }
    }
    if (tokenV && sequenceV) {
        // A lost or repeated chunk would be applied as if it were the next
        // one: the exchange ends here, and the next asks again from the
        // last transaction end.
        const bool tokenOk = tokenV->Atoi64() == token;
        const bool sequenceOk = sequenceV->Atoi() == sequence;
        if (!tokenOk && rpl >= 1)
            DebugPrintf(
                "Replica Journal Token Mismatch: For journal data, expected token was %lld, but actual token "
                "was %s\n",
                (long long)token, tokenV->Text());
        if (!sequenceOk && rpl >= 1)
            DebugPrintf(
                "Replica Journal Sequence Mismatch: For journal data, expected sequence was %d, but actual "
                "sequence was %s\n",
                sequence, sequenceV->Text());
        sequence++;
        if (!tokenOk || !sequenceOk) {
            e.Set(MsgRplPull::ChunkOutOfOrder) << StrNum(sequence - 1) << StrNum(token) << *sequenceV;
            Fail(e);
            return;
        }
    }
    const int64_t need = (int64_t)pending.Length() + data->Length();
    if (need > bound) {
        // The rest of the exchange is not read: a master that never ends
        // the transaction would keep this pull reading for ever.
        e.Set(MsgRplPull::TransactionTooLarge) << applied.Bare() << StrNum(bound);
        Fail(e);
        abandoned = true;
        from->SetStop();
        return;
    }
    // Grown by doubling up to the bound: past 512 MiB a buffer grows only
    // to the size asked, and an allocator that moves it (as the address
    // sanitizer's does) would copy the whole text again for every chunk.
    if (need >= pending.BufSize())
        pending.Reserve((int)std::min(std::max(need, (int64_t)pending.BufSize() * 2), bound));
    pending.Append(*data);
    if (!pos || !complete) return;
    JournalPos at;
    if (!at.Parse(*pos)) return;
    // A master's position is never taken on trust.
    if (!MasterPositionFollows(applied, at, &e)) {
        Fail(e);
        return;
    }
    // The gathered text goes to the reader, which lets it go once it is
    // read: the records' rows, not the text, are held while they are
    // applied.
    DbJournalStrPtr in(std::move(pending));
    int64_t count = 0, scannedNow = 0;
    rh->dm->Env()->ClearStats();
    const int64_t started = DateTime::Now();
    rh->dm->Env()->Replay(&in, DbEnv::RF_FORCE | DbEnv::RF_TRANSACTIONS, 5000, &count, &scannedNow, nullptr, nullptr,
                          &e);
    if (e.GetSeverity() == E_WARN) e.Clear();
    if (rpl >= 5) DebugPrintf(e.Test() ? "Error from Recover!\n" : "Recover is fine\n");
    if (e.Test()) {
        Fail(e);
        return;
    }
    pending.Clear();
    if (rpl >= 5) DebugPrintf("Setting position %s\n", at.Bare().Text());
    rh->dm->WriteStateFile(at.Journal(), at.Offset(), 0, &e);
    if (e.Test()) {
        Fail(e);
        return;
    }
    applied = at;
    if (positionOut) positionOut->Set(at.Text());
    if (count) TrackReport(started);
    scanned += scannedNow;
    if (count > 100) {
        Progress(rh, StrBuf() << "applied " << StrNum(count) << " records");
    } else if (!count && scanned > 1000 && scanned - scannedReported > 250) {
        Progress(rh, StrBuf() << "scanned " << StrNum(scanned) << " records");
        scannedReported = scanned;
    }
}

// A replay heavy enough for the tracking thresholds is told in the error
// log as a command would be: its start and the pull's description, then
// the tables' figures of this replay (their counters were reset before
// it; the pull's lock and connection live across replays).
void JournalPuller::TrackReport(int64_t started) {
    // At the server's track level, the text one level below, as a
    // command's own report.
    const int level = rh->settings->TrackLevel();
    DbEnv *env = rh->dm->Env();
    if (!level || !env->HasTracking(level)) return;
    char when[64];
    DateTime::Fmt(started, when);
    StrBuf command(when);
    const char *pid = strstr(rh->commandText.Text(), " pid ");
    command.Append(pid ? pid : rh->commandText.Text());
    StrBuf text;
    env->TrackingText(level - 1, text);
    Error m;
    m.Set(MsgServer::CommandAndText) << command << text;
    rh->settings->GetErrorLog().Report(&m, ErrorLog::REPORT_FULL);
}

void JournalPuller::Rotated(Rpc *from) {
    const StrPtr &counter = *from->GetVar("counter");
    Error e;
    if (!MasterRotationFollows(applied.Journal(), counter, &e)) {
        Fail(e);
        return;
    }
    const int next = counter.Atoi();
    const int mine = rh->dm->GetCounterInt(StrRef("journal"), 0, &e);
    if (!e.Test() && mine != next) {
        Error w;
        w.Set(MsgRplPull::CounterMismatch) << StrNum(mine) << StrNum(next);
        rh->LogError(&w);
        rh->dm->SetCounterInt(StrRef("journal"), next, 1, 0, &e);
    }
    e.Clear();
    Progress(rh, StrRef("rotating journal"));
    // The journal lock the counter hook took while "journal" changed goes
    // before this server's own rotation takes it.
    if (Tunables::Get(TN_RPL_COUNTER_HOOK) && rh->locks) {
        Error ue;
        rh->locks->UnlockJournal(&ue);
    }
    // The replica's own journal turns over with the master's, keeping the
    // master's number: journal next - 1 holds what this server applied of
    // the master's journal next - 1, for the servers that pull from it. A
    // requested checkpoint is taken here instead.
    // A turn this server died inside, which its start finished, is not
    // taken again: that would only fail on the rotated journal's name.
    JournalBoundary(rh, !TurnedTo(rh->settings->Journal(), next));
    rh->dm->WriteStateFile(next, 0, 0, &e);
    if (e.Test()) {
        Fail(e);
        return;
    }
    applied = JournalPos(next, 0);
    if (positionOut) positionOut->Set(applied.Text());
}

StrBuf JournalCopyName(Rh *rh, int n) { return CkpNames::Journal(rh->settings->Text(ST_JOURNAL_PREFIX), n, false); }

void TruncateJournalCopy(Rh *rh, int journal, int64_t offset, Error *e) {
    const StrBuf name = JournalCopyName(rh, journal);
    struct stat st;
    const int64_t size = stat(name.Text(), &st) == 0 ? (int64_t)st.st_size : 0;
    if (size > offset) {
        if (Tunables::Get(DT_RPL) >= 1)
            DebugPrintf("Journal: TRUNCATING JOURNAL: %d/%lld, was %lld (%s)\n", journal, (long long)offset,
                        (long long)size, name.Text());
        if (truncate(name.Text(), (off_t)offset) != 0) e->Sys("truncate", name.Text());
    } else if (size < offset) {
        DebugPrintf("Journal: TRUNCATED JOURNAL ??: %d/%lld, was %lld (%s)\n", journal, (long long)offset,
                    (long long)size, name.Text());
        e->Set(MsgRplPull::CopySizeMismatch) << name << StrNum(journal) << StrNum(offset);
    }
}

int ReplayJournalCopy(Rh *rh, StrBuf *positionOut, Error *e) {
    int a = 0, c = 0;
    int64_t offset = 0, copyOffset = 0;
    rh->dm->ReadStateFile(a, offset, nullptr, 0, e);
    if (!e->Test()) rh->dm->ReadStateFile(c, copyOffset, nullptr, 1, e);
    if (e->Test() || (c == a && copyOffset == 0)) return 0;
    const int rpl = Tunables::Get(DT_RPL);
    DbJournalFileLimited in(DbJournalFile::Append);
    const StrBuf name = JournalCopyName(rh, a);
    in.SetName(name);
    struct stat st;
    const int64_t size = stat(name.Text(), &st) == 0 ? (int64_t)st.st_size : 0;
    int64_t end = size;
    const bool cut = c == a && copyOffset < size;
    if (cut) end = copyOffset;
    if (rpl >= 5 || (rpl >= 1 && cut))
        DebugPrintf("Pull(%s): start: %d/%lld eof: %lld jc: %d/%lld\n", name.Text(), a, (long long)offset,
                    (long long)size, c, (long long)copyOffset);
    JournalPos next(a, end);
    int64_t count = 0;
    int result = 0;
    if (end > offset) {
        in.SetRange(offset, end);
        in.Open(0, e);
        if (e->Test()) return 0;
        int64_t scannedNow = 0;
        rh->dm->Env()->Replay(&in, DbEnv::RF_FORCE | DbEnv::RF_TRANSACTIONS, 5000, &count, &scannedNow, nullptr,
                              nullptr, e);
        if (e->GetSeverity() == E_WARN) e->Clear();
        if (rpl >= 5)
            DebugPrintf(e->Test() ? "PLJ: Error from Recover!\n" : "PLJ: Recover is fine, appliedCount=%lld\n",
                        (long long)count);
        if (e->Test()) {
            rh->dm->Env()->DropReplayBatch();
            return 0;
        }
        // The copy position moves only at transaction ends, and a copied
        // journal before it is whole: the range ends with a transaction.
        // A range of notes only (a rotated journal's closing note) applies
        // no record, yet it is replayed: the position passes it, or the
        // next journal is never reached.
        result = count > 0;
    } else {
        if (c == a) return 0;
        // Journal a is applied whole: on to the next, with the checkpoint
        // a request asked for.
        next = JournalPos(a + 1, 0);
        JournalBoundary(rh, false);
        result = 1;
    }
    if (positionOut) positionOut->Set(next.Text());
    if (rpl >= 5) DebugPrintf("PLJ: Setting journal position : %s\n", next.Bare().Text());
    rh->dm->WriteStateFile(next.Journal(), next.Offset(), 0, e);
    return result;
}

void ScheduleCheckpoint(Rh *rh, int argc, const StrPtr *argv, Error *e) {
    const int64_t now = DateTime::Now();
    char local[64];
    DateTime::Fmt(now, local);
    StrBuf zone;
    DateTime::FmtTzOffset(now, zone);
    StrBuf joined;
    StrOps::JoinShortened(argc, argv, 1024, 1024, joined);
    StrBuf line;
    line << "Checkpoint scheduled at " << StrNum(now) << " (" << local << " " << zone << " ); opts: " << joined << "\n";
    const StrBuf name = CheckpointRequestName(rh);
    // Written whole and renamed into place: a pull never reads half a
    // request.
    StrBuf temp(name);
    temp.Append(".tmp");
    std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
    f->Set(temp);
    f->Open(FOM_WRITE, e);
    if (!e->Test()) f->Write(line.Text(), line.Length(), e);
    if (!e->Test()) f->Close(e);
    if (!e->Test()) {
        std::unique_ptr<FileSys> target(FileSys::Create(FST_TEXT));
        target->Set(name);
        f->Rename(target.get(), e);
    }
    if (e->Test()) f->Unlink();
    else if (Tunables::Get(DT_RPL) >= 1) DebugPrintf("%s", line.Text());
    DmrCkpHist row;
    row.Begin();
    row.SetSchedule(joined, e);
    CkpHistWrite(&RootOf(rh), row);
}

bool TakeCheckpointRequest(Rh *rh, Options &opts, StrBuf &prefix, Error *e) {
    const StrBuf name = CheckpointRequestName(rh);
    std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
    f->Set(name);
    if (!(f->Stat() & FSF_EXISTS)) return false;
    StrBuf line;
    f->Open(FOM_READ, e);
    if (e->Test()) return false;
    f->ReadLine(&line, e);
    Error ce;
    f->Close(&ce);
    if (e->Test()) return false;
    prefix.Clear();
    if (const char *o = strstr(line.Text(), "opts:")) {
        StrBuf words;
        char *w[64];
        int n = StrOps::Words(words, o + 5, w, 64);
        char **wp = w;
        opts.Parse(n, wp, "zZ", Options::NONE | Options::ONE, MsgUserAdmin::UsageCheckpoint, e);
        if (e->Test()) return false;
        if (n > 0) prefix.Set(wp[0]);
    }
    if (Tunables::Get(DT_RPL) >= 1) DebugPrintf("Processing %s\n", line.Text());
    f->Unlink(e);
    return !e->Test();
}

void JournalCopier::Begin(const JournalPos &from) {
    journal = from.Journal();
    offset = from.Offset();
    buffer.Clear();
    failure.Clear();
}

bool JournalCopier::Append(const StrPtr *large, bool sync, Error *e) {
    const StrBuf name = JournalCopyName(rh, journal);
    std::unique_ptr<FileSys> f = FileSys::Create(FST_ATEXT);
    f->Set(name);
    f->Open(FOM_WRITE, e);
    if (!e->Test() && buffer.Length()) f->Write(buffer.Text(), buffer.Length(), e);
    const int big = Tunables::Get(TN_RPL_JNL_BATCH_SIZE) / 10;
    if (buffer.BufSize() > big) buffer.Reset();
    else buffer.Clear();
    if (!e->Test() && large) f->Write(large->Text(), large->Length(), e);
    // The copy position that follows names these bytes: on disk first.
    if (!e->Test() && sync) f->Fsync(e);
    Error ce;
    f->Close(&ce);
    if (!e->Test() && ce.Test()) *e = ce;
    if (!e->Test()) return true;
    e->Set(MsgRplPull::CopyAppendFailed) << name;
    return false;
}

void JournalCopier::Message(Rpc *from) {
    const int rpl = Tunables::Get(DT_RPL);
    if (rpl >= 5) DebugPrintf("Got Copy message\n");
    if (failure.Test()) {
        // Nothing more of this exchange is written.
        if (rpl >= 1) DebugPrintf("JournalCopy: message ignored after an earlier failure\n");
        return;
    }
    Error e;
    StrPtr *counter = from->GetVar("counter");
    StrPtr *complete = from->GetVar("complete");
    StrPtr *data = counter ? from->GetVar("data") : from->GetVar("data", &e);
    StrPtr *pos = from->GetVar("pos");
    if (e.Test()) {
        failure = e;
        return;
    }
    // As the pull's: the copy goes on from its own position, or turns over
    // to the next journal, whatever number the master sends.
    JournalPos at;
    const bool moves = counter || (pos && complete && at.Parse(*pos));
    if (counter ? !MasterRotationFollows(journal, *counter, &e)
                : moves && !MasterPositionFollows(JournalPos(journal, offset), at, &e)) {
        // Nothing of it goes to the copy.
        buffer.Clear();
        failure = e;
        return;
    }
    const int bufsize = Tunables::Get(TN_DBJOURNAL_BUFSIZE);
    const int big = Tunables::Get(TN_RPL_JNL_BATCH_SIZE) / 10;
    const int length = data ? data->Length() : 0;
    const bool large = length > big;
    const bool flush = counter || complete || large;
    if (rpl >= 2 && large) DebugPrintf("JournalCopy: (Large) datalen=%d\n", length);
    if (rpl == 5) DebugPrintf("JournalCopy: datalen=%d\n", length);
    if (rpl >= 6 && length >= bufsize)
        DebugPrintf("JournalCopy: %sdatalen=%ld, buflen=%ld, bufsize=%ld, counter=%s, complete=%s\n",
                    length > 1048576 ? "(large) " : "", (long)length, (long)buffer.Length(), (long)buffer.BufSize(),
                    counter ? "TRUE" : "false", complete ? "TRUE" : "false");
    if (data && !large) {
        if (length > bufsize) buffer.Reserve(buffer.Length() + length);
        buffer.Append(*data);
    }
    if (!flush && buffer.Length() <= bufsize) return;
    if ((large || buffer.Length()) && !Append(large ? data : nullptr, moves, &e)) {
        failure = e;
        return;
    }
    if (counter) {
        journal = counter->Atoi();
        offset = 0;
        rh->dm->WriteStateFile(journal, 0, 1, &e);
        if (rpl >= 4) DebugPrintf("JournalCopy: statejcopy update: %d/0\n", journal);
    } else if (moves) {
        offset = at.Offset();
        rh->dm->WriteStateFile(at.Journal(), at.Offset(), 1, &e);
        if (rpl >= 4) DebugPrintf("JournalCopy: statejcopy update: %d/%lld\n", at.Journal(), (long long)at.Offset());
    }
    if (e.Test()) failure = e;
}

void CopyJournal(Rh *rh, RhMasterConnection &master, int flags, bool &rotated, Error *e) {
    rotated = false;
    // Connected first: a copier retrying against a master that is gone
    // must not cut the copy back under a takeover writing its end.
    master.Connect(e);
    if (e->Test()) return;
    int copyJournal = 0, applied = 0;
    int64_t copyOffset = 0, appliedOffset = 0;
    rh->dm->ReadStateFile(copyJournal, copyOffset, nullptr, 1, e);
    if (!e->Test() && copyOffset) TruncateJournalCopy(rh, copyJournal, copyOffset, e);
    if (e->Test()) return;
    if (Tunables::Get(DT_RPL) >= 5) DebugPrintf("JournalCopy %d/%lld\n", copyJournal, (long long)copyOffset);
    rh->dm->ReadStateFile(applied, appliedOffset, nullptr, 0, e);
    if (e->Test()) return;
    JournalCopier copier(rh);
    copier.Begin(JournalPos(copyJournal, copyOffset));
    StrBufDict req;
    req.SetVar("counter", StrNum(copyJournal));
    req.SetVar("sequence", StrNum(copyOffset));
    req.SetVar("appliedJnl", StrNum(applied));
    req.SetVar("appliedPos", StrNum(appliedOffset));
    req.SetVar("serverType", DmvFmtServerServices(rh->settings->Services()));
    req.SetVar("journalcopyFlags", StrNum(flags));
    req.SetVar("token", StrNum(copyOffset));
    req.SetVar("jnlBatchSize", StrNum(Tunables::Get(TN_RPL_JNL_BATCH_SIZE)));
    req.SetVar("confirm", "rpl-JournalCopy");
    if (flags & 8) req.SetVar("wait", "");
    master.CopyJournal(req, &copier, e);
    if (!e->Test() && copier.Failure().Test()) *e = copier.Failure();
    rotated = copier.Journal() != copyJournal;
}
