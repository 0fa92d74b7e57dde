/*
 * Describes a row as a list of typed columns at byte offsets and works on rows by walking that
 * list: building, copying, comparing, packing and writing journal text. PlaceField, Append and
 * AddRecord end in Recompute, which settles the row size that allocation depends on. SetOrder
 * makes a record whose columns are sort keys into another layout's rows, so Compare works on those
 * rows directly. DbRecordDb joins a layout with its key order and compares keys in packed form.
 * Broken definitions end the process through DbAbort, while Unpack reports damaged data through
 * its Error.
 */
#include "db/dbrecord.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "db/journal.h"
#include "support/debug.h"
#include "support/errorlog.h"
#include "support/strdict.h"

void DbAbort(const Error &e) {
    ErrorLog::Process().Abort(&e);
    exit(-1);   // Abort returns only for an error at info or below
}

void DbAbort(const ErrorId &id) {
    Error e;
    e.Set(id);
    DbAbort(e);
}

// --- Building ---------------------------------------------------------------

void DbRecord::Grow(int n) {
    if (Count() + n > MaxFields) DbAbort(MsgDbRecord::TooManyFields);
    fields.reserve((size_t)(Count() + n));
}

namespace {
// A kind whose packed size is the same over zeros and over other bytes has
// a fixed width; past that only text kinds are known to stop at a NUL.
int PackedReach(const DbvType *t) {
    // A positive result is a fixed width in bytes, 0 a text that ends at its NUL, and -1 a kind
    // whose size must be measured before reading. A four-byte kind measures 4 over both buffers
    // and gives 4. The NUL at the end of ones stops a text scan inside the buffer.
    char zeros[72] = {}, ones[72];
    memset(ones, 1, sizeof(ones) - 1);
    ones[sizeof(ones) - 1] = 0;
    int a = t->PackedSize(zeros), b = t->PackedSize(ones);
    if (a == b && a > 0 && a <= 32) return a;
    return t->IsString() ? 0 : -1;
}

// Whether a kind of that reach can read the packed value at p in place,
// left bytes remaining, without passing them.
bool InPlace(int reach, const char *p, int left) {
    if (left >= 32) return true;   // packed bytes are followed by a NUL
    if (reach > 0) return left >= reach;
    return reach == 0 && left > 0 && memchr(p, 0, (size_t)left);
}
}   // namespace

void DbRecord::AddField(const DbField &f) {
    if (Count() >= MaxFields) DbAbort(MsgDbRecord::TooManyFields);
    fields.push_back(f);
    // Only the reach is settled here; size and alignMask stay stale until Recompute, which the
    // callers here run once after their last column.
    fields.back().reach = PackedReach(f.type);
}

void DbRecord::Recompute() {
    // Starting from recordEnd keeps the tail of a record added by AddRecord inside the size, even
    // when its columns end earlier.
    int end = recordEnd;
    alignMask = 0;
    for (auto &f : fields) {
        f.reach = PackedReach(f.type);
        int m = f.type->AlignMask();
        if (m > alignMask) alignMask = m;
        if (f.offset + f.type->Width() > end) end = f.offset + f.type->Width();
    }
    // The mask is one less than a power of two, so this rounds up: an end of 13 with mask 3 gives
    // 16.
    size = (end + alignMask) & ~alignMask;
}

int DbRecord::PlaceField(const DbvType *t, const StrPtr &name, int dir) {
    DbField f;
    f.name.Set(name);
    f.type = t;
    f.dir = dir < 0 ? -1 : 1;
    int m = t->AlignMask();
    // The new column goes behind the furthest end, not behind the last column listed, since the
    // list need not follow the offsets. An end of 5 with mask 3 gives offset 8.
    int end = recordEnd;
    for (const auto &g : fields)
        if (g.offset + g.type->Width() > end) end = g.offset + g.type->Width();
    f.offset = (end + m) & ~m;
    AddField(f);
    Recompute();
    return Count() - 1;
}

void DbRecord::Append(const DbRecord &other) {
    for (const auto &f : other.fields) AddField(f);
    Recompute();
}

