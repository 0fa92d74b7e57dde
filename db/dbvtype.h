// DbvType: the abstract column value type. Every per-field operation of the
// record engine (layouts, packing, ordering, journal words) goes through a
// kind; the engine knows nothing of the kinds themselves. The real kinds
// ("int", "int8", "int64", "intr", "octet", "octet20", "octets", "text",
// "key", "RCS") and the column domains derive from this class elsewhere.
//
// A "value" is a pointer to the field's storage inside a row. Kinds hold no
// state beyond their width; one shared instance per kind, compared by
// identity. Instances are never destroyed (no virtual destructor).
//
// Packed forms (b-tree keys and data) are read by Unpack, PackedSize and
// ComparePacked from a plain pointer: callers guarantee that the packed
// bytes are followed by a NUL byte (every StrBuf is), and DbRecord checks
// every field's size against what is left before it trusts it.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class StrDict;
class Error;
class DbJournal;

class DbvType {
public:
    explicit DbvType(int w) : width((int16_t)w) {}

    // In-memory width of a value in bytes.
    int Width() const { return width; }

    // Operations in slot order.
    virtual const char *Name() const = 0;                         // 1
    virtual void SetMin(void *v) const = 0;                       // 2
    virtual void SetMax(void *v) const = 0;                       // 3
    virtual void Construct(void *) const {}                       // 4
    virtual void Destruct(void *) const {}                        // 5
    virtual void Marshal(StrBuf &buf, const void *v) const = 0;   // 6
    // The cursor advances over what is read.
    virtual void Unmarshal(StrRef &cursor, void *v) const = 0;    // 7
    virtual void Copy(void *to, const void *from) const = 0;      // 8
    virtual void SetInt(void *, int64_t) const {}                 // 9
    virtual int GetInt(const void *) const { return 0; }          // 10
    virtual StrBuf *GetStrBuf(void *) const { return nullptr; }   // 11
    virtual int AlignMask() const = 0;                            // 12
    // Returns the bytes read.
    virtual int Unpack(const char *packed, void *v) const = 0;                         // 13
    virtual void Pack(const void *v, StrBuf &buf) const = 0;                           // 14
    virtual int Compare(const void *a, const void *b) const = 0;                       // 15
    virtual int CompareNatural(const void *, const void *) const { return 0; }         // 16
    virtual int CompareFolded(const void *, const void *) const { return 0; }          // 17
    virtual int PrefixCompare(const StrPtr &, const void *) const { return 0; }        // 18
    virtual int PrefixCompareExact(const StrPtr &, const void *) const { return 0; }   // 19
    virtual int PackedSize(const char *) const { return width; }                       // 20
    virtual int ComparePacked(const char *a, const char *b) const = 0;                 // 21
    virtual void SetFromStr(const StrPtr &text, void *v) const = 0;                    // 22
    virtual void PutVar(const void *v, StrDict &d, const StrPtr &name) const = 0;      // 23
    virtual void JournalPut(const void *v, DbJournal &w) const = 0;                    // 24
    // 1 when the words were read; 0 when the reader failed (it set e).
    virtual int JournalGet(DbJournal &r, void *v, Error *e) const = 0;                                 // 25
    virtual const char *DmType() const { return Name(); }                                              // 26
    virtual const char *FmtKind() const = 0;                                                           // 27
    virtual void FmtVar(const void *v, StrDict &d, const StrPtr &name) const { PutVar(v, d, name); }   // 28
    virtual int IsString() const { return 0; }                                                         // 29

    // The value's text when the kind holds one, else null.
    const StrBuf *GetStrBuf(const void *v) const { return GetStrBuf(const_cast<void *>(v)); }

protected:
    ~DbvType() = default;

private:
    int16_t width;
};
