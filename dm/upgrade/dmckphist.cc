/*
 * Builds, stores, lists and prints rows of the checkpoint history table. An operation calls Begin,
 * which resets the row and stamps its start, then one of the Set functions, which fills the rest
 * and stamps the end, and passes the row to CkpHistWrite. CkpHistReader later walks the table
 * under a read lock, and CkpHistFormat turns each row into tagged variables. Writer and reader
 * share one schema and key, built on first use.
 */
#include "dm/upgrade/dmckphist.h"

#include <sys/stat.h>

#include "db/journal.h"
#include "db/table.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "support/datetime.h"
#include "support/errorlog.h"
#include "support/options.h"
#include "support/strdict.h"
#include "sys/process.h"

namespace {

// The columns stand in the same order as the fields of DmrCkpHist; keep the two lists in step when
// adding one.
struct CkpHistLayout {
    CkpHistLayout() {
        const DbColumnDecl cols[] = {
            // clang-format off
            {"CKstart", DmvTypeDate::Get(), 1},      {"CKjnum", DmvTypeInt::Get(), 1},
            {"CKwho", DmvTypeInt::Get(), 1},         {"CKtype", DmvTypeInt::Get(), 1},
            {"CKend", DmvTypeDate::Get(), 1},        {"CKflags", DmvTypeKey::Get(), 1},
            {"CKjfile", DmvTypeFile::Get(), 1},      {"CKjdate", DmvTypeDate::Get(), 1},
            {"CKjdigest", DmvTypeDigest::Get(), 1},  {"CKjsize", DmvTypeFileSize::Get(), 1},
            {"CKjtype", DmvTypeFileType::Get(), 1},  {"CKfailed", DmvTypeInt::Get(), 1},
            {"CKerrmsg", DmvTypeErrorValue::Get(), 1},
            // clang-format on
        };
        // 13 is the number of entries in cols, so it has to grow with the list.
        schema = new DbSchema(13, cols, 0, 37);
        schema->SetTrace("db.ckphist");
        key = new SchemaKey(*schema, (int)sizeof(DmrCkpHist), "CKstart,CKjnum,CKtype,CKwho,CKjfile");
    }
    DbSchema *schema;
    SchemaKey *key;
};

// Built once, on the first call, and never freed, so the schema and key pointers handed out below
// stay valid until the process ends.
const CkpHistLayout &Layout() {
    static const CkpHistLayout *l = new CkpHistLayout;
    return *l;
}

StrBuf TablePath(const StrPtr *root) {
    StrBuf p;
    if (root && root->Length()) p << *root << "/";
    p << "db.ckphist";
    return p;
}

// All or nothing: out receives 16 bytes from exactly 32 hex digits of either case, otherwise 16
// zero bytes.
void ParseDigest(unsigned char *out, const StrPtr &hex) {
    for (int i = 0; i < 16; i++) out[i] = 0;
    if (hex.Length() != 32) return;
    auto nib = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (int i = 0; i < 16; i++) {
        int h = nib(hex.Text()[2 * i]), l = nib(hex.Text()[2 * i + 1]);
        if (h < 0 || l < 0) {
            // Wipes the bytes decoded before the bad digit, so no partial digest is stored.
            for (int j = 0; j < 16; j++) out[j] = 0;
            return;
        }
        // The high nibble comes first: "a7" gives 10 * 16 + 7 = 167.
        out[i] = (unsigned char)(h * 16 + l);
    }
}

StrBuf FmtDate(int64_t t) {
    char buf[64];
    DateTime::Fmt(t, buf);
    return StrBuf(buf);
}

}   // namespace

const char *CkpHistTypeName(int type) {
    static const char *const names[] = {"journal", "checkpoint", "replay", "dump", "schedule"};
    // The bound 4 is the last index of names; a new type needs both a name and a higher bound, or
    // it prints as "invalid".
    return type >= 0 && type <= 4 ? names[type] : "invalid";
}

const DbSchema *CkpHistSchema() { return Layout().schema; }
const SchemaKey *CkpHistKey() { return Layout().key; }

// The Set functions leave the start time and process id alone, so calling one again without Begin
// gives another row of the same operation.
void DmrCkpHist::Begin() {
    *this = DmrCkpHist();
    CKstart = (int32_t)DateTime::Now();
    CKwho = Process::GetPid();
}