void DbRecord::AddRecord(const DbRecord &other) {
    int m = other.alignMask;
    // The other record is laid whole behind this one: with size 12 and the other's mask 7 the
    // shift is 16, and its column at offset 4 moves to 20.
    int shift = (size + m) & ~m;
    for (auto f : other.fields) {
        f.offset += shift;
        f.newOffset = -1;
        AddField(f);
    }
    recordEnd = shift + other.size;
    Recompute();
}

void DbRecord::Clear() {
    fields.clear();
    right.clear();
    size = 0;
    alignMask = 0;
    recordEnd = 0;
}

int DbRecord::LookupField(const StrPtr &name) const {
    for (int i = 0; i < Count(); ++i)
        if (fields[(size_t)i].name == name) return i;
    return -1;
}

int DbRecord::FindField(const StrPtr &name) const {
    int i = LookupField(name);
    if (i < 0) {
        Error e;
        e.Set(MsgDbRecord::BadTypeAttr) << name;
        DbAbort(e);
    }
    return i;
}

void DbRecord::CheckSize(int dataSize, const char *traceName) const {
    if (dataSize == size) return;
    Error e;
    e.Set(MsgDbRecord::SizeMismatch) << traceName << size << dataSize;
    DbAbort(e);
}

// --- Rows ---------------------------------------------------------------------

void *DbRecord::NewRecord() const {
    // calloc may return null for zero bytes, which the next line would take for a failure, so an
    // empty record gets one byte.
    void *row = calloc(1, (size_t)(size ? size : 1));
    if (!row) abort();
    for (const auto &f : fields) f.type->Construct((char *)row + f.offset);
    return row;
}

void DbRecord::FreeRecord(void *row) const {
    for (const auto &f : fields) f.type->Destruct((char *)row + f.offset);
    free(row);
}

void DbRecord::CopyRecord(void *to, const void *from) const {
    if (to == from) return;
    for (const auto &f : fields) f.type->Copy((char *)to + f.offset, (const char *)from + f.offset);
}

void DbRecord::SetLowest(void *row) const {
    for (const auto &f : fields) {
        void *v = (char *)row + f.offset;
        // Compare negates a descending column, so its largest value is the one that sorts first.
        if (f.dir < 0) f.type->SetMax(v);
        else f.type->SetMin(v);
    }
}

void DbRecord::CopyKeys(void *to, const void *from, const DbRecord &src) const {
    // Columns pair by position, not by name, and the type on this side does the copying, so both
    // records need the same types in the same order. Columns past the shorter list keep their
    // values.
    int n = Count() < src.Count() ? Count() : src.Count();
    for (int i = 0; i < n; ++i) {
        const DbField &t = fields[(size_t)i];
        const DbField &s = src.fields[(size_t)i];
        t.type->Copy((char *)to + t.offset, (const char *)from + s.offset);
    }
}

// --- Orders -----------------------------------------------------------------

namespace {

// Splits "a,b=d,c" into items; each item into name, second name, flags.
struct SpecItem {
    StrBuf name, name2, flags;
    bool hasFlags = false;
};

std::vector<SpecItem> ParseSpec(const StrPtr &spec) {
    std::vector<SpecItem> items;
    const char *p = spec.Text(), *end = spec.End();
    while (p < end) {
        const char *q = (const char *)memchr(p, ',', (size_t)(end - p));
        if (!q) q = end;
        SpecItem it;
        const char *eq = (const char *)memchr(p, '=', (size_t)(q - p));
        const char *nend = eq ? eq : q;
        // The slash is looked for only before the equals sign: "a/b=d,c" gives a with second name
        // b and flags d, then c without flags.
        const char *sl = (const char *)memchr(p, '/', (size_t)(nend - p));
        it.name.Set(p, (int)((sl ? sl : nend) - p));
        if (sl) it.name2.Set(sl + 1, (int)(nend - sl - 1));
        if (eq) {
            it.flags.Set(eq + 1, (int)(q - eq - 1));
            it.hasFlags = true;
        }
        it.name.TrimBlanks();
        it.name2.TrimBlanks();
        if (it.name.Length()) items.push_back(std::move(it));
        p = q + 1;
    }
    return items;
}

}   // namespace

