// "journaldbchecksums": table-checksum notes written into the journal on
// demand, for the replicas that replay it to compare with their tables.
#include <memory>
#include <string>
#include <vector>

#include "db/dbschema.h"
#include "db/env.h"
#include "db/journal.h"
#include "db/journalfile.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmloggable.h"
#include "dm/dmscan.h"
#include "dmc/submit/dmdigesttally.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "server/journal/exportmsgs.h"
#include "server/journal/jnlchecksums.h"
#include "server/journal/underroot.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/options.h"
#include "support/strdict.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

// The words of a table list into set; each must name a current table.
bool TableSet(Rh *rh, const StrPtr &list, StrBufDict &set, Error *e) {
    // The descriptor list ends at an entry without a name, so counting up to it gives the size for
    // the word array.
    int tables = 0;
    while (rh->dm->Env()->Desc(tables)->name) tables++;
    StrBuf buf;
    std::vector<char *> words((size_t)tables + 1);
    const int n = StrOps::Words(buf, list, words.data(), tables + 1);
    for (int i = 0; i < n; i++) {
        const StrRef w(words[(size_t)i]);
        // Called only for its failure on an unknown name; the index is dropped, as the set is
        // keyed by name. On failure the set may be partly filled, and the callers then give up.
        rh->dm->Env()->CurrentTableIndex(w, e);
        if (e->Test()) return false;
        set.SetVar(w, StrRef("1"));
    }
    return true;
}

}   // namespace

namespace {

// A row as journal text (no markers) in the layout of the version.
void RowText(const StrPtr &table, const DbSchema *layout, int version, const void *row, StrBuf &out, Error *e) {
    // Version 0 stands for the table's present layout. The batch digests are taken over this text,
    // so two servers get equal digests only when they write the rows in the same version.
    DbJournalStrBufNoMX j;
    j.WriteRecord(table, *(version ? DbSchema::ForLevel(layout, version) : layout), JNL_PV, row, e);
    j.GetText(out, e);
}

}   // namespace

// Hashes the text of consecutive rows from b.first, or from the table's start when that is null,
// until b.size rows, the key b.last or the end of the table. Fills in count, found, digest and
// whichever end keys were not given; records allocated for those keys stay in b after the return.
void TableBatchChecksum(Dm *dm, TableBatch &b, Error *e) {
    // The lock set is local, so the read lock lasts for one batch and writers get their turn
    // between the batches of a long table.
    DbLockSet ls(dm->Env());
    DbTable *tab = ls.GetDb(b.table, DbLockSet::READ);
    if (!tab || !ls.Lock(e)) return;
    DbCursor c(tab);
    c.Position(b.first);
    MD5 md5;
    b.count = 0;
    b.found = false;
    // A last key given (a replica checking a batch) ends the batch there;
    // otherwise it becomes the key of the record read last.
    const bool limited = b.last != nullptr;
    void *row = b.layout->NewRecord();
    while (!e->Test()) {
        // Without a failure, found becomes false only when the table has no more rows; it stays
        // true when the batch ended at its size or at its last key. The caller uses this to know
        // whether to go on.
        b.found = c.Next(row, e) != 0;
        if (!b.found || e->Test()) break;
        // The row past the last key has been read by now, but is neither hashed nor counted.
        if (limited && tab->Key()->Compare(row, b.last) > 0) break;
        // With an open start the first row read becomes the first key, so the note can name the
        // range it covers.
        if (!b.first) {
            b.first = b.layout->NewRecord();
            b.layout->CopyRecord(b.first, row);
        }
        StrBuf text;
        RowText(tab->Name(), b.layout, b.version, row, text, e);
        md5.Update(text);
        // Renewed for each row, so it holds the last hashed row whichever way the loop ends.
        if (!limited) {
            if (!b.last) b.last = b.layout->NewRecord();
            b.layout->CopyRecord(b.last, row);
        }
        if (++b.count >= b.size) break;
    }
    b.layout->FreeRecord(row);
    // Final appends: the digest of the batch before goes first.
    b.digest.Clear();
    if (!e->Test()) md5.Final(b.digest);
}