void DmrCkpHist::SetFlags(const Options *opts, const StrPtr *tableName, const StrPtr *mode) {
    CKflags.Clear();
    StrBuf one;
    // The comma expression empties one before each GetOption call. A zero return ends the loop,
    // and null opts skips it.
    for (int i = 0; opts && (one.Clear(), opts->GetOption(i, one)); i++) {
        if (i) CKflags << " ";
        CKflags << one;
    }
    if (tableName) CKflags << " (" << *tableName << ")";
    // Null opts counts as holding no -j, so the mode text is still added; a mode other than "c" or
    // "j" adds nothing.
    if (mode && !(opts && opts->GetValue('j'))) {
        if (*mode == "c") CKflags << " (admin checkpoint)";
        else if (*mode == "j") CKflags << " (admin journal)";
    }
}

// Size and date are read while this runs, so bytes written to the file afterwards are not
// reflected in the row.
void DmrCkpHist::SetFile(const StrPtr &name, bool compressed) {
    CKjfile.Set(name);
    {
        // Any path is a file name here; what the check refuses (control
        // characters, an embedded NUL, a name longer than a key may be) is
        // worth a line in the log but never costs the operation its row.
        Error ne;
        DmvValidateName(
            CKjfile, VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_REVCHARS | VN_ALLOW_WILDCARDS | VN_ALLOW_DASH_NUMERIC,
            &ne);
        if (ne.Test()) ErrorLog::Process().Report(&ne);
    }
    struct stat st;
    // A file that cannot be examined gets size and date 0 instead of failing the row.
    if (stat(name.Text(), &st) == 0) {
        CKjsize = (int64_t)st.st_size;
        CKjdate = (int32_t)st.st_mtime;
    } else {
        CKjsize = 0;
        CKjdate = 0;
    }
    Error te;
    DmvFileType::ParseFull(CKjtype, StrRef(compressed ? "text+C" : "text"), &te);
    if (te.Test()) ErrorLog::Process().Report(&te);
}

// Runs last in each Set function because it stamps the end time. A null e means success.
void DmrCkpHist::SetResult(const Error *e) {
    // A warning counts: a replayed journal out of sequence was not
    // replayed.
    CKfailed = e && e->GetSeverity() >= E_WARN ? 1 : 0;
    CKerrmsg.Clear();
    // CKfailed is 1 only when e is not null, so e can be used here. The text is stored marshalled
    // and CkpHistFormat unmarshals it.
    if (CKfailed) e->Marshall2(CKerrmsg);
    CKend = (int32_t)DateTime::Now();
}

void DmrCkpHist::SetJournal(DbJournal *j, int jnum, bool compressed, const Options *opts, const StrPtr *mode,
                            const Error *e) {
    CKtype = CKH_JOURNAL;
    CKjnum = jnum;
    SetFlags(opts, nullptr, mode);
    SetFile(j->FileName(), compressed);
    // The row may be reused, so a digest left by an earlier Set call has to go.
    for (auto &b : CKjdigest) b = 0;
    SetResult(e);
}

void DmrCkpHist::SetCheckpoint(DbJournal *j, int jnum, bool compressed, const StrPtr &digestHex, const Options *opts,
                               const StrPtr *mode, const Error *e) {
    CKtype = CKH_CHECKPOINT;
    CKjnum = jnum;
    SetFlags(opts, nullptr, mode);
    SetFile(j->FileName(), compressed);
    ParseDigest(CKjdigest, digestHex);
    SetResult(e);
}

void DmrCkpHist::SetReplay(DbJournal *j, bool compressed, const Options *opts, const Error *e) {
    CKtype = CKH_REPLAY;
    CKjnum = -1;
    SetFlags(opts, nullptr, nullptr);
    SetFile(j->FileName(), compressed);
    for (auto &b : CKjdigest) b = 0;
    SetResult(e);
}

void DmrCkpHist::SetDump(DbJournal *j, const StrPtr &digestHex, const Options *opts, const StrPtr *tableName,
                         const Error *e) {
    CKtype = CKH_DUMP;
    CKjnum = -1;
    SetFlags(opts, tableName, nullptr);
    // A dump is recorded as text even when compressed.
    SetFile(j->FileName(), false);
    ParseDigest(CKjdigest, digestHex);
    SetResult(e);
}

