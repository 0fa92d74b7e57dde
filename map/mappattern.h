// MapPattern: one side of a view-map line, compiled for fast matching.
//
// A pattern text such as "//depot/main/.../*.c" compiles into elements:
//   kind 0 end, 1 literal, 2 slash, 3 positional "%%n" (slot n),
//   4 star "*" (slot 10 + k for the k-th star),
//   5 dots "..." (slot 20 + k for the k-th "...").
// The two sides of a map line correspond slot by slot. A match records each
// wildcard's value as offsets into the matched path (MapParams), never as
// copies.
//
// Case mode of a pattern: -1 follows the server's case mode, 0 exact,
// 1 ignores ASCII case. Characters order as unsigned bytes in every mode, so
// that pattern order agrees with the order of table keys (a map scan
// positions table cursors at pattern prefixes).
#pragma once

#include <cstdint>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class ViewMapEntry;

enum MapCharKind : uint8_t {
    cEOS = 0,
    cCHAR = 1,
    cSLASH = 2,
    cPERC = 3,
    cSTAR = 4,
    cDOTS = 5,
};

struct MapPatternChar {
    unsigned char c = 0;
    uint8_t kind = cEOS;
    uint8_t slot = 0;
    int8_t caseMode = -1;

    bool IsWild() const { return kind >= cPERC; }
    bool IsFixed() const { return kind == cCHAR || kind == cSLASH; }
    // Ordering of this element's character against a path character:
    // negative when the element sorts first.
    int Order(unsigned char pc) const;
    // Equality used by the matcher.
    bool Equal(unsigned char pc) const;
};

struct MapParam {
    int start = 0;
    int end = 0;
};

struct MapParams {
    static constexpr int Slots = 30;
    MapParam v[Slots];
};

class MapPattern {
public:
    MapPattern() = default;
    MapPattern(const MapPattern &o) {
        Set(o.text);
        SetCaseMode(o.caseMode);
    }
    MapPattern &operator=(const MapPattern &o) {
        if (this != &o) {
            Set(o.text);
            SetCaseMode(o.caseMode);
        }
        return *this;
    }

    void Set(const StrPtr &text);
    void Set(const char *t) { Set(StrRef(t)); }
    void SetCaseMode(int mode);
    int CaseMode() const { return caseMode; }

    const StrBuf &Text() const { return text; }
    int FixedLen() const { return fixedLen; }
    int SuffixStart() const { return suffixStart; }
    int EndIndex() const { return (int)elems.size() - 1; }
    bool HasWild() const { return hasWild; }
    int WildCount() const { return wildCount; }
    const MapPatternChar &Elem(int i) const { return elems[(size_t)i]; }
    int ElemCount() const { return (int)elems.size(); }

    // Wildcard rules of one side; the first failure ends the check.
    // `used` receives the slot marks (30 entries) when given.
    bool Validate(bool *used, Error *e) const;
    static void ValidatePair(const MapPattern &left, const MapPattern *right, Error *e);

    bool Match(const StrPtr &path, MapParams &params) const;
    static bool MatchOnce(const StrPtr &pattern, const StrPtr &path);
    // Compares the fixed prefix with the path from *pos (advanced as
    // characters match): path character minus pattern character at the
    // first difference, -1 when the path ends first, 0 on a full match.
    int MatchPrefix(const StrPtr &path, int *pos) const;
    bool MatchWild(const StrPtr &path, MapParams &params) const;
    void Expand(const StrPtr &source, StrBuf &out, const MapParams &params) const;

    static int Compare(const MapPattern &a, const MapPattern &b);
    // True when a covers b: every path b matches, a matches too.
    static bool MatchPattern(const MapPattern &a, const MapPattern &b);
    static int CommonLength(const MapPattern &a, const MapPattern &b);
    static int ComparePrefixes(const MapPattern &a, const MapPattern &b);
    static bool SuffixDiffers(const MapPattern &a, const MapPattern &b);
    bool WildcardFollows(int i) const;
    static bool HasPositional(const StrPtr &text);

    // Search-tree fields of the line this pattern belongs to, one set per
    // side (see ViewMap's tree).
    ViewMapEntry *lower = nullptr;
    ViewMapEntry *equal = nullptr;
    ViewMapEntry *higher = nullptr;
    int maxSlot = -1;
    int maxSlotNoDitto = -1;
    int commonLen = 0;
    bool dittoBelow = false;

private:
    StrBuf text;
    std::vector<MapPatternChar> elems;
    int fixedLen = 0;
    int suffixStart = 0;
    bool hasWild = false;
    int wildCount = 0;
    int caseMode = -1;
};
