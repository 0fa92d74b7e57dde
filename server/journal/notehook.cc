/*
 * Acts on notes met while a server replays its master's journal: checks of tables, changes,
 * unloads and batches, and user renames. Process serves two passes over the same lock set. With
 * getLock set, a handler only names the tables it needs; with it clear, it does the work under
 * those locks. A handler must therefore ask for its tables before it returns from the first pass.
 * Check results go out as events, and a mismatch does not set e, so it does not stop the replay.
 */
#include "server/journal/notehook.h"

#include <cstdio>
#include <vector>

#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmloggable.h"
#include "dm/dmrename.h"
#include "dm/dmservices.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "server/frame/rh.h"
#include "server/frame/serversettings.h"
#include "server/journal/exportmsgs.h"
#include "server/journal/jnlchecksums.h"
#include "server/journal/underroot.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

// The names a rename note may carry, as the rename command checks them.
constexpr int RenameNameOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK;

StrBuf Hex(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%X", v);
    return StrBuf(buf);
}

// A key of a batch note: a record in journal text, read in the layout.
void *ReadKey(const StrPtr &text, const DbSchema *layout, Error *e) {
    // Empty text gives null with no error, so Batch goes on with a null key for that end.
    if (!text.Length()) return nullptr;
    DbJournalStrPtr j(text);
    j.BeginRead();
    int op = 0, version = 0;
    StrBuf table;
    void *row = layout->NewRecord();
    // The reads must follow the record's order; operation, version and table name are read only to
    // get past them, and the fields are then taken in the given layout.
    if (!j.ReadOp(op, e) || !j.ReadTable(version, table, e) || !j.ReadFields(*layout, row, e) || e->Test()) {
        layout->FreeRecord(row);
        return nullptr;
    }
    j.EndRead(e);
    return row;
}

}   // namespace

void NoteHook::Process(DbJournalNote &note, int, int getLock, DbLockSet *ls, Error *e) {
    if (Tunables::Get(DT_RPL) >= 4) DebugPrintf("NoteHook called for note %d getLock=%d\n", note.type, getLock);
    const int kind = note.type;
    if (kind != 12 && kind != 15 && kind != 16 && kind != 17 && kind != 24) return;
    // The note is copied to this server's own journal only in the working pass, so it lands there
    // once, and before it is handled, so it is there even when the check is switched off or fails.
    if (!getLock && rh->dm->Journal()) {
        rh->dm->Journal()->WriteNote(note, e);
        if (e->Test()) return;
    }
    switch (kind) {
    case 12: TableChecksum(note, getLock, ls, e); break;
    case 15: ChangeDigest(note, getLock, ls); break;
    case 16: Unload(note, getLock, ls, e); break;
    case 17: Batch(note, getLock, ls, e); break;
    case 24: UserRename(note, getLock, ls, e); break;
    default: break;
    }
}

// An edge server owns the workspaces bound to it: the master's rename
// of a user reaches their owner fields only through this note. The rows
// are written under the replay batch's own lock on db.domain (a second
// lock set on a table the batch may hold would wait on itself).
void NoteHook::UserRename(DbJournalNote &note, int getLock, DbLockSet *ls, Error *e) {
    if (!rh->services || !rh->services->IsEdgeServer()) return;
    DbTable *domain = ls->GetDb(TBL_DOMAIN, DbLockSet::WRITE);
    if (getLock || !domain) return;
    // Both names must pass before a row is touched; a bad one leaves its error in e and the owners
    // as they were.
    StrBuf from(note.s[0]), to(note.s[1]);
    DmvValidateName(from, RenameNameOpts, e);
    if (!e->Test()) DmvValidateName(to, RenameNameOpts, e);
    if (e->Test()) return;
    DmRenameBoundOwners(domain, rh->settings->ServerId(), from, to, e);
}

void NoteHook::TableChecksum(DbJournalNote &note, int getLock, DbLockSet *ls, Error *e) {
    const int t = rh->dm->Env()->TableIndex(note.s[0], e);
    if (e->Test()) return;
    DbTable *tab = ls->GetDb(t, DbLockSet::READ);
    if (getLock || !tab) return;
    const uint32_t expected = (uint32_t)note.n[1], actual = tab->Checksum();
    // Zero counts as no known checksum and is tested before equality: expected 0x1A with actual 0
    // is "unknown (replica)", not "DIFFER".
    const char *result = !expected && !actual ? "empty"
                         : !expected          ? "unknown (master)"
                         : !actual            ? "unknown (replica)"
                         : expected == actual ? "match"
                                              : "DIFFER";
    char when[64];
    DateTime::Fmt(DateTime::Now(), when);
    Error m;
    m.Set(MsgJnlChecksums::TableResult) << note.s[0] << result << when << note.n[0] << Hex(expected) << Hex(actual);
    rh->LogInfo(&m);
    DmIntegrityLoggable ev;
    ev.SetTableCheck(note.s[0], StrRef(result), Hex(expected), Hex(actual));
    rh->settings->LogEvent(ev);
}

