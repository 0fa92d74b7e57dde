/*
 * Translates table rows between one version's columns and the newest layout through two drivers,
 * ReadRow and WriteRow, which take the per-column work as a callback. Journal reading, journal
 * writing and whole-row unpacking of older versions supply different callbacks and so share the
 * same conversion steps. The constructor settles where each column goes, leaving the drivers to
 * choose between a newest-layout row and a scratch row by newOffset.
 */
#include "db/dbschema.h"

#include "db/journal.h"

DbSchema::DbSchema(int count, const DbColumnDecl *cols, int v, int l, const DbSchema *nw, const DbSchema *old,
                   Converter up, Converter down, RowHook pre, RowHook post)
    : version(v), level(l), newest(nw), older(old), upgrade(up), downgrade(down) {
    prePack = pre;
    postUnpack = post;
    Grow(count);
    for (int i = 0; i < count; ++i) PlaceField(cols[i].type, cols[i].name, cols[i].dir);
    // The newest schema must already be built, since its fields are searched here. If this version
    // has 4-byte columns a, b and the newest has a, x, b, then b gets offset 4 and newOffset 8.
    if (newest && newest != this) {
        for (auto &f : fields) {
            int j = newest->LookupField(f.name);
            // A column held in another kind cannot be read in place; it
            // goes to the scratch row for the converter.
            if (j >= 0 && newest->Field(j).type == f.type) f.newOffset = newest->Field(j).offset;
            else {
                f.newOffset = -1;
                ++missing;
            }
        }
    } else {
        for (auto &f : fields) f.newOffset = f.offset;
    }
}

const DbSchema *DbSchema::FindVersion(const DbSchema *chain, int v) {
    for (const DbSchema *s = chain; s; s = s->older)
        if (s->version == v) return s;
    return nullptr;
}

// With levels 30, 20 and 10 down the chain, level 25 picks 20, while level 5 fits none and falls
// back to the head.
const DbSchema *DbSchema::ForLevel(const DbSchema *chain, int l) {
    for (const DbSchema *s = chain; s; s = s->older)
        if (s->level <= l) return s;
    return chain;
}

int DbSchema::ReadRow(void *row, const GetField &get, Error *e) const {
    if (IsNewest()) {
        for (const auto &f : fields)
            if (!get(f, (char *)row + f.offset, e)) return 0;
        return 1;
    }
    // A newOffset of -1 was counted in missing, so scratch exists whenever a column needs it. An
    // upgrade converter of a version with nothing missing receives null.
    void *scratch = missing ? NewRecord() : nullptr;
    int ok = 1;
    for (const auto &f : fields) {
        void *v = f.newOffset >= 0 ? (char *)row + f.newOffset : (char *)scratch + f.offset;
        if (!get(f, v, e)) {
            ok = 0;
            break;
        }
    }
    // After a failed column the row may be partly filled, and neither the converter nor the hook
    // sees it.
    if (ok) {
        if (upgrade) upgrade(row, scratch);
        if (postUnpack) postUnpack(row);
    }
    if (scratch) FreeRecord(scratch);
    return ok;
}

void DbSchema::WriteRow(const void *row, const PutField &put) const {
    if (IsNewest()) {
        for (const auto &f : fields) put(f, (const char *)row + f.offset);
        return;
    }
    const DbSchema *nw = Newest();
    // The converter may change the row it is given, so it gets a copy and the caller's row stays
    // as it was. Scratch columns it does not set keep their initial values from NewRecord.
    void *copy = nw->NewRecord();
    nw->CopyRecord(copy, row);
    void *scratch = NewRecord();
    if (downgrade) downgrade(copy, scratch);
    for (const auto &f : fields) {
        const void *v = f.newOffset >= 0 ? (const char *)copy + f.newOffset : (const char *)scratch + f.offset;
        put(f, v);
    }
    FreeRecord(scratch);
    nw->FreeRecord(copy);
}

int DbSchema::ReadFields(DbJournal &j, void *row, Error *e) const {
    return ReadRow(
        row, [&j](const DbField &f, void *v, Error *err) { return f.type->JournalGet(j, v, err); }, e);
}

void DbSchema::WriteFields(DbJournal &j, const void *row, Error *) const {
    WriteRow(row, [&j](const DbField &f, const void *v) { j.WriteField(f, v); });
}

int DbSchema::Unpack(void *row, const StrPtr &packed, int first, int end, Error *e) const {
    if (IsNewest()) return DbRecord::Unpack(row, packed, first, end, e);
    if (end > Count()) end = Count();
    const char *p = packed.Text();
    int left = packed.Length();
    int i = 0;
    auto get = [&](const DbField &f, void *v, Error *err) -> int {
        // Counts calls to find the field index, which relies on ReadRow asking for columns in
        // field order.
        int idx = i++;
        if (idx < first || idx >= end) return 1;
        int n = UnpackField(idx, p, left, v);
        if (n < 0) {
            err->Set(MsgDbRecord::BadPacked) << trace << f.name;
            return 0;
        }
        p += n;
        left -= n;
        return 1;
    };
    // Only a whole row (key and data in one text) can be converted; a
    // partial range places the columns the newest layout has.
    if (first != 0 || end != Count()) {
        for (int k = first; k < end; ++k) {
            const DbField &f = fields[(size_t)k];
            // A column without a place in the newest layout is still measured, because p must move
            // past it to reach the next one.
            int n = f.newOffset >= 0 ? UnpackField(k, p, left, (char *)row + f.newOffset) : PackedFieldSize(k, p, left);
            if (n < 0) {
                e->Set(MsgDbRecord::BadPacked) << trace << f.name;
                return -1;
            }
            p += n;
            left -= n;
        }
        return packed.Length() - left;
    }
    if (!ReadRow(row, get, e)) return -1;
    return packed.Length() - left;
}

// Returns 1 when all columns were read and 0 on failure, unlike Unpack, which returns a byte count
// or -1.
int DbSchema::ImportFields(void *row, const StrPtr &words, Error *e) const {
    DbJournalStrPtr j(words);
    return ReadFields(j, row, e);
}

void DbSchema::ExportFields(const void *row, StrBuf &words) const {
    DbJournalStrBufNoMX j;
    Error e;
    WriteFields(j, row, &e);
    j.Flush(&e);
    words.Append(j.Text());
}