void DbRecord::SetOrder(const DbRecord &layout, const StrPtr &spec) { SetOrderUpTo(layout, spec, MaxKeys); }

void DbRecord::SetOrderUpTo(const DbRecord &layout, const StrPtr &spec, int maxKeys) {
    // The layout must be another record, since the fields of this one are gone before the names
    // are looked up.
    Clear();
    std::vector<SpecItem> items = ParseSpec(spec);
    if ((int)items.size() > maxKeys) DbAbort(MsgDbRecord::TooManyKeys);
    for (const auto &it : items) {
        // The copied column keeps the layout's offset, so the order reads the layout's rows in
        // place. It also keeps the layout's direction unless a flag changes it; when both 'a' and
        // 'd' are given the last one wins, and other letters are ignored.
        DbField f = layout.Field(layout.FindField(it.name));
        f.mode = 0;
        for (const char *c = it.flags.Text(); *c; ++c) {
            if (*c == 'd') f.dir = -1;
            else if (*c == 'a') f.dir = 1;
        }
        fields.push_back(f);
    }
    Recompute();
}

void DbRecord::SetOrder(const DbRecord &left, const DbRecord &rightLayout, const StrPtr &spec) {
    Clear();
    std::vector<SpecItem> items = ParseSpec(spec);
    if ((int)items.size() > MaxKeys) DbAbort(MsgDbRecord::TooManyKeys);
    for (const auto &it : items) {
        DbField l = left.Field(left.FindField(it.name));
        DbField r = rightLayout.Field(rightLayout.FindField(it.name2.Length() ? it.name2 : it.name));
        // Types are compared by address, so both columns must share one type object: Compare reads
        // both values through the left column's type.
        if (l.type != r.type) {
            // The message has printf-style placeholders: fill them here.
            StrBuf t;
            t << "Keys " << l.name << " " << r.name << " have incompatible base types!";
            Error e;
            e.Set(E_FATAL, t.Text());
            DbAbort(e);
        }
        int mode = 0;
        l.dir = r.dir = 1;
        for (const char *c = it.flags.Text(); *c; ++c) {
            switch (*c) {
            case 'g': mode = 1; break;
            case 'G': mode = 2; break;
            case 'l': mode = 3; break;
            case 'L': mode = 4; break;
            case '!': mode = 5; break;
            case 'd': l.dir = r.dir = -1; break;
            default: break;
            }
        }
        l.mode = r.mode = mode;
        fields.push_back(l);
        right.push_back(r);
    }
    Recompute();
}

bool DbRecord::SameOrder(const DbRecord &o) const {
    if (Count() != o.Count()) return false;
    for (int i = 0; i < Count(); ++i) {
        const DbField &a = fields[(size_t)i], &b = o.fields[(size_t)i];
        // Names are left out: two orders match when they read the same offsets as the same types,
        // in the same directions and modes.
        if (a.offset != b.offset || a.type != b.type || a.dir != b.dir || a.mode != b.mode) return false;
    }
    return true;
}

int DbRecord::Compare(const void *a, const void *b, const DbRecord *rightOrder, int caseMode) const {
    const std::vector<DbField> &rf = rightOrder ? rightOrder->RightFields() : RightFields();
    // Only as many columns as both sides have are compared, so a shorter key that agrees so far
    // counts as equal.
    int n = Count() < (int)rf.size() ? Count() : (int)rf.size();
    for (int i = 0; i < n; ++i) {
        const DbField &lf = fields[(size_t)i];
        const DbField &r = rf[(size_t)i];
        const void *va = (const char *)a + lf.offset;
        const void *vb = (const char *)b + r.offset;
        int c;
        if (caseMode == 1 && lf.type->IsString()) c = lf.type->CompareNatural(va, vb);
        else if (caseMode == 2 && lf.type->IsString()) c = lf.type->CompareFolded(va, vb);
        else c = lf.type->Compare(va, vb);
        // These modes turn a comparison into a match test where 0 means the pair satisfies it: 1
        // wants left >= right, 2 left > right, 3 left <= right, 4 left < right, 5 unequal. Under
        // mode 1, 5 against 3 gives 0 and the next column decides, while 2 against 3 gives -1.
        switch (lf.mode) {
        case 1: c = c < 0 ? -1 : 0; break;
        case 2: c = c <= 0 ? -1 : 0; break;
        case 3: c = c > 0 ? 1 : 0; break;
        case 4: c = c >= 0 ? 1 : 0; break;
        case 5: c = c == 0 ? 1 : 0; break;
        default: break;
        }
        if (c) return c * r.dir;
    }
    return 0;
}