// The schedule text takes the flags column. No file belongs to such a row, so the file columns are
// blanked, with size -1 to tell it from an empty file's 0.
void DmrCkpHist::SetSchedule(const StrPtr &text, const Error *e) {
    CKtype = CKH_SCHEDULE;
    CKjnum = -1;
    CKflags.Set(text);
    CKjfile.Clear();
    CKjdate = 0;
    for (auto &b : CKjdigest) b = 0;
    CKjsize = -1;
    CKjtype = DmvFileType::Unset;
    SetResult(e);
}

void CkpHistWrite(const StrPtr *root, const DmrCkpHist &row) {
    StrBuf path = TablePath(root);
    Error e;
    {
        DbTable t(path.Text(), CkpHistKey(), CkpHistSchema(), DbTableDesc::NotJournaled);
        t.Open(0, &e);
        if (!e.Test() && t.Lock(DbTable::WRITE, true, &e)) {
            t.Put(&row, &e);
            Error ue;
            // Unlocks after a failed put as well, into a separate Error so that the put's own
            // error survives.
            t.Lock(DbTable::NONE, true, &ue);
            if (!e.Test() && ue.Test()) e = ue;
        }
    }
    if (e.Test() && row.CKtype != CKH_DUMP) ErrorLog::Process().Report(&e);
}

CkpHistReader::CkpHistReader(const StrPtr *root) : path(TablePath(root)) {}

CkpHistReader::~CkpHistReader() { Close(); }

void CkpHistReader::Open(Error *e) {
    Close();
    table = std::make_unique<DbTable>(path.Text(), CkpHistKey(), CkpHistSchema(), DbTableDesc::NotJournaled);
    table->Open(0, e);
    if (e->Test()) return;
    // After either early return cursor is still null, so Next answers false; locked stays false,
    // so Close will not unlock what was never locked.
    if (!table->Lock(DbTable::READ, true, e)) return;
    locked = true;
    cursor = std::make_unique<DbCursor>(table.get());
    cursor->Position(nullptr);
}

bool CkpHistReader::Next(DmrCkpHist &row, Error *e) {
    if (!cursor) return false;
    // False can also mean a failed read; the caller has to test e to tell that from the end.
    return cursor->Next(&row, e) == 1;
}

void CkpHistReader::Close() {
    // The order matters: the cursor was built on the table and goes first, then the lock is
    // released, then the table is destroyed. A second call finds nothing left to do.
    cursor.reset();
    if (table && locked) {
        Error e;
        table->Lock(DbTable::NONE, true, &e);
    }
    locked = false;
    table.reset();
}

void CkpHistFormat(const DmrCkpHist &row, StrDict &out) {
    out.SetVar("start", (int64_t)row.CKstart);
    out.SetVar("startDate", FmtDate(row.CKstart));
    out.SetVar("end", (int64_t)row.CKend);
    out.SetVar("endDate", FmtDate(row.CKend));
    out.SetVar("pid", row.CKwho);
    out.SetVar("type", CkpHistTypeName(row.CKtype));
    out.SetVar("flags", row.CKflags);
    out.SetVar("jnum", row.CKjnum);
    out.SetVar("jfile", row.CKjfile);
    out.SetVar("jdate", (int64_t)row.CKjdate);
    out.SetVar("jdateDate", FmtDate(row.CKjdate));
    static const char hex[] = "0123456789ABCDEF";
    StrBuf d;
    // Two uppercase digits per byte, high nibble first: 167 gives "A7". A row without a digest
    // shows 32 zeros.
    for (unsigned char b : row.CKjdigest) {
        d.Append(&hex[b >> 4], 1);
        d.Append(&hex[b & 15], 1);
    }
    out.SetVar("jdigest", d);
    out.SetVar("jsize", row.CKjsize);
    out.SetVar("jtype", row.CKjtype == DmvFileType::Unset ? StrRef("unset") : DmvFileType::Fmt(row.CKjtype, true));
    if (row.CKfailed) {
        out.SetVar("failed", row.CKfailed);
        Error err;
        err.UnMarshall2(row.CKerrmsg);
        StrBuf text;
        err.Fmt(text, Error::EF_PLAIN);
        out.SetVar("errmsg", text);
    }
}
