// Record layouts (DbRecord), key orders over them, and the key layout of a
// stored table (DbRecordDb).
//
// A layout is an ordered list of fields; a row is a block of raw memory of
// the layout's size in which each field's value lives at its offset. A
// field starts at the running offset rounded up by its kind's alignment
// mask; the row size is the end of the last field rounded up by the largest
// mask (host widths, so that row structures and layouts agree).
//
// Key orders are DbRecord objects too: their fields are copies of fields of
// a layout (same offsets). A two-sided order also holds a second list of
// fields of another layout and a match mode per field:
//   0 equal, 1 "g", 2 "G", 3 "l", 4 "L", 5 "!".
//
// Packed form (b-tree keys and data): each field's Pack form in field
// order, no separators. Readers of packed text need the bytes to be
// followed by a NUL (StrBuf texts are); every field is size-checked
// against what is left, so corrupt input gives an error, not a crash.
#pragma once

#include <cstdint>
#include <vector>

#include "db/dbvtype.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbJournal;

struct MsgDbRecord {
    // clang-format off
    static constexpr ErrorId TooManyFields = {ErrorOf(MsgGroup::Db, 81, E_FATAL, EV_FAULT, 0), "Too many fields!"};
    static constexpr ErrorId TooManyKeys = {ErrorOf(MsgGroup::Db, 82, E_FATAL, EV_FAULT, 0), "Too many keys!"};
    static constexpr ErrorId BadTypeAttr = {ErrorOf(MsgGroup::Db, 83, E_FATAL, EV_FAULT, 1), "Bad type attr %attr%!"};
    static constexpr ErrorId IncompatibleKeys = {ErrorOf(MsgGroup::Db, 84, E_FATAL, EV_FAULT, 1), "Keys %s %s have incompatible base types!"};
    static constexpr ErrorId SizeMismatch = {ErrorOf(MsgGroup::Db, 85, E_FATAL, EV_FAULT, 3), "DbRecord %trace% size %size% vs %dataSize%!"};
    static constexpr ErrorId BadPacked = {ErrorOf(MsgGroup::Db, 86, E_FAILED, EV_FAULT, 2), "Stored record of %layout% is damaged at field %field%."};
    // clang-format on
};

// Writes the error in full form to the process error log and ends the
// process with status -1: the end of a programming error.
[[noreturn]] void DbAbort(const Error &e);
[[noreturn]] void DbAbort(const ErrorId &id);

struct DbField {
    StrBuf name;
    const DbvType *type = nullptr;
    int dir = 1;          // +1 ascending, -1 descending
    int offset = 0;       // in the row
    int newOffset = -1;   // same-named field in the newest layout, or -1
    int mode = 0;         // match mode in a two-sided order
    // Bytes the kind reads of a packed value: its fixed width, 0 when it
    // reads up to a NUL (text), -1 when not known.
    int reach = -1;
};

class DbRecord {
public:
    static constexpr int MaxFields = 80;
    static constexpr int MaxKeys = 5;

    using RowHook = void (*)(void *row);

    DbRecord() = default;
    DbRecord(const DbRecord &) = default;
    DbRecord &operator=(const DbRecord &) = default;
    virtual ~DbRecord() = default;

    int Count() const { return (int)fields.size(); }
    const DbField &Field(int i) const { return fields[(size_t)i]; }
    DbField &Field(int i) { return fields[(size_t)i]; }
    int Size() const { return size; }
    int AlignMask() const { return alignMask; }
    const char *Trace() const { return trace.Text(); }
    void SetTrace(const char *t) { trace.Set(t); }

    // --- Building a layout ---------------------------------------------
    // Makes room for n more fields (fatal "Too many fields!" past 80).
    void Grow(int n);
    // Appends a field at its aligned place; returns its index.
    int PlaceField(const DbvType *t, const StrPtr &name, int dir = 1);
    int PlaceField(const DbvType *t, const char *name = "", int dir = 1) { return PlaceField(t, StrRef(name), dir); }
    // Appends the other layout's fields with their offsets unchanged.
    void Append(const DbRecord &other);
    // Appends the other layout's fields after this layout's end, rounded
    // up to the other's alignment, shifting their offsets by that amount;
    // fields placed afterwards start past the other's whole size, as after
    // a member structure.
    void AddRecord(const DbRecord &other);
    void Clear();

    // Index of the field of that name; fatal "Bad type attr %attr%!".
    int FindField(const StrPtr &name) const;
    int FindField(const char *name) const { return FindField(StrRef(name)); }
    // Index or -1.
    int LookupField(const StrPtr &name) const;

    // Fatal "DbRecord %trace% size %size% vs %dataSize%!" (exit -1) when
    // the layout's row size differs from the row structure's size.
    void CheckSize(int dataSize, const char *traceName) const;

    // --- Rows ------------------------------------------------------------
    void *NewRecord() const;            // zeroed, every field constructed
    void FreeRecord(void *row) const;   // row must exist
    void CopyRecord(void *to, const void *from) const;
    void SetLowest(void *row) const;
    void *Value(void *row, int i) const { return (char *)row + fields[(size_t)i].offset; }
    const void *Value(const void *row, int i) const { return (const char *)row + fields[(size_t)i].offset; }
    // The field's plain text form (its kind's dictionary value).
    void FieldText(const void *row, int i, StrBuf &out) const;