int DbRecord::LeftCompare(const void *a, const void *b) const {
    for (const auto &f : fields) {
        const StrBuf *s = f.type->GetStrBuf((const char *)a + f.offset);
        StrRef prefix;
        if (s) prefix.Set(*s);
        int c = f.type->PrefixCompare(prefix, (const char *)b + f.offset);
        if (c) return c * f.dir;
    }
    return 0;
}

// --- Packed form ----------------------------------------------------------------

void DbRecord::Pack(const void *row, int first, int end, StrBuf &out) const {
    if (end > Count()) end = Count();
    const void *src = row;
    void *copy = nullptr;
    // prePack is handed a writable copy, so the caller's row stays as it was. It is skipped when
    // packing starts at column 0, in step with postUnpack in Unpack.
    if (prePack && first != 0) {
        copy = NewRecord();
        CopyRecord(copy, row);
        prePack(copy);
        src = copy;
    }
    for (int i = first; i < end; ++i) {
        const DbField &f = fields[(size_t)i];
        f.type->Pack((const char *)src + f.offset, out);
    }
    if (copy) FreeRecord(copy);
}

void DbRecord::FieldText(const void *row, int i, StrBuf &out) const {
    const DbField &f = fields[(size_t)i];
    StrBufDict d;
    f.type->PutVar((const char *)row + f.offset, d, f.name);
    StrPtr *v = d.GetVar(f.name);
    out.Set(v ? *v : StrRef());
}

namespace {
// PackedFieldSize, telling whether the value could be read in place.
int FieldSize(const DbField &f, const char *p, int left, bool &inPlace) {
    const DbvType *t = f.type;
    int n;
    inPlace = InPlace(f.reach, p, left);
    if (!inPlace) {
        // Near the end: let the kind look at a zero-padded copy so that a
        // fixed-size read never passes the end.
        char pad[64] = {};
        if (left > 0) memcpy(pad, p, (size_t)left);
        n = t->PackedSize(pad);
    } else {
        n = t->PackedSize(p);
    }
    // With 3 bytes left, a four-byte kind measures 4 on the padded copy, and as 4 is more than 3
    // the result is -1.
    return n >= 0 && n <= left ? n : -1;
}
}   // namespace

int DbRecord::PackedFieldSize(int i, const char *p, int left) const {
    bool inPlace;
    return FieldSize(fields[(size_t)i], p, left, inPlace);
}

int DbRecord::UnpackField(int i, const char *p, int left, void *v) const {
    const DbField &f = fields[(size_t)i];
    if (f.reach == 0 || (f.reach > 0 && InPlace(f.reach, p, left))) {
        // The read stops within the value's reach: a text at its NUL (the
        // packed bytes are followed by one), so it comes first and its size
        // is checked after, one pass instead of one for the size and
        // another to copy.
        int n = f.type->Unpack(p, v);
        // A text that runs past the bytes left has already been written to v when -1 is returned,
        // so v counts only on success.
        return n >= 0 && n <= left ? n : -1;
    }
    int n = PackedFieldSize(i, p, left);
    if (n >= 0) f.type->Unpack(p, v);
    return n;
}

