// Revision specifiers of file arguments: the part of an argument from its
// first "#" or "@" on ("#3", "@1234", "@label", "#head", ">=@5,@9",
// "@=12", "@@refs/heads/main"), split into at most six limits.
//
// The argument syntax code a command passes decides what is accepted:
//   0, 1       no revision part        2  names without @ # % *
//   3          @ # % * escaped, no revision part
//   4          escapes only for @ # % *, revision part read
//   5          revision part, then the bundle's explicit revision list
//   6          no ranges               7  plain
//   8          a bare value means "<=" 9  a bare value means "="
//   10-12      pending changes allowed (10 no ranges, 12 bare "<=")
//   13-15      graph-depot forms: no ranges; only #have, #head, #0,
//              references and automatic labels
#pragma once

#include <memory>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbArray;
class Dm;
class DmServices;
class ViewMap;
class DmLimitRev;

// One specifier.
class DmRevLimit {
public:
    enum Kind {
        None = 0,
        Revision = 1,   // "#N", "#none"
        Change = 2,     // "@N", "@default", "@identity"
        Date = 3,       // "@date", "@now"
        Label = 4,
        AutoLabel = 5,     // nested: the label's Revision field
        RevList = 6,       // the bundle's explicit revision list
        TempLabel = 7,     // a temporary label of this command
        ReloadLabel = 8,   // a label with the autoreload option
        Client = 9,        // the revisions a client has
        Have = 10,         // "#have"
        Head = 11,         // "#head"
        Action = 12,       // "#add", "#delete", ...
        Pending = 13,      // "@=N", a pending change with no shelf
        Shelved = 14,      // "@=N", shelved on this server
        Promoted = 15,     // "@=N", a shelf promoted from another server
        Reference = 16,    // a graph reference
    };
    enum Op { EQ = 0, GE = 1, GT = 2, LE = 3, LT = 4 };

    DmRevLimit();
    ~DmRevLimit();
    DmRevLimit(const DmRevLimit &) = delete;
    DmRevLimit &operator=(const DmRevLimit &) = delete;

    // Classifies one token (without its marker and operator) into kind and
    // value; names are left as kind 4 for the caller to resolve.
    static void ParseToken(DmRevLimit &entry, int isHash, const StrPtr &token, Error *e);

    int kind = None;
    int op = EQ;
    int implicitOp = 0;                       // "=" taken without an operator
    std::unique_ptr<ViewMap> map;             // kinds 5, 9, 14, 15
    std::unique_ptr<DmrLabel> labelKey;       // kind 4
    std::unique_ptr<DmrWorking> workingKey;   // kinds 14, 15
    std::unique_ptr<DmLimitRev> nested;       // kind 5
    DbArray *labelRows = nullptr;             // kinds 7 and 8, the services' label contents
    DmrRev revKey;                            // RErev, REaction, REchange, REdate
    int haveTable = 0;                        // kind 9
    StrBuf ref;                               // kind 16
    StrBuf name;                              // the name a kind 4-9 entry was resolved from
};

class DmLimitRev {
public:
    static constexpr int MaxEntries = 6;
    static constexpr int MaxDepth = 10;

    explicit DmLimitRev(int depth = 0);
    ~DmLimitRev();
    DmLimitRev(const DmLimitRev &) = delete;
    DmLimitRev &operator=(const DmLimitRev &) = delete;

    // Drops the entries and the flags, keeps the depth.
    void Reset(Dm *d, DmServices *s, int syntaxCode);
    void Clear();

    // Reads text from its first marker on. The text is not changed: the
    // tokens are cut from a private copy.
    void Parse(const StrPtr &text, Error *e);
    void AddSpec(const StrPtr &token, int rangePos, int isHash, Error *e);

    // The single limit "@<=change" when there is no entry.
    void SetCeiling(int change);
    // An entry for the bundle's explicit revision list.
    void AddListLimit();

    // "DmLimitRev hasRange/limitToHead/hasShelve %d/%d/%d: " and
    // "kind,op " per entry.
    void Dump(StrBuf &out) const;

    int Count() const { return count; }
    DmRevLimit *Get(int i) const { return i >= 0 && i < count ? entries[i] : nullptr; }
    int Depth() const { return depth; }
    int Syntax() const { return syntax; }
    int HasRange() const { return hasRange; }
    int LimitToHead() const { return limitToHead; }
    int HasShelve() const { return hasShelve; }
    int HasChange() const { return hasChange; }
    void SetHasRange(int v) { hasRange = v; }

    static bool IsGraphSyntax(int syntaxCode) { return syntaxCode >= 13 && syntaxCode <= 15; }

private:
    void RemoveLast();
    // Resolves a name (kind 4) by the order temporary label, domain,
    // change identity.
    void ResolveName(DmRevLimit &entry, const StrPtr &token, const StrPtr &written, Error *e);
    void ResolveAutoLabel(DmRevLimit &entry, const DmrDomain &label, Error *e);
    void CheckKind(DmRevLimit &entry, int rangePos, int isHash, const StrPtr &bare, const StrPtr &written, Error *e);

    DmRevLimit *entries[MaxEntries] = {};
    int count = 0;
    int depth;
    int hasRange = 0;
    int limitToHead = 0;
    int hasShelve = 0;
    int hasChange = 0;
    Dm *dm = nullptr;
    DmServices *services = nullptr;
    int syntax = 7;
    // Nested lists point at the list that holds them; the outermost one
    // counts the automatic labels expanded under it.
    DmLimitRev *parent = nullptr;
    int autoLabels = 0;
};
