// Fuzz target for the journal reader: any input is read without a crash,
// and every record read whole writes back and reads again unchanged. The
// same bytes also go to the transaction tracker, the position parser and
// the packed-row reader.
#include <cstdint>
#include <cstdlib>

#include "db/dbrecord.h"
#include "db/journal.h"
#include "db/journalpos.h"
#include "db/journaltx.h"

// The test value kinds (the fuzz target links only the db layer).
#include "record_kinds_helper.cc"

namespace {

const DbRecord &Layout() {
    static DbRecord *r = [] {
        auto *l = new DbRecord;
        l->PlaceField(testkind::Text(), "FZname");
        l->PlaceField(testkind::Int(), "FZnum");
        l->PlaceField(testkind::Int64(), "FZbig");
        l->PlaceField(testkind::Octet(), "FZdigest");
        l->PlaceField(testkind::Octets(), "FZblob");
        return l;
    }();
    return *r;
}

void Check(bool ok) {
    if (!ok) abort();
}

void RoundTrip(const DbRecord &r, const void *row, int op, const StrBuf &table, int level) {
    DbJournalStrBufNoMX w;
    w.SetLevel(level);
    Error e;
    DbRecord plain(r);
    w.WriteRecord(table, r, op, row, &e);
    StrBuf text;
    w.GetText(text, &e);
    DbJournalStrPtr in(text);
    void *back = r.NewRecord();
    int op2 = -1, version = -1;
    StrBuf table2;
    Check(in.ReadOp(op2, &e) && in.ReadTable(version, table2, &e) && in.ReadFields(r, back, &e) && in.EndRead(&e));
    Check(op2 == op && table2 == StrRef(table.Text()));
    DbRecord all;
    all.SetOrder(r, "FZname,FZnum,FZbig,FZdigest,FZblob");
    // Strings stop at their first NUL when written.
    if (!memchr(((const StrBuf *)row)->Text(), 0, (size_t)((const StrBuf *)row)->Length()) &&
        !memchr(table.Text(), 0, (size_t)table.Length()))
        Check(all.Compare(row, back) == 0);
    r.FreeRecord(back);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    StrBuf input((const char *)data, (int)size);
    const DbRecord &r = Layout();

    DbJournalStrPtr in(input);
    void *row = r.NewRecord();
    Error e;
    int op;
    int n = 0;
    for (; n < 1000 && in.ReadOp(op, &e); ++n) {
        int version;
        StrBuf table;
        DbJournalMarker m;
        DbJournalNote note;
        DbJournalArchiveNote an;
        bool ok;
        switch (op) {
        case JNL_VER: ok = in.SkipRecord(&e); break;
        case JNL_MX:
        case JNL_EX: ok = in.ReadMarker(m, &e) && in.EndRead(&e); break;
        case JNL_NX: ok = in.ReadNote(note, &e) && in.EndRead(&e); break;
        case JNL_DL:
        case JNL_PK: ok = in.ReadArchiveNote(an, &e) && in.EndRead(&e); break;
        default:
            ok = in.ReadTable(version, table, &e) && in.ReadFields(r, row, &e) && in.EndRead(&e);
            if (ok) {
                RoundTrip(r, row, op, table, 99);
                RoundTrip(r, row, op, table, 42);
            }
        }
        if (!ok) break;
    }
    // Without an error the reader stopped only at the end of the input.
    if (!e.Test() && n < 1000) Check(in.Offset() == (int64_t)size);

    // The tracker, line by line.
    JournalTxTracker t;
    const char *p = input.Text(), *end = input.End();
    while (p < end) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        const char *next = nl ? nl + 1 : end;
        const char *stop = nullptr;
        if (t.Scan(p, (int)(next - p), &stop)) Check(stop == next);
        p = next;
    }

    JournalPos pos;
    if (pos.Parse(input)) {
        JournalPos again;
        Check(again.Parse(pos.Text()) && again == pos);
    }

    // The bytes as a packed row and as two packed keys.
    Error ue;
    r.Unpack(row, input, &ue);
    DbRecordDb key(r, 0, "FZname,FZnum,FZbig");
    StrBuf a(input.Text(), input.Length() / 2),
        b(input.Text() + input.Length() / 2, input.Length() - input.Length() / 2);
    int c1 = key.ComparePacked(a, b), c2 = key.ComparePacked(b, a);
    Check((c1 < 0) == (c2 > 0) && (c1 == 0) == (c2 == 0));
    r.FreeRecord(row);
    return 0;
}
