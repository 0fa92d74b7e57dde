// The ten value kinds of table columns: how a value lives in a row, how it
// is packed into a stored record, ordered, journalled, marshalled between
// servers and put into a dictionary.
//
// One shared instance per kind (Get), built on first use and never freed.
// In-memory widths and alignments are the host's (sizeof/alignof of the
// C++ type that a row structure uses for the column).
//
// Packed (stored) forms, each field right after the previous one:
//   int, intr   4 bytes, little-endian, signed
//   int8        1 byte, unsigned
//   int64       8 bytes, little-endian, signed
//   octet       the 16 bytes;  octet20  the 20 bytes
//   octets      4-byte little-endian length, then the bytes
//   text, key, RCS   the text bytes, then one NUL
// Marshalled (binary transfer) forms are the same except that int8 travels
// as 4 little-endian bytes and the text kinds as octets (length, bytes).
#pragma once

#include <cstdint>

#include "db/dbvtype.h"
#include "support/strbuf.h"

class DbvTypeInt : public DbvType {
public:
    DbvTypeInt() : DbvType(sizeof(int32_t)) {}
    static const DbvTypeInt *Get();

    const char *Name() const override { return "int"; }
    void SetMin(void *v) const override;
    void SetMax(void *v) const override;
    void Marshal(StrBuf &buf, const void *v) const override;
    void Unmarshal(StrRef &cursor, void *v) const override;
    void Copy(void *to, const void *from) const override;
    void SetInt(void *v, int64_t i) const override;
    int GetInt(const void *v) const override;
    int AlignMask() const override { return alignof(int32_t) - 1; }
    int Unpack(const char *packed, void *v) const override;
    void Pack(const void *v, StrBuf &buf) const override;
    // The sign of a - b (never the difference: that overflows for values
    // far apart, such as the highest value against a negative one).
    int Compare(const void *a, const void *b) const override;
    int PackedSize(const char *) const override { return 4; }
    int ComparePacked(const char *a, const char *b) const override;
    void SetFromStr(const StrPtr &text, void *v) const override;
    void PutVar(const void *v, StrDict &d, const StrPtr &name) const override;
    void JournalPut(const void *v, DbJournal &w) const override;
    int JournalGet(DbJournal &r, void *v, Error *e) const override;
    const char *FmtKind() const override { return "integer"; }
};

// Behaves as "int" in every operation; only the name differs.
class DbvTypeIntR : public DbvTypeInt {
public:
    static const DbvTypeIntR *Get();
    const char *Name() const override { return "intr"; }
};

class DbvTypeInt8 : public DbvType {
public:
    DbvTypeInt8() : DbvType(sizeof(uint8_t)) {}
    static const DbvTypeInt8 *Get();

    const char *Name() const override { return "int8"; }
    void SetMin(void *v) const override;
    void SetMax(void *v) const override;
    void Marshal(StrBuf &buf, const void *v) const override;
    void Unmarshal(StrRef &cursor, void *v) const override;
    void Copy(void *to, const void *from) const override;
    void SetInt(void *v, int64_t i) const override;
    int GetInt(const void *v) const override;
    int AlignMask() const override { return alignof(uint8_t) - 1; }
    int Unpack(const char *packed, void *v) const override;
    void Pack(const void *v, StrBuf &buf) const override;
    // a - b of the unsigned bytes (cannot overflow).
    int Compare(const void *a, const void *b) const override;
    int PackedSize(const char *) const override { return 1; }
    int ComparePacked(const char *a, const char *b) const override;
    void SetFromStr(const StrPtr &text, void *v) const override;
    void PutVar(const void *v, StrDict &d, const StrPtr &name) const override;
    void JournalPut(const void *v, DbJournal &w) const override;
    int JournalGet(DbJournal &r, void *v, Error *e) const override;
    const char *FmtKind() const override { return "integer"; }
};

class DbvTypeInt64 : public DbvType {
public:
    DbvTypeInt64() : DbvType(sizeof(int64_t)) {}
    static const DbvTypeInt64 *Get();

    const char *Name() const override { return "int64"; }
    void SetMin(void *v) const override;
    void SetMax(void *v) const override;
    void Marshal(StrBuf &buf, const void *v) const override;
    void Unmarshal(StrRef &cursor, void *v) const override;
    void Copy(void *to, const void *from) const override;
    void SetInt(void *v, int64_t i) const override;
    int GetInt(const void *v) const override;
    int AlignMask() const override { return alignof(int64_t) - 1; }
    int Unpack(const char *packed, void *v) const override;
    void Pack(const void *v, StrBuf &buf) const override;
    int Compare(const void *a, const void *b) const override;
    int PackedSize(const char *) const override { return 8; }
    int ComparePacked(const char *a, const char *b) const override;
    void SetFromStr(const StrPtr &text, void *v) const override;
    void PutVar(const void *v, StrDict &d, const StrPtr &name) const override;
    void JournalPut(const void *v, DbJournal &w) const override;
    int JournalGet(DbJournal &r, void *v, Error *e) const override;
    const char *FmtKind() const override { return "integer"; }
};

