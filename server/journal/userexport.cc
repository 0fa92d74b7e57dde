// "export": journal or checkpoint records from a position, as one tagged
// record each (or as raw journal text with -r), ending with the position
// the next export starts from.
#include <unistd.h>
#include <set>
#include <string>
#include <vector>

#include "db/ckpnames.h"
#include "db/env.h"
#include "db/journal.h"
#include "db/journalfile.h"
#include "db/journaltx.h"
#include "dm/dm.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/rhtagged.h"
#include "server/frame/serversettings.h"
#include "server/journal/exportmsgs.h"
#include "server/journal/jnlfilter.h"
#include "server/journal/underroot.h"
#include "server/replica/rmtjournal.h"
#include "support/options.h"
#include "support/strops.h"

namespace {

// The leading decimal number of a token and the 64-bit number after the
// first sep (0 when there is none).
void ParsePosition(const StrPtr &token, char sep, int &number, int64_t &offset) {
    const std::string t(token.Text(), (size_t)token.Length());
    number = 0;
    // The bound is tested before each digit, so the largest result is 999999999, which fits an
    // int; later digits are ignored. With '/' as sep, "12/345" gives number 12 and offset 345.
    for (size_t i = 0; i < t.size() && t[i] >= '0' && t[i] <= '9' && number < 100000000; i++)
        number = number * 10 + (t[i] - '0');
    offset = 0;
    const size_t at = t.find(sep);
    if (at != std::string::npos) offset = StrRef(t.c_str() + at + 1).Atoi64();
}

// Journal records as tagged records: excluded tables and records the
// record filter rejects are dropped; an "ex" marker after which no
// transaction is known to be open is marked complete.
class DbDictDump : public DbJournalDict {
public:
    // Takes ownership of d, but only borrows ex and f: both may be null, and otherwise must
    // outlive the dump.
    DbDictDump(Rh *r, RhTagged *d, bool asDisplay, const std::set<std::string> *ex, JournalRecordFilter *f)
        : DbJournalDict(d, asDisplay), rh(r), out(d), excluded(ex), records(f) {}
    ~DbDictDump() override { delete out; }

    void WriteRecord(const StrPtr &table, const DbRecord &layout, int op, const void *row, Error *e) override {
        // Tested first, so rows of an excluded table never reach the record filter.
        if (excluded && excluded->count(std::string(table.Text(), (size_t)table.Length()))) return;
        if (records && !records->Accept(table, row, e)) return;
        // Accept can fail as well as reject, and a row it failed on must not be sent.
        if (e->Test()) return;
        DbJournalDict::WriteRecord(table, layout, op, row, e);
    }
    void EndRecord(Error *e) override {
        if (e->Test()) return;
        out->Emit("client-FstatInfo");
        // Termination is looked at after each record sent and becomes a failure in e, after which
        // no further row goes out.
        if (rh->IsTerminated()) e->Set(MsgServer::Terminated);
    }
    // The marker as read (its own process id and time).
    void CopyMarker(const DbJournalMarker &m, Error *e) override {
        // An op without a name goes out as an empty value, because a null pointer cannot be sent.
        out->SetVar("op", StrRef(DbJournalOpName(m.op) ? DbJournalOpName(m.op) : ""));
        out->SetVar("state", m.pid);
        out->SetVar("time", m.time);
        if (tracker.Note(m.pid, m.op == JNL_EX)) out->SetVar("markers", StrRef("complete"));
        EndRecord(e);
    }

private:
    Rh *rh;
    RhTagged *out;
    const std::set<std::string> *excluded;
    JournalRecordFilter *records;
    JournalTxTracker tracker;
};

}   // namespace

