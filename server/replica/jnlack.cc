// What a master keeps of the servers that pull its journal: one db.jnlack
// row each, rewritten by every data request, and the LEOF, the journal end
// that enough journal-copying servers have persisted. A pull that asks
// for pinning gets nothing past the LEOF; on a cluster master a durable
// command's end waits until the LEOF covers what it wrote.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <vector>

#include "db/journal.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/remote/dmjnlack.h"
#include "schema/vocabnames.h"
#include "schema/vocabserver.h"
#include "server/frame/crashpoint.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serversettings.h"
#include "server/replica/msgjournal.h"
#include "server/replica/rmtjournal.h"
#include "support/debug.h"
#include "support/options.h"
#include "support/tunables.h"

namespace {

const JournalPos Unlimited(INT_MAX, INT64_MAX);

bool IsClusterMaster(const ServerSettings *s) {
    return s->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER) && s->HasService(ServerSettings::SVC_ZK_MANAGED);
}

// Whether this server's journal reaches the position a puller says it
// holds: past the counter, or past the live journal's end, it holds text
// this server never wrote, and its row would count later writes durable.
// A server that copies its master's journal serves the copies, which run
// ahead of its own counter: their ends are its master's.
bool OwnJournalReaches(Rh *rh, const JournalPos &p, Error *e) {
    if (rh->settings->HasService(ServerSettings::SVC_JOURNALCOPY)) return true;
    const int current = rh->dm->GetCounterInt(StrRef("journal"), 0, e);
    if (e->Test()) return false;
    if (p.Journal() < current) return true;
    StrBuf name;
    int64_t size = 0;
    if (p.Journal() == current) {
        if (rh->settings->Journal().IsEmpty()) return true;
        const StrPtr &root = rh->settings->AbsRoot();
        if (rh->settings->Journal()[0] != '/' && root.Length()) name << root << "/";
        name << rh->settings->Journal();
        // A test may rotate here (off unless set in the environment).
        RhHoldPoint("Q9_JOURNAL_ACK_HOLD");
        struct stat st;
        if (stat(name.Text(), &st) != 0 || p.Offset() <= (int64_t)st.st_size) return true;
        // The size is the counter's journal's only if the counter still
        // names it: a rotation moves the counter before the live file
        // turns over, so a moved one means the size read may be the next
        // journal's, and the position is in a rotated journal now.
        const int now = rh->dm->GetCounterInt(StrRef("journal"), 0, e);
        if (e->Test()) return false;
        if (now > current) return true;
        size = (int64_t)st.st_size;
    } else {
        name << "journal " << StrNum(p.Journal());
    }
    e->Set(MsgRplJournal::NotAPosition) << p.Bare() << name << StrNum(size);
    return false;
}

}   // namespace

void RecordJournalAck(Rh *rh, Error *e) {
    StrPtr *counterV = rh->GetVar("counter");
    StrPtr *sequenceV = rh->GetVar("sequence");
    StrPtr *appliedJnlV = rh->GetVar("appliedJnl");
    StrPtr *appliedPosV = rh->GetVar("appliedPos");
    StrPtr *typeV = rh->GetVar("serverType");
    StrPtr *flagsV = rh->GetVar("journalcopyFlags");
    const JournalPos persisted(counterV ? counterV->Atoi() : 0, sequenceV ? sequenceV->Atoi64() : 0);
    const JournalPos applied(appliedJnlV ? appliedJnlV->Atoi() : persisted.Journal(),
                             appliedPosV ? appliedPosV->Atoi64() : persisted.Offset());
    int64_t services = 0;
    DmvParseServerServices(services, typeV ? *typeV : StrRef("standard"), e);
    if (e->Test() || !OwnJournalReaches(rh, persisted, e) || !OwnJournalReaches(rh, applied, e)) return;
    DmrJnlAck row;
    DmvSetSpecName(row.JAid, rh->peerServerId, e);
    if (e->Test()) return;
    row.JAupdate = (int32_t)time(nullptr);
    row.JAservices = services;
    row.JApjnum = persisted.Journal();
    row.JApjoff = persisted.Offset();
    row.JAajnum = applied.Journal();
    row.JAajoff = applied.Offset();
    row.JAjcflags = flagsV ? flagsV->Atoi() : 2;
    row.JAalive = 1;
    const char *id = row.JAid.Text();
    if (persisted < applied)
        DebugPrintf("Server '%s': persisted position %d/%lld is less than applied position %d/%lld\n", id,
                    persisted.Journal(), (long long)persisted.Offset(), applied.Journal(), (long long)applied.Offset());

    DmrJnlAck old;
    bool hadOld = false;
    Error ioErr;
    DmPutJnlAck(rh->dm, row, &old, &hadOld, e, &ioErr);
    if (e->Test()) return;
    bool changed = true;
    if (hadOld) {
        const JournalPos oldPersisted(old.JApjnum, old.JApjoff), oldApplied(old.JAajnum, old.JAajoff);
        if (persisted < oldPersisted)
            DebugPrintf("Server '%s': persisted position %d/%lld is less than old position %d/%lld\n", id,
                        persisted.Journal(), (long long)persisted.Offset(), oldPersisted.Journal(),
                        (long long)oldPersisted.Offset());
        if (applied < oldApplied)
            DebugPrintf("Server '%s': applied position %d/%lld is less than old position %d/%lld\n", id,
                        applied.Journal(), (long long)applied.Offset(), oldApplied.Journal(),
                        (long long)oldApplied.Offset());
        changed =
            !(persisted == oldPersisted && applied == oldApplied && old.JAjcflags == row.JAjcflags && old.JAalive == 1);
    }
    if (changed && Tunables::Get(DT_RPL) > 3)
        DebugPrintf("Server '%s': persisted=%d/%lld, applied=%d/%lld%s\n", id, persisted.Journal(),
                    (long long)persisted.Offset(), applied.Journal(), (long long)applied.Offset(),
                    ioErr.Test() ? " * update Failed" : "");
    if (ioErr.Test()) {
        rh->LogError(&ioErr);
        ioErr.Clear();
    }
}