int DbRecord::Unpack(void *row, const StrPtr &packed, int first, int end, Error *e) const {
    if (end > Count()) end = Count();
    const char *p = packed.Text();
    int left = packed.Length();
    for (int i = first; i < end; ++i) {
        int n = UnpackField(i, p, left, (char *)row + fields[(size_t)i].offset);
        if (n < 0) {
            // The columns before this one are already filled and postUnpack has not run, so the
            // row is only partly set.
            e->Set(MsgDbRecord::BadPacked) << trace << fields[(size_t)i].name;
            return -1;
        }
        p += n;
        left -= n;
    }
    if (postUnpack && first != 0) postUnpack(row);
    // Bytes past the last column are not an error; the caller learns the count used: 10 bytes with
    // columns of 4 and 3 return 7.
    return packed.Length() - left;
}

// --- Journal text ---------------------------------------------------------------

void DbRecord::WriteFields(DbJournal &j, const void *row, Error *) const {
    for (const auto &f : fields) j.WriteField(f, (const char *)row + f.offset);
}

int DbRecord::ReadFields(DbJournal &j, void *row, Error *e) const {
    for (const auto &f : fields)
        if (!f.type->JournalGet(j, (char *)row + f.offset, e)) return 0;
    return 1;
}

void DbRecord::DumpText(const void *row, StrBuf &out) const {
    DbJournalStrBufNoMX j;
    Error e;
    WriteFields(j, row, &e);
    j.EndRecord(&e);
    j.GetText(out, &e);
}

void DbRecord::Dump(const void *row) const {
    StrBuf t;
    DumpText(row, t);
    DebugPrintf("%s", t.Text());
}

// --- DbRecordDb -----------------------------------------------------------------

DbRecordDb::DbRecordDb(const DbRecord &l, int rowSize, const char *keyColumns) { Init(l, rowSize, keyColumns); }

void DbRecordDb::Init(const DbRecord &l, int rowSize, const char *keyColumns) {
    // Only the address is kept, so the layout must outlive this record.
    layout = &l;
    if (rowSize > 0) l.CheckSize(rowSize, l.Trace());
    // A stored table's key may have any number of the layout's columns.
    SetOrderUpTo(l, StrRef(keyColumns), MaxFields);
    trace.Set(l.Trace());
}

void DbRecordDb::PackKey(const void *row, StrBuf &out) const {
    // A column's direction is not part of the packed bytes; ComparePacked applies it to the result
    // instead.
    for (const auto &f : fields) f.type->Pack((const char *)row + f.offset, out);
}

int DbRecordDb::ComparePacked(const StrPtr &a, const StrPtr &b) const {
    const char *pa = a.Text(), *pb = b.Text();
    int la = a.Length(), lb = b.Length();
    for (int i = 0; i < Count(); ++i) {
        // A key that runs out first leaves the loop and sorts lower whatever the column
        // directions, so a one-column prefix comes before the longer keys that start with it.
        if (!la || !lb) break;
        bool ina, inb;
        int na = FieldSize(fields[(size_t)i], pa, la, ina), nb = FieldSize(fields[(size_t)i], pb, lb, inb);
        if (na < 0 || nb < 0) {
            // Damaged: fall back to the bytes left so the order stays total.
            int n = la < lb ? la : lb;
            int c = memcmp(pa, pb, (size_t)n);
            return c ? c : la - lb;
        }
        int c;
        if (!ina || !inb) {
            char xa[64] = {}, xb[64] = {};
            const char *qa = pa, *qb = pb;
            // Only a side with fewer than 32 bytes left needs the zero-padded copy; a longer one
            // is read where it lies, so the copy fits its buffer.
            if (la < 32) {
                memcpy(xa, pa, (size_t)la);
                qa = xa;
            }
            if (lb < 32) {
                memcpy(xb, pb, (size_t)lb);
                qb = xb;
            }
            c = fields[(size_t)i].type->ComparePacked(qa, qb);
        } else {
            c = fields[(size_t)i].type->ComparePacked(pa, pb);
        }
        if (c) return c * fields[(size_t)i].dir;
        pa += na;
        la -= na;
        pb += nb;
        lb -= nb;
    }
    return la == lb ? 0 : (la < lb ? -1 : 1);
}