void userExport(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs a(rh);
    a.Parse("rfc:j:J:l#F:P:T:", Options::NONE, MsgExport::Usage, e);
    if (e->Test()) return;
    if (rh->CheckService(SVCF_META_READ, e)) return;
    // The command gate checks no level: the raw journal is super's.
    if (!rh->CheckSuper(e)) return;
    // The counter is the number of the live journal: lower numbers are rotated journals, and a
    // higher one does not exist yet.
    const int counter = rh->dm->GetCounterInt(StrRef("journal"), 0, e);
    if (e->Test()) return;

    int journal = 0, checkpoint = 0;
    int64_t offset = 0;
    // When both are given, -j wins and -c is not looked at. For a journal export checkpoint stays
    // 0, and the later tests use that to tell the two kinds apart.
    if (const StrPtr *j = a.opts['j']) {
        ParsePosition(*j, '/', journal, offset);
    } else if (const StrPtr *c = a.opts['c']) {
        ParsePosition(*c, '#', checkpoint, offset);
        // A token without leading digits, such as "#500", also parses to 0 and is refused here.
        if (!checkpoint) {
            e->Set(MsgExport::NoCheckpoint) << StrNum(0);
            return;
        }
    } else {
        e->Set(MsgExport::NeedNumber);
        return;
    }
    const int64_t limit = a.opts['l'] ? a.opts['l']->Atoi64() : 0;
    const bool live = !checkpoint && journal == counter;
    if (journal > counter) {
        e->Set(MsgExport::NoJournal) << StrNum(journal);
        return;
    }
    if (journal == counter && rh->settings->Journal().IsEmpty()) {
        e->Set(MsgExport::JournalingOff);
        return;
    }
    const StrPtr *given = a.opts['J'];
    // Checked ahead of both the raw and the tagged branch, since each of them builds file names
    // from this prefix.
    if (given && !RhPathUnderRoot(*given, rh->settings->AbsRoot())) {
        e->Set(MsgExport::PrefixOutsideRoot) << *given;
        return;
    }

    std::set<std::string> excluded;
    if (const StrPtr *t = a.opts['T']) {
        // Names may be parted by commas or by blanks; turning the commas into blanks lets one
        // split handle both.
        StrBuf list(*t);
        StrOps::ReplaceChar(list, ',', ' ');
        // A name past the last table's count could name none.
        std::vector<char *> words((size_t)rh->dm->Env()->Count() + 1);
        StrBuf buf;
        const int n = StrOps::Words(buf, list, words.data(), (int)words.size());
        // Copied into the set as strings, because buf and words end with this block while the set
        // is used until the export is done.
        for (int i = 0; i < n; i++) excluded.insert(words[(size_t)i]);
    }
    JournalRecordFilter records;
    std::vector<StrBuf> patterns;
    JournalRecordFilter::LoadFilters(nullptr, &a.opts, 'P', rh->dm, patterns, e);
    if (e->Test()) return;
    for (const StrBuf &p : patterns) {
        records.AddPattern(p, e);
        if (e->Test()) return;
    }
    const StrPtr *filter = a.opts['F'];

    if (a.opts['r']) {
        // The raw form covers journals only, so a checkpoint position is turned down before the
        // request is built.
        if (checkpoint) {
            e->Set(MsgExport::NoCheckpoint) << StrNum(checkpoint);
            return;
        }
        // The request points at locals of this function and at its options, so it is good for this
        // call only.
        JournalSendRequest q;
        q.confirm.Set("client-FstatInfo");
        q.journal = journal;
        q.offset = offset;
        q.token = rh->GetVar("token");
        q.prefix = given;
        q.filter = filter;
        q.excluded = a.opts['T'] ? &excluded : nullptr;
        q.records = &records;
        q.rotatedEndOptional = true;
        // Journal text leaves the server: passwords and tickets stay.
        q.blankSecrets = true;
        SendJournal(rh, q, e);
        if (e->Test()) return;
        rh->Release(e);
        return;
    }

    const StrBuf prefix(given ? StrRef(*given) : StrRef(rh->settings->Text(ST_JOURNAL_PREFIX)));
    StrBuf name;
    // The live journal is read from its configured path, so a prefix given with -J matters only
    // for checkpoints and rotated journals.
    if (checkpoint) name = CkpNames::Checkpoint(prefix, checkpoint, false);
    else if (live) name.Set(rh->settings->Journal());
    else name = CkpNames::Journal(prefix, journal, false);

    DbJournalFileLimited in;
    in.SetName(name);
    // Opened without an end first, because the size can be asked only of the open file.
    in.SetRange(offset, -1);
    in.Open(0, e);
    if (e->Test()) return;
    const int64_t end = in.FileSize(e);
    if (e->Test()) return;
    // The end is fixed at the size found now, so a live journal that keeps growing cannot prolong
    // the export. An offset past the end gives an empty range: offset 900 in a file of 700 bytes
    // becomes 900 to 900.
    in.SetRange(offset, end < offset ? offset : end);
    Error re;
    in.Rewind(&re);

    // Held by a plain pointer until the dump takes it over, so the failing filter path has to
    // delete it itself.
    RhTagged *tagged = new RhTagged(rh);
    if (filter) {
        tagged->SetFilter(*filter, e);
        if (e->Test()) {
            delete tagged;
            return;
        }
    }
    {
        // The inner block destroys the dump, and the tagged output with it, before the closing
        // position record is put together.
        DbDictDump dump(rh, tagged, a.opts['f'] != nullptr, a.opts['T'] ? &excluded : nullptr, &records);
        rh->dm->Env()->CopyJournal(&in, &dump, limit, e);
    }
    if (!e->Test()) {
        const int64_t at = in.Position();
        const int64_t rangeEnd = end < offset ? offset : end;
        if (checkpoint) {
            // Stopping short at byte 4096 of checkpoint 7 gives "7#4096", the form -c takes. Once
            // the checkpoint is read to its end the answer is journal 7, so the next export goes
            // on with -j.
            if (at < rangeEnd) {
                StrBuf v;
                v << checkpoint << "#" << at;
                rh->SetVar("checkpoint", v);
            } else {
                rh->SetVar("journal", StrNum(checkpoint));
            }
        } else if (!live && at >= rangeEnd) {
            // Rotated journal 12 read to its end gives "13", which ParsePosition reads back as
            // journal 13 at offset 0.
            rh->SetVar("pos", StrNum(journal + 1));
        } else {
            StrBuf v;
            // A live journal keeps its number even at its end, because more may be appended:
            // "13/2048" resumes at that byte.
            v << journal << "/" << at;
            rh->SetVar("pos", v);
            Error se;
            // The size is asked again here, so the variable is left out when the journal grew
            // during the copy.
            if (live && at == in.FileSize(&se)) rh->SetVar("atend", StrRef("0"));
        }
        rh->Invoke("client-FstatInfo");
    }
    // The file is closed after a failed export too, and the separate Error keeps the first failure
    // in e.
    Error ce;
    in.Close(&ce);
    if (e->Test()) return;
    rh->Release(e);
}
