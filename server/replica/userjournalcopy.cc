// "journalcopy": a standby keeps a byte-for-byte copy of its master's
// journal, once or (with -i or -I) in a loop until the server stops; a
// "pull -L" of the same server applies that copy. The copy never keeps
// bytes beyond the recorded copy position ("statejcopy") once it ends.
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "dm/dm.h"
#include "dm/dmservices.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/replica/msgcluster.h"
#include "server/replica/pullloop.h"
#include "server/replica/rhforward.h"
#include "server/replica/rpljournal.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

constexpr int DurableOnly = 2, Acknowledging = 4, ContinuousWait = 8;

enum : int { DurableOnlyOption = RhLong::Own, NonAcknowledging };

const RhLong CopyLongForms[] = {
    {"--durable-only", DurableOnlyOption, RhLong::Flag},
    {"--non-acknowledging", NonAcknowledging, RhLong::Flag},
    {"--repeat", 'i', RhLong::Letter, true},
    {"--backoff", 'b', RhLong::Letter, true},
    {"--status", 'l', RhLong::Letter},
};

// -l: how far this standby applied and copied its master's journal.
void CopyStatus(Rh *rh, Error *e) {
    int applied = 0, copied = 0;
    int64_t appliedOffset = 0, copiedOffset = 0;
    rh->dm->ReadStateFile(applied, appliedOffset, nullptr, 0, e);
    if (!e->Test()) rh->dm->ReadStateFile(copied, copiedOffset, nullptr, 1, e);
    if (e->Test()) return;
    const int counter = rh->dm->GetCounterInt(StrRef("journal"), 0, e);
    if (e->Test()) return;
    if (rh->taggedOutput) {
        rh->SetVar("replicaJournalCounter", StrNum(counter));
        rh->SetVar("replicaJournalNumber", StrNum(applied));
        rh->SetVar("replicaJournalSequence", StrNum(appliedOffset));
        rh->SetVar("replicaJournalCopyNumber", StrNum(copied));
        rh->SetVar("replicaJournalCopySequence", StrNum(copiedOffset));
        rh->Invoke("client-FstatInfo");
    } else {
        Error m;
        m.Set(MsgRplPull::JournalState) << "replica persisted" << StrNum(copied) << StrNum(copiedOffset);
        rh->ReportError(&m);
    }
    rh->Release(e);
}

void LogCopyState(Rh *rh, const char *when) {
    if (Tunables::Get(DT_RPL) < 1) return;
    int journal = 0;
    int64_t offset = 0;
    Error quiet;
    rh->dm->ReadStateFile(journal, offset, nullptr, 1, &quiet);
    DebugPrintf("Journalcopy %s: statejcopy=%d/%s\n", when, journal, StrNum(offset).Text());
}

// Whatever a cut-off exchange appended beyond the recorded position goes:
// a pull -L never reads bytes the position does not vouch for. At offset 0
// too: bytes of a journal the copy only just moved on to would otherwise
// stay in front of what the next exchange appends.
void CutBack(Rh *rh, Error *e) {
    int journal = 0;
    int64_t offset = 0;
    rh->dm->ReadStateFile(journal, offset, nullptr, 1, e);
    if (!e->Test()) TruncateJournalCopy(rh, journal, offset, e);
}

}   // namespace

void userJournalcopy(Rh *rh, Error *e) {
    RhArgs a(rh);
    if (!a.Parse(CopyLongForms, "i#I#b#l", Options::NONE, MsgCluster::JournalcopyUsage, e)) return;
    const bool durableOnly = a.Taken(DurableOnlyOption) != nullptr;
    const bool nonAcknowledging = a.Taken(NonAcknowledging) != nullptr;
    const StrPtr *iOpt = a.opts['i'], *bigI = a.opts['I'], *bOpt = a.opts['b'];
    const bool status = a.opts['l'] != nullptr;
    int64_t interval = bigI ? bigI->Atoi64() : iOpt ? iOpt->Atoi64() * 1000 : 0;
    if (interval < 0) interval = 0;
    const bool continuous = (iOpt || bigI) && !interval;
    int flags = (durableOnly ? DurableOnly : 0) | (nonAcknowledging ? 0 : Acknowledging);
    if (continuous) flags |= ContinuousWait;
    int64_t backoff = 60000;
    if (bOpt && bOpt->Atoi64() > 0) backoff = std::max<int64_t>(bOpt->Atoi64() * 1000, interval);

    if (rh->IsBackground()) {
        if (rh->BeginCommand(e)) return;
    } else if (status ? !rh->CheckSuperOrOperator(e) : !rh->CheckSuper(e)) {
        return;
    }
    ServerSettings *s = rh->settings;
    if (!s->HasService(ServerSettings::SVC_JOURNALCOPY)) {
        e->Set(MsgCluster::NotStandbyReplica);
        return;
    }
    if (status) {
        CopyStatus(rh, e);
        return;
    }

    const StrRef type("replica"), name("jcopy");
    if (!rh->locks->TestLock(type, name, 1, e)) {
        if (!e->Test()) e->Set(MsgRplPull::AlreadyRunning) << "journalcopy";
        return;
    }
    rh->locks->Lock(type, name, 1, e);
    // Held to the copier's very end: asked to finish, it is released as
    // soon as it sees the request, and a second copier started then could
    // append what this one's last cut-back takes away.
    if (!e->Test()) rh->locks->KeepHeld(type, name, e);
    if (e->Test()) return;
    LogCopyState(rh, "startup");
    CutBack(rh, e);
    if (e->Test()) {
        Error ue;
        rh->locks->Unlock(type, name, 0, &ue);
        return;
    }

    const StrRef target("");
    auto master = std::make_unique<RhMasterConnection>(rh, 0);
    const bool loop = iOpt || bigI;
    bool probed = false;
    // A forked worker whose server was killed outright would copy on for
    // ever, holding the lock a restarted server's copy needs.
    const pid_t server = getppid();
    const bool worker = getpgrp() == server;
    while (!rh->IsTerminated()) {
        if (loop && worker && getppid() != server) break;
        Error pe;
        if (!probed) {
            bool unreachable = false;
            probed = CheckSharedArchives(rh, master, target, unreachable, &pe);
            if (!probed) {
                if (!unreachable || !loop) {
                    *e = pe;
                    break;
                }
                PullErrorPause(rh, master, target, backoff, &pe);
                continue;
            }
        }
        if (rh->services) rh->services->CheckDiskSpace(DmServices::FS_ROOT | DmServices::FS_JOURNAL, 0, &pe);
        bool rotated = false;
        if (!pe.Test()) CopyJournal(rh, *master, flags, rotated, &pe);
        if (pe.Test()) {
            if (!loop) {
                *e = pe;
                break;
            }
            PullErrorPause(rh, master, target, backoff, &pe);
            continue;
        }
        if (interval) PullSleep(rh, interval);
        else if (!continuous && !rotated) break;
    }

    Error te;
    CutBack(rh, &te);
    if (te.Test()) {
        rh->LogError(&te);
        if (!e->Test()) *e = te;
    }
    LogCopyState(rh, "shutdown");
    Error ue;
    rh->locks->Unlock(type, name, 0, &ue);
    if (!e->Test()) rh->Release(e);
}