void NoteHook::ChangeDigest(DbJournalNote &note, int getLock, DbLockSet *ls) {
    // Below level 2 nothing is locked or computed; level 2 reports only differences, level 3 and
    // up matches as well.
    const int level = Tunables::Get(TN_RPL_CHECKSUM_CHANGE);
    if (level < 2) return;
    if (getLock) {
        for (int t : {TBL_CHANGE, TBL_REVCX, TBL_REV}) ls->GetDb(t, DbLockSet::READ);
        return;
    }
    // The method has no error to hand back: a digest that cannot be computed is logged and the
    // replay goes on.
    Error ce;
    int count = 0;
    StrBuf digest;
    StrBuf change(StrNum((int64_t)note.n[0]));
    if (!ComputeChangeDigest(rh->dm, change, count, digest, &ce)) {
        ce.Set(MsgJnlChecksums::NoteFailed) << note.type;
        rh->LogError(&ce);
        return;
    }
    const bool differ = StrPtr::SCompare(digest, note.s[0]) != 0;
    if (differ || level >= 3) {
        DmIntegrityLoggable ev;
        ev.SetChangeCheck(change, StrRef(differ ? "differ" : "match"), note.s[0], digest);
        rh->settings->LogEvent(ev);
    }
}

void NoteHook::Unload(DbJournalNote &note, int getLock, DbLockSet *ls, Error *e) {
    const int level = Tunables::Get(TN_RPL_CHECKSUM_TABLE);
    if (level < 1) return;
    const int t = rh->dm->Env()->TableIndex(note.s[0], e);
    if (e->Test()) return;
    ls->GetDb(t, DbLockSet::READ);
    if (getLock) return;
    // The master names the file: it lies under this server's root or the
    // note is not followed.
    if (!RhPathUnderRoot(note.s[1], rh->settings->AbsRoot())) {
        Error pe;
        pe.Set(MsgJnlChecksums::FileOutsideRoot) << note.s[1];
        rh->LogError(&pe);
        return;
    }
    Error ue;
    const int count =
        UnloadTableToFile(rh->dm, note.s[0], note.s[1], note.n[3] != 0, note.n[4], &ue, &rh->settings->AbsRoot());
    if (ue.Test()) {
        rh->LogError(&ue);
        return;
    }
    // Only the counts are compared, not the file's contents. At level 1 a wrong count alone makes
    // an event; from level 2 a match does too.
    const bool bad = count != note.n[2];
    if (bad || level >= 2) {
        DmIntegrityLoggable ev;
        ev.SetUnloadCheck(note.s[0], note.s[1], StrRef(bad ? "badCount" : "match"), count);
        rh->settings->LogEvent(ev);
    }
}

void NoteHook::Batch(DbJournalNote &note, int getLock, DbLockSet *ls, Error *e) {
    const int level = Tunables::Get(TN_RPL_CHECKSUM_TABLE);
    if (level < 1) return;
    const int t = rh->dm->Env()->TableIndex(note.s[0], e);
    if (e->Test()) return;
    ls->GetDb(t, DbLockSet::READ);
    if (getLock) return;
    TableBatch b;
    b.table = t;
    // A count of 0 or less becomes a size of 1, but the comparison below uses the note's own
    // count: with 0 noted and 1 counted, the result differs.
    b.size = note.n[2] > 0 ? note.n[2] : 1;
    b.version = note.n[3];
    b.layout = rh->dm->Env()->Desc(t)->layout;
    // One error covers both keys and the checksum: the first failure skips the rest and is
    // reported as a difference.
    Error be;
    b.first = ReadKey(note.s[1], b.layout, &be);
    if (!be.Test()) b.last = ReadKey(note.s[2], b.layout, &be);
    if (!be.Test()) TableBatchChecksum(rh->dm, b, &be);
    const bool differ = be.Test() || b.count != note.n[2] || StrPtr::SCompare(b.digest, note.s[3]) != 0;
    if (differ || level >= 2) {
        DmIntegrityLoggable ev;
        // Copies, so that cutting the trailing newlines for the event leaves the note as it came.
        StrBuf first(note.s[1]), last(note.s[2]);
        while (first.Length() && first.Text()[first.Length() - 1] == '\n') first.SetLength(first.Length() - 1);
        while (last.Length() && last.Text()[last.Length() - 1] == '\n') last.SetLength(last.Length() - 1);
        ev.SetScanCheck(note.s[0], first, last, note.s[3], b.digest, note.n[2], b.count);
        rh->settings->LogEvent(ev);
    }
}
