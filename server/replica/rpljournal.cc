#include "server/replica/rpljournal.h"

#include "db/ckpnames.h"
#include "db/env.h"
#include "db/journal.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/remote/dmreplayhooks.h"
#include "rpc/rpc.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "server/frame/rh.h"
#include "server/frame/serversettings.h"
#include "server/journal/jnlcommand.h"
#include "server/replica/rhforward.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/options.h"
#include "support/tunables.h"

void JournalPuller::Begin(const JournalPos &from) {
    applied = from;
    token = from.Offset();
    sequence = 1;
    pending.Clear();
    failure.Clear();
}

void JournalPuller::Fail(Error &e) {
    rh->dm->Env()->DropReplayBatch();
    pending.Clear();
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
    pending.Append(*data);
    if (!pos || !complete) return;
    JournalPos at;
    if (!at.Parse(*pos)) return;
    DbJournalStrPtr in(pending);
    int64_t count = 0, scanned = 0;
    rh->dm->Env()->Replay(&in, DbEnv::RF_FORCE | DbEnv::RF_TRANSACTIONS, 5000, &count, &scanned, nullptr, nullptr, &e);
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
}

void JournalPuller::Rotated(Rpc *from) {
    const int next = from->GetVar("counter")->Atoi();
    Error e;
    const int mine = rh->dm->GetCounterInt(StrRef("journal"), 0, &e);
    if (!e.Test() && mine != next) {
        Error w;
        w.Set(MsgRplPull::CounterMismatch) << StrNum(mine) << StrNum(next);
        rh->LogError(&w);
        rh->dm->SetCounterInt(StrRef("journal"), next, 1, 0, &e);
    }
    e.Clear();
    // The replica's own journal turns over with the master's, keeping the
    // master's number: journal next - 1 holds what this server applied of
    // the master's journal next - 1, for the servers that pull from it.
    const StrPtr &live = rh->settings->Journal();
    if (live.Length()) {
        Options none;
        Error je;
        const StrPtr &root = rh->settings->AbsRoot().Length() ? rh->settings->AbsRoot() : rh->settings->Root();
        RunJournalCommandWith(&live, rh->settings, StrRef("j"), &none, root, 0, nullptr, &je, rh, 1, 1);
        if (je.Test()) rh->LogError(&je);
        else if (Tunables::Get(DT_RPL) >= 1)
            DebugPrintf("Completed JournalControl(%s,%s,'j','')\n", live.Text(),
                        rh->settings->Text(ST_JOURNAL_PREFIX).Text());
    }
    rh->dm->WriteStateFile(next, 0, 0, &e);
    if (e.Test()) {
        Fail(e);
        return;
    }
    applied = JournalPos(next, 0);
}