// Fixed raw bytes: 16 for "octet", 20 for "octet20".
class DbvTypeOctet : public DbvType {
public:
    DbvTypeOctet() : DbvType(16) {}
    static const DbvTypeOctet *Get();

    const char *Name() const override { return "octet"; }
    void SetMin(void *v) const override;
    void SetMax(void *v) const override;
    void Marshal(StrBuf &buf, const void *v) const override;
    void Unmarshal(StrRef &cursor, void *v) const override;
    void Copy(void *to, const void *from) const override;
    int AlignMask() const override { return 0; }
    int Unpack(const char *packed, void *v) const override;
    void Pack(const void *v, StrBuf &buf) const override;
    int Compare(const void *a, const void *b) const override;
    int ComparePacked(const char *a, const char *b) const override;
    // The text's bytes into the fixed width, the rest zero.
    void SetFromStr(const StrPtr &text, void *v) const override;
    void PutVar(const void *v, StrDict &d, const StrPtr &name) const override;
    void JournalPut(const void *v, DbJournal &w) const override;
    int JournalGet(DbJournal &r, void *v, Error *e) const override;
    const char *FmtKind() const override { return "hex"; }

protected:
    explicit DbvTypeOctet(int w) : DbvType(w) {}
};

class DbvTypeOctet20 : public DbvTypeOctet {
public:
    DbvTypeOctet20() : DbvTypeOctet(20) {}
    static const DbvTypeOctet20 *Get();
    const char *Name() const override { return "octet20"; }
};

// Any bytes in a StrBuf.
class DbvTypeOctets : public DbvType {
public:
    DbvTypeOctets() : DbvType(sizeof(StrBuf)) {}
    static const DbvTypeOctets *Get();

    const char *Name() const override { return "octets"; }
    void SetMin(void *v) const override;
    void SetMax(void *v) const override;
    void Construct(void *v) const override;
    void Destruct(void *v) const override;
    void Marshal(StrBuf &buf, const void *v) const override;
    void Unmarshal(StrRef &cursor, void *v) const override;
    void Copy(void *to, const void *from) const override;
    int AlignMask() const override { return alignof(StrBuf) - 1; }
    int Unpack(const char *packed, void *v) const override;
    void Pack(const void *v, StrBuf &buf) const override;
    // Byte-wise, the shorter first on a common prefix.
    int Compare(const void *a, const void *b) const override;
    // -1 when the stored length cannot be right.
    int PackedSize(const char *packed) const override;
    int ComparePacked(const char *a, const char *b) const override;
    void SetFromStr(const StrPtr &text, void *v) const override;
    void PutVar(const void *v, StrDict &d, const StrPtr &name) const override;
    // Two words: the length as a number, then (when not empty) the bytes.
    void JournalPut(const void *v, DbJournal &w) const override;
    int JournalGet(DbJournal &r, void *v, Error *e) const override;
    const char *FmtKind() const override { return "hex"; }
};

// Text up to its first NUL, byte-exact order.
class DbvTypeText : public DbvTypeOctets {
public:
    static const DbvTypeText *Get();

    const char *Name() const override { return "text"; }
    StrBuf *GetStrBuf(void *v) const override { return (StrBuf *)v; }
    using DbvType::GetStrBuf;
    int Unpack(const char *packed, void *v) const override;
    void Pack(const void *v, StrBuf &buf) const override;
    int Compare(const void *a, const void *b) const override;
    int CompareNatural(const void *a, const void *b) const override;
    int CompareFolded(const void *a, const void *b) const override;
    int PrefixCompare(const StrPtr &prefix, const void *v) const override;
    int PrefixCompareExact(const StrPtr &prefix, const void *v) const override;
    int PackedSize(const char *packed) const override;
    int ComparePacked(const char *a, const char *b) const override;
    void JournalPut(const void *v, DbJournal &w) const override;
    int JournalGet(DbJournal &r, void *v, Error *e) const override;
    const char *FmtKind() const override { return "string"; }
    int IsString() const override { return 1; }
};

// Text ordered under the server's case mode.
class DbvTypeKey : public DbvTypeText {
public:
    static const DbvTypeKey *Get();

    const char *Name() const override { return "key"; }
    int Compare(const void *a, const void *b) const override;
    int PrefixCompare(const StrPtr &prefix, const void *v) const override;
    int ComparePacked(const char *a, const char *b) const override;
};

// Archive revisions: in memory in revision order ("1.10" after "1.9"),
// packed (stored keys) in case-mode text order.
class DbvTypeRCS : public DbvTypeKey {
public:
    static const DbvTypeRCS *Get();

    const char *Name() const override { return "RCS"; }
    int Compare(const void *a, const void *b) const override;
};

// Natural order of two texts (digit runs compared as numbers, ASCII case
// and white space ignored); negative, zero or positive.
int DbvCompareNatural(const char *a, const char *b);
