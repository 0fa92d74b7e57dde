/*
 * Copies chosen columns into another layout, and shortens or restores text columns in place. The
 * coder and the decoder each remember a column's previous plain value, so decoding works only if
 * the rows arrive complete and in the order in which they were coded. The decoder runs the coder's
 * constructor and so shares its column checks.
 */
#include "schema/dbpipeproject.h"

#include <cstdlib>

#include "support/errorlog.h"

DbPipeProject::DbPipeProject(DbPipe *up, const char *sourceColumns, const DbRecord *target, const char *targetColumns)
    : DbPipeThru(up), upLayout(up->Layout()) {
    // The base's layout is switched to the output's below, so upLayout is kept to make and free
    // this record.
    scratch = upLayout->NewRecord();
    source.SetOrder(*upLayout, sourceColumns);
    if (target) {
        targetList.SetOrder(*target, targetColumns);
        layout = target;
        return;
    }
    // Our own layout: the source columns packed afresh, in list order.
    ownLayout = std::make_unique<DbRecord>();
    for (int i = 0; i < source.Count(); ++i) {
        const DbField &f = source.Field(i);
        ownLayout->PlaceField(f.type, f.name, f.dir);
    }
    targetList = *ownLayout;
    layout = ownLayout.get();
}

DbPipeProject::~DbPipeProject() { upLayout->FreeRecord(scratch); }

int DbPipeProject::Fetch(void *row, Error *e) {
    if (!upstream->Fetch(scratch, e)) return 0;
    targetList.CopyKeys(row, scratch, source);
    return 1;
}

// --- Front coding -------------------------------------------------------------------

DbPipeCompress::DbPipeCompress(DbPipe *up, const char *column, const char *column2) : DbPipeThru(up) {
    for (const char *name : {column, column2}) {
        if (!name) continue;
        const DbField &f = layout->Field(layout->FindField(name));
        if (!f.type->IsString()) {
            // Only kinds that hold their value as text can be coded.
            Error &d = DiagnosticError();
            d.Set(MsgPipe::NotText) << name;
            ErrorLog::Process().Abort(&d);
            exit(-1);
        }
        // previous starts empty, so the first row shares nothing and gets the count 00.
        cols[ncols++] = Column{f.type, f.offset, StrBuf()};
    }
}

namespace {

const char hexDigits[] = "0123456789ABCDEF";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}   // namespace

int DbPipeCompress::Fetch(void *row, Error *e) {
    int r = upstream->Fetch(row, e);
    if (!r) return 0;
    StrBuf &coded = scratch;
    for (int c = 0; c < ncols; ++c) {
        Column &col = cols[c];
        StrBuf *v = col.type->GetStrBuf((char *)row + col.offset);
        if (!v) continue;
        const StrBuf &p = col.previous;
        int max = v->Length() < p.Length() ? v->Length() : p.Length();
        // The count has to fit two hex digits; shared characters past 255 are sent again with the
        // rest.
        if (max > 255) max = 255;
        int n = 0;
        while (n < max && v->Text()[n] == p.Text()[n]) ++n;
        coded.Clear();
        // The high digit goes first. After abcxy, the value abcde shares n = 3 characters and
        // becomes 03de; n = 255 gives FF.
        coded.Extend(hexDigits[n >> 4]);
        coded.Extend(hexDigits[n & 15]);
        coded.Append(v->Text() + n, v->Length() - n);
        // The plain value is saved before v is overwritten; otherwise the next row would be
        // compared with coded text.
        col.previous.Set(*v);
        v->Set(coded);
    }
    return r;
}

int DbPipeUnCompress::Fetch(void *row, Error *e) {
    int r = upstream->Fetch(row, e);
    if (!r) return 0;
    StrBuf &plain = scratch;
    for (int c = 0; c < ncols; ++c) {
        Column &col = cols[c];
        StrBuf *v = col.type->GetStrBuf((char *)row + col.offset);
        if (!v) continue;
        // Rows may come from another server: a value without its two hex
        // digits is taken as it stands, and a count past the previous
        // value is cut to its length.
        int n = 0, skip = 0;
        int hi = v->Length() >= 2 ? HexValue(v->Text()[0]) : -1;
        int lo = v->Length() >= 2 ? HexValue(v->Text()[1]) : -1;
        // Both digits must be valid: 0Gab gives lo = -1, so n and skip stay 0 and the whole text
        // is kept.
        if (hi >= 0 && lo >= 0) {
            n = hi * 16 + lo;
            skip = 2;
        }
        if (n > col.previous.Length()) n = col.previous.Length();
        // With previous abcxy and coded 03de, n = 3 copies abc and the rest de follows, giving
        // abcde.
        plain.Set(col.previous.Text(), n);
        plain.Append(v->Text() + skip, v->Length() - skip);
        col.previous.Set(plain);
        v->Set(plain);
    }
    return r;
}