JournalPos ComputeLeof(Rh *rh, int required, int minimum, Error *e) {
    const int rpl = Tunables::Get(DT_RPL);
    if (!required && !minimum) {
        if (rpl > 5) DebugPrintf("LEOF: unlimited (req = min = 0)\n");
        return Unlimited;
    }
    std::vector<JournalPos> rows;
    if (!DmLeofPositions(rh->dm, rows, e)) return JournalPos(0, 0);
    const int n = (int)rows.size();
    const int want = std::max(std::min(required, n), minimum);
    if (!want) {
        if (rpl > 5) DebugPrintf("LEOF: unlimited (replicas = min = 0)\n");
        return Unlimited;
    }
    if (want > n) {
        if (rpl > 3) DebugPrintf("LEOF: 0/0\n");
        return JournalPos(0, 0);
    }
    const JournalPos &leof = rows[(size_t)want - 1];
    if (rpl > 3) DebugPrintf("LEOF: %d/%lld\n", leof.Journal(), (long long)leof.Offset());
    return leof;
}

int64_t PinJournalSequence(Rh *rh, int required, int minimum, int journal, const int64_t *offset, int64_t size,
                           Error *) {
    Error le;
    const JournalPos leof = ComputeLeof(rh, required, minimum, &le);
    if (le.Test()) return size;
    if (offset && JournalPos(journal, *offset) > leof)
        DebugPrintf("PinJournalSequence: Pull request for %d/%lld is past LEOF %d/%lld\n", journal, (long long)*offset,
                    leof.Journal(), (long long)leof.Offset());
    // A LEOF in an earlier journal holds back all of this one, as 0/0
    // does.
    int64_t limit = 0;
    if (leof.Journal() >= journal) limit = std::min(JournalPos(journal, size), leof).Offset();
    if (leof.Journal() > journal) limit = size;
    if (limit < size && Tunables::Get(DT_RPL) > 3)
        DebugPrintf("PinJournalSequence: %d/%lld --> %d/%lld\n", journal, (long long)size, journal, (long long)limit);
    return limit;
}

bool IsDurableCommand(const StrPtr *function) {
    static const char *const durable[] = {"dm-CommitSubmit", "user-populate", "rmt-Push",
                                          "user-unzip",      "user-key",      "dm-UpdateUserSpecF"};
    if (!function) return true;
    for (const char *d : durable)
        if (*function == d) return true;
    return false;
}

bool AwaitDurableJournal(Rh *rh, const StrPtr *command, int journal, int64_t offset, Error *e) {
    if (!IsClusterMaster(rh->settings)) return true;
    if (!IsDurableCommand(command) && !rh->durableWait && !Tunables::Get(TN_RPC_DURABLEWAIT)) return true;
    const int required = Tunables::Get(TN_RPL_JOURNAL_ACK);
    const int minimum = Tunables::Get(TN_RPL_JOURNAL_ACK_MIN);
    const int interval = Tunables::Get(TN_RPL_AWAITJNL_INTERVAL);
    const char *name = command ? command->Text() : "<NULL>";
    const JournalPos want(journal, offset);
    Error le;
    JournalPos leof = ComputeLeof(rh, required, minimum, &le);
    const bool trace = Tunables::Get(DT_RPL) > 3;
    if (trace)
        DebugPrintf("AwaitDurableJournal-a(%s): want=%d/%lld, leof=%d/%lld\n", name, want.Journal(),
                    (long long)want.Offset(), leof.Journal(), (long long)leof.Offset());
    bool terminated = false;
    while (!(terminated = rh->IsTerminated(1)) && leof < want) {
        usleep((useconds_t)(interval > 0 ? interval : 1) * 1000);
        le.Clear();
        leof = ComputeLeof(rh, required, minimum, &le);
        if (trace)
            DebugPrintf("AwaitDurableJournal-b(%s): want=%d/%lld, leof=%d/%lld\n", name, want.Journal(),
                        (long long)want.Offset(), leof.Journal(), (long long)leof.Offset());
    }
    if (!terminated) return true;
    e->Set(MsgRplJournal::ClientGone);
    // The client cannot be told any more.
    Error logged(*e);
    rh->LogError(&logged);
    return false;
}

bool Rh::WaitsForDurability() const { return IsClusterMaster(settings); }

bool Rh::WaitJournalDurable(const StrPtr *command, Error *e) {
    if (!WaitsForDurability() || !dm || !dm->Journal()) return true;
    const int journal = dm->GetCounterInt(StrRef("journal"), 0, e);
    const int64_t size = dm->Journal()->Size(e);
    if (e->Test()) return false;
    return AwaitDurableJournal(this, command, journal, size, e);
}

void userJournalwait(Rh *rh, Error *e) {
    RhArgs a(rh);
    a.Parse("i", Options::NONE, MsgRplJournal::JournalwaitUsage, e);
    if (e->Test()) return;
    if (a.opts['i']) {
        rh->noJournalWait = 1;
    } else {
        rh->noJournalWait = 0;
        rh->services->JournalWaitOnCommit(e);
        rh->ReportIfError(e);
    }
    rh->Release(e);
}

void userDurablewait(Rh *rh, Error *e) {
    RhArgs a(rh);
    a.Parse("i", Options::NONE, MsgRplJournal::DurablewaitUsage, e);
    if (e->Test()) return;
    rh->durableWait = a.opts['i'] ? 0 : 1;
    rh->Release(e);
}