namespace {

// The key is a whole record, written in the batch's version. A null key leaves out empty, as
// happens for both keys when the table has no rows.
void KeyText(Dm *dm, const TableBatch &b, const void *key, StrBuf &out, Error *e) {
    out.Clear();
    if (key) RowText(StrRef(dm->Env()->Desc(b.table)->name), b.layout, b.version, key, out, e);
}

void NoteTableBatches(Rh *rh, Options &o, Error *e) {
    Dm *dm = rh->dm;
    TableBatch b;
    b.table = dm->Env()->CurrentTableIndex(*o['t'], e);
    if (e->Test()) return;
    // Each later batch begins by rereading the last row of the one before, so a size of 1 could
    // never move forward; anything below 2 is raised to 2.
    b.size = o['b'] ? std::max(o['b']->Atoi(), 2) : 5000;
    b.version = o['v'] ? o['v']->Atoi() : 0;
    b.layout = dm->Env()->Desc(b.table)->layout;
    StrBuf name;
    name << "db." << dm->Env()->Desc(b.table)->name;
    DmIntegrityLoggable start;
    start.SetScanStart(name, b.size);
    rh->settings->LogEvent(start);
    int batches = 0;
    while (!e->Test()) {
        TableBatchChecksum(dm, b, e);
        if (e->Test()) break;
        DbJournalNote n;
        n.type = 17;
        n.n[0] = b.layout->Version();
        n.n[1] = ++batches;
        n.n[2] = b.count;
        n.n[3] = b.version;
        n.s[0].Set(name);
        KeyText(dm, b, b.first, n.s[1], e);
        KeyText(dm, b, b.last, n.s[2], e);
        n.s[3].Set(b.digest);
        // The journal is known to exist here, because the command refuses to run without one
        // before it calls this.
        if (!e->Test()) dm->Journal()->WriteNote(n, e);
        // Ends when the table ran out or the batch held at most the one row it shares with its
        // predecessor. Nine rows with size 5 give three notes: rows 1 to 5, rows 5 to 9, and row 9
        // alone, where the table runs out.
        if (!b.found || !b.last || b.count < 2) break;
        // The next batch starts at this one's last key.
        b.layout->CopyRecord(b.first, b.last);
        b.layout->FreeRecord(b.last);
        // A last key left in place would turn the next call into a limited batch that ends after
        // this one row.
        b.last = nullptr;
    }
    // Also logged after a failure, with the number of batches begun for a note so far, so each
    // start event has its end.
    DmIntegrityLoggable end;
    end.SetScanEnd(name, batches);
    rh->settings->LogEvent(end);
}

}   // namespace

bool ComputeChangeDigest(Dm *dm, const StrPtr &changeText, int &count, StrBuf &digest, Error *e) {
    const int change = changeText.Atoi();
    DmrChange ch;
    // An unusable number, a missing change and a change without the low status bit end in the same
    // message, but a failure already set by the lookup is kept.
    if (change <= 0 || !dm->GetChange(change, ch, 0, e) || !(ch.CHstatus & 1)) {
        if (!e->Test()) e->Set(MsgJnlChecksums::NotSubmitted) << changeText;
        return false;
    }
    DbLockSet ls(dm->Env());
    DbTable *revcx = ls.GetDb(TBL_REVCX, DbLockSet::READ);
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    DbCursor c(revcx);
    // Only the change number is filled in, which places the cursor at the change's first row; the
    // scan stops at the first row of another change.
    DmrRevCx pos;
    pos.RXchange = change;
    c.Position(&pos);
    DigestTally tally;
    DmrRevCx cx;
    while (c.Next(&cx, e) && cx.RXchange == change) {
        DmrRev r;
        r.REdfile.Set(cx.RXdfile);
        r.RErev = cx.RXrev;
        if (rev->Get(&r, e)) tally.Add(r);
        // Starts each read with a fresh record, so no field of the row before is carried over.
        cx = DmrRevCx();
    }
    if (e->Test()) return false;
    int32_t n = 0;
    tally.Final(&n, digest);
    count = n;
    return true;
}

// Writes a header note, the rows and a closing note while holding one read lock, so the file shows
// the table at a single moment. The count returned may be partial or 0 when e is set, so look at e
// first.
int UnloadTableToFile(Dm *dm, const StrPtr &table, const StrPtr &file, bool compressed, int version, Error *e,
                      const StrPtr *root) {
    StrBuf name;
    // A relative name is taken from the server root.
    if (root && root->Length() && file.Length() && file.Text()[0] != '/') name << *root << "/";
    name << file;
    // The ending is added only when it is missing: "t" becomes "t.gz" and "t.gz" stays.
    if (compressed && !name.EndsWith(".gz", 3)) name.Append(".gz");
    if (Tunables::Get(DT_RPL) >= 2)
        DebugPrintf("Unload %s to %s (compress=%d, version=%d)\n", table.Text(), name.Text(), compressed, version);
    const int t = dm->Env()->CurrentTableIndex(table, e);
    if (e->Test()) return 0;
    DbJournalFile out(compressed ? DbJournalFile::Gzip : DbJournalFile::Text);
    out.SetName(name);
    // Opened before the table is locked, so a file that cannot be created fails without holding up
    // writers.
    out.Open(1, e);
    if (e->Test()) return 0;
    DbLockSet ls(dm->Env());
    DbTable *tab = ls.GetDb(t, DbLockSet::READ);
    int count = 0;
    if (tab && ls.Lock(e)) {
        DbJournalNote head;
        head.type = 2;
        if (version) head.level.Set(StrNum((int64_t)version));
        head.n[1] = 4;
        // The header keeps the name as asked for, without the root or an added ending.
        head.s[1].Set(file);
        if (version) head.s[2].Set("44");
        out.WriteNote(head, e);
        const DbSchema *layout = dm->Env()->Desc(t)->layout;
        const DbSchema *written = version ? DbSchema::ForLevel(layout, version) : layout;
        DbCursor c(tab);
        c.Position(nullptr);
        void *row = layout->NewRecord();
        while (!e->Test() && c.Next(row, e)) {
            out.WriteRecord(tab->Name(), *written, JNL_PV, row, e);
            count++;
        }
        layout->FreeRecord(row);
        DbJournalNote tail;
        tail.type = 3;
        // Written only when all rows went out, so a file that was cut short lacks its closing
        // note.
        if (!e->Test()) out.WriteNote(tail, e);
        if (!e->Test()) out.Flush(e);
    }
    // Buffered output may fail only at the close, so that failure is passed on, unless an earlier
    // one is already in e.
    Error ce;
    out.Close(&ce);
    if (!e->Test() && ce.Test()) *e = ce;
    return count;
}