    // --- Key orders ----------------------------------------------------
    // One-sided: comma-separated column names of the layout, each with an
    // optional "=a" or "=d"; without one a column keeps its own direction.
    void SetOrder(const DbRecord &layout, const StrPtr &spec);
    void SetOrder(const DbRecord &layout, const char *spec) { SetOrder(layout, StrRef(spec)); }
    // Two-sided: "col[/col2][=flags]" items; flags g G l L ! pick the match
    // mode (the last wins), d makes both sides descending.
    void SetOrder(const DbRecord &left, const DbRecord &right, const StrPtr &spec);
    void SetOrder(const DbRecord &left, const DbRecord &rightLayout, const char *spec) {
        SetOrder(left, rightLayout, StrRef(spec));
    }
    bool IsTwoSided() const { return !right.empty(); }
    const std::vector<DbField> &RightFields() const { return right.empty() ? fields : right; }
    // Same fields at the same places, kinds, directions and modes.
    bool SameOrder(const DbRecord &o) const;

    // For every field i of this order: target's field i (placed by this
    // order) gets the source's field i (placed by the source order).
    void CopyKeys(void *to, const void *from, const DbRecord &srcOrder) const;

    // a's fields placed by this order against b's placed by rightOrder
    // (null: this order's own right side); modes from this order's fields
    // when it is two-sided. Case mode 1: natural order, 2: folded, for
    // text kinds. Returns the first nonzero result times the right
    // field's direction, or 0.
    int Compare(const void *a, const void *b, const DbRecord *rightOrder, int caseMode = 0) const;
    int Compare(const void *a, const void *b, int caseMode = 0) const { return Compare(a, b, nullptr, caseMode); }
    // a's values as prefixes of b's (text kinds; other kinds equal).
    int LeftCompare(const void *a, const void *b) const;

    // --- Packed form -----------------------------------------------------
    void SetPrePack(RowHook h) { prePack = h; }
    void SetPostUnpack(RowHook h) { postUnpack = h; }
    RowHook PrePack() const { return prePack; }
    RowHook PostUnpack() const { return postUnpack; }
    // Appends fields [first, end) packed; the pre-pack hook works on a copy
    // when the range is the data part (first != 0).
    void Pack(const void *row, int first, int end, StrBuf &out) const;
    void Pack(const void *row, StrBuf &out) const { Pack(row, 0, Count(), out); }
    // Reads fields [first, end) from packed text (NUL after it); returns
    // the bytes read, or -1 with e set when the text is damaged. The
    // post-unpack hook runs when the range is the data part.
    virtual int Unpack(void *row, const StrPtr &packed, int first, int end, Error *e) const;
    int Unpack(void *row, const StrPtr &packed, Error *e) const { return Unpack(row, packed, 0, Count(), e); }
    // Size of field i in packed text at p with `left` bytes left, or -1.
    int PackedFieldSize(int i, const char *p, int left) const;
    // Reads field i from packed text at p with `left` bytes left into the
    // value v; its size, or -1 when it does not fit (v may then hold a
    // partial value).
    int UnpackField(int i, const char *p, int left, void *v) const;

    // --- Journal text ----------------------------------------------------
    // Record version written into journal records (0 for plain layouts).
    virtual int Version() const { return 0; }
    // Fields as journal words (older schemas convert down first).
    virtual void WriteFields(DbJournal &j, const void *row, Error *e) const;
    // Fields from journal words (older schemas convert up after).
    virtual int ReadFields(DbJournal &j, void *row, Error *e) const;

    // The row's fields as journal text; Dump writes it to the debug output.
    void DumpText(const void *row, StrBuf &out) const;
    void Dump(const void *row) const;

protected:
    // The one-sided SetOrder with its own limit on the number of columns.
    void SetOrderUpTo(const DbRecord &layout, const StrPtr &spec, int maxKeys);
    void AddField(const DbField &f);
    void Recompute();

    std::vector<DbField> fields;
    std::vector<DbField> right;   // two-sided orders only
    int size = 0;
    int alignMask = 0;
    // The end of the last record added whole, its tail padding included: a
    // member structure occupies its whole size, so later fields start past
    // it (as the compiler places them).
    int recordEnd = 0;
    StrBuf trace;
    RowHook prePack = nullptr;
    RowHook postUnpack = nullptr;
};

// Key layout of a stored table: an order over the table's layout from a
// column list of any length (not bound by the five-column limit of
// SetOrder), comparing packed keys field by field with ComparePacked.
class DbRecordDb : public DbRecord {
public:
    DbRecordDb() = default;
    // Fatal size check against rowSize when rowSize > 0.
    DbRecordDb(const DbRecord &layout, int rowSize, const char *keyColumns);
    void Init(const DbRecord &layout, int rowSize, const char *keyColumns);

    // Packs the key fields of a layout row in key order.
    void PackKey(const void *row, StrBuf &out) const;
    // Orders two packed keys (each followed by a NUL); damaged keys order
    // by their bytes instead of crashing.
    int ComparePacked(const StrPtr &a, const StrPtr &b) const;

    const DbRecord *Layout() const { return layout; }

private:
    const DbRecord *layout = nullptr;
};