namespace {

// The notes go out at once: no table write follows them to flush the
// journal, and a worker may serve many more commands before it exits.
void Finish(Rh *rh, Error *e) {
    rh->dm->JournalFlush(e);
    if (!e->Test()) rh->Release(e);
}

}   // namespace

void userJournaldbchecksums(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs a(rh);
    a.Parse("b#c#l#st:T:u:v#z", Options::NONE, MsgJnlChecksums::Usage, e);
    if (e->Test()) return;
    Options &o = a.opts;
    // The options -s, -c and -u each choose a form of their own and exclude one another; with none
    // of them the command notes whole-table checksums.
    const int forms = (o['s'] != nullptr) + (o['c'] != nullptr) + (o['u'] != nullptr);
    // Both -s and -u need -t, -b goes only with -s, -z only with -u, and -c takes no other option.
    // A server without a journal is refused here too, which lets the code below use Journal()
    // without a test.
    const bool bad = forms > 1 || ((o['s'] || o['u']) && !o['t']) || (o['b'] && !o['s']) || (o['z'] && !o['u']) ||
                     (o['c'] && (o['z'] || o['t'] || o['T'] || o['l'] || o['b'] || o['v'])) || !rh->dm->Journal();
    if (bad) {
        e->Set(MsgJnlChecksums::Usage);
        return;
    }
    if (rh->CheckService(SVCF_META_READ, e)) return;
    // The command gate checks no level: notes in the journal are an
    // administrator's to write.
    if (!rh->CheckSuperOrOperator(e)) return;
    if (o['s']) {
        NoteTableBatches(rh, o, e);
        if (!e->Test()) Finish(rh, e);
        return;
    }
    if (o['c']) {
        int count = 0;
        StrBuf digest;
        if (!ComputeChangeDigest(rh->dm, *o['c'], count, digest, e)) return;
        const int change = o['c']->Atoi();
        {
            DbJournalNote n;
            n.type = 15;
            n.n[0] = change;
            n.n[1] = count;
            n.s[0].Set(digest);
            rh->dm->Journal()->WriteNote(n, e);
        }
        if (e->Test()) return;
        DmIntegrityLoggable ev;
        ev.SetChangeChecksum(*o['c'], count, digest);
        rh->settings->LogEvent(ev);
        Finish(rh, e);
        return;
    }
    if (o['u']) {
        // The file names a place on every replica too: only under the root.
        if (!RhPathUnderRoot(*o['u'], rh->settings->AbsRoot())) {
            e->Set(MsgJnlChecksums::FileOutsideRoot) << *o['u'];
            return;
        }
        const bool z = o['z'] != nullptr;
        const int version = o['v'] ? o['v']->Atoi() : 0;
        const int t = rh->dm->Env()->CurrentTableIndex(*o['t'], e);
        if (e->Test()) return;
        // The file is finished and closed before the note about it is written, so the journal does
        // not announce an unload that failed.
        const int count = UnloadTableToFile(rh->dm, *o['t'], *o['u'], z, version, e, &rh->settings->AbsRoot());
        if (e->Test()) return;
        DbJournalNote n;
        n.type = 16;
        {
            DbLockSet ls(rh->dm->Env());
            DbTable *tab = ls.GetDb(t, DbLockSet::READ);
            if (!tab || !ls.Lock(e)) return;
            n.n[1] = (int)tab->Checksum();
            n.s[0].Set(tab->Name());
        }
        n.n[0] = rh->dm->Env()->Desc(t)->layout->Version();
        n.n[2] = count;
        n.n[3] = z;
        n.n[4] = version;
        // The name as given, so the note does not carry this server's root.
        n.s[1].Set(*o['u']);
        rh->dm->Journal()->WriteNote(n, e);
        if (e->Test()) return;
        DmIntegrityLoggable ev;
        ev.SetTableUnload(n.s[0], *o['u'], z, version);
        rh->settings->LogEvent(ev);
        Finish(rh, e);
        return;
    }
    StrBufDict include, exclude;
    if (o['t'] && !TableSet(rh, *o['t'], include, e)) return;
    if (o['T'] && !TableSet(rh, *o['T'], exclude, e)) return;
    const int level = o['l'] ? o['l']->Atoi() : 99;
    // Null says that the option was not given, which is different from passing a set without
    // names.
    rh->dm->NoteTableChecksums(o['t'] ? &include : nullptr, o['T'] ? &exclude : nullptr, level, e);
    if (e->Test()) return;
    Finish(rh, e);
}
