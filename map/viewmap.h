// ViewMap: an ordered list of map lines, each a left and a right pattern
// under a line type, with lookups through per-side search trees and joins.
//
// Priority: a line's slot is its insertion number; higher slots override
// lower ones. The list runs from the highest slot (the head) down.
// Line types and their dump marks (" -+$@&"):
//   0 include, 1 "-" exclusion, 2 "+" overlay, 3 "$" have line,
//   4 "@" include variant, 5 "&" ditto (maps in addition to other lines).
//
// Trees and sort arrays are built on the first lookup of a side and dropped
// by every change. A map serves one command on one thread.
#pragma once

#include <vector>

#include "map/mappattern.h"
#include "support/error.h"
#include "support/strbuf.h"

enum MapType {
    MapInclude = 0,
    MapExclude = 1,
    MapOverlay = 2,
    MapHave = 3,
    MapVariant = 4,
    MapDitto = 5,
};

enum MapSide { LHS = 0, RHS = 1 };

class ViewMap;

class ViewMapEntry {
public:
    MapType Type() const { return type; }
    int Slot() const { return slot; }
    MapPattern &Half(int side) { return half[side]; }
    const MapPattern &Half(int side) const { return half[side]; }
    ViewMapEntry *Next() const { return next; }
    char Mark() const;

private:
    friend class ViewMap;
    friend class MapJoinWork;
    ViewMapEntry *next = nullptr;
    MapType type = MapInclude;
    int slot = 0;
    MapPattern half[2];
};

// Every translation of one path, highest slot first.
class MapMatchList {
public:
    ~MapMatchList() { Clear(); }
    void Add(ViewMapEntry *line, const StrPtr &text);
    int AddSubtree(ViewMapEntry *line, int side);
    int Count() const { return (int)entries.size(); }
    ViewMapEntry *Line(int i) const { return i >= 0 && i < Count() ? entries[(size_t)i].line : nullptr; }
    const StrBuf *Text(int i) const { return i >= 0 && i < Count() ? &entries[(size_t)i].text : nullptr; }
    void Clear() { entries.clear(); }

private:
    struct Entry {
        ViewMapEntry *line;
        StrBuf text;
    };
    std::vector<Entry> entries;
};

// Fixed leading strings of one side, each with whether a pattern it stands
// for can go on below it into deeper directories.
class MapStrings {
public:
    int Count() const { return (int)entries.size(); }
    bool Get(int i, StrRef &text, int &flag) const;
    void Add(const StrPtr &text, int flag) { entries.push_back({StrBuf(text), flag}); }
    void Dump(StrBuf &out) const;

private:
    struct Entry {
        StrBuf text;
        int flag;
    };
    std::vector<Entry> entries;
};

class ViewMap {
public:
    ViewMap() = default;
    ViewMap(const ViewMap &o) {
        InsertMap(o, true, false);
        caseMode = o.caseMode;
    }
    ViewMap &operator=(const ViewMap &o) {
        Assign(o);
        return *this;
    }
    ~ViewMap();

    // Editing.
    void Clear();
    void Insert(const StrPtr &left, const StrPtr &right, MapType type = MapInclude);
    void Insert(const char *left, const char *right, MapType type = MapInclude) {
        Insert(StrRef(left), StrRef(right), type);
    }
    void Remove(int position);
    void Reverse();
    void InsertMap(const ViewMap &other, bool forward, bool swapped);
    void Assign(const ViewMap &other);
    void SetCaseMode(int mode);
    int CaseMode() const { return caseMode; }
    ViewMap *Without(MapType type) const;
    ViewMap *Swap() const;
    int CountType(MapType type) const;
    bool FirstLineIsLiteral() const;
    uint32_t Hash() const;
    void InsertUnlessCovered(const StrPtr &left, const StrPtr &right, MapType type);
    void InsertPathPair(const StrPtr &path1, const StrPtr &path2, MapType type);

    // Access.
    int Count() const { return count; }
    ViewMapEntry *GetEntry(int position) const;
    ViewMapEntry *Head() const { return head; }
    int LineOf(const ViewMapEntry *line) const { return count - line->slot - 1; }
    static ViewMapEntry *Next(const ViewMapEntry *line) { return line->next; }
    bool HasIncludes() const { return hasIncludes; }
    bool HasOverlays() const { return hasOverlays; }
    bool HasHaveLines() const { return hasHave; }
    bool HasDittos() const { return hasDitto; }
    const ErrorId *EmptyReason() const { return emptyReason; }
    void SetEmptyReason(const ErrorId *id) { emptyReason = id; }
    bool JoinError() const { return joinError; }
    void SetJoinError(bool b) { joinError = b; }

    // Validation.
    static void ValidateLine(const StrPtr &left, const StrPtr &right, Error *e);
    void ValidateSide(int side, Error *e) const;

    // Lookups. Check returns the deciding line, or null when no line maps
    // the path or the deciding line is an exclusion.
    ViewMapEntry *Check(int side, const StrPtr &path);
    ViewMapEntry *Translate(int side, const StrPtr &path, StrBuf &out);
    MapMatchList *TranslateAll(int side, const StrPtr &path);
    static bool TranslateLine(ViewMapEntry *line, int side, const StrPtr &path, StrBuf &out);
    bool TreeDepthLess(ViewMap &other, int side);
    MapStrings *Strings(int side);

    // The lines sorted for a side (kept until the map changes).
    const std::vector<ViewMapEntry *> &Sort(int side);
    // A copy of them, or with fresh set the lines in the stream-view order.
    std::vector<ViewMapEntry *> SortedLines(int side, bool fresh);
    void EnsureTree(int side) {
        if (!tree[side].built) BuildTree(side);
    }
    void BuildTree(int side);
    int TreeDepth(int side) {
        EnsureTree(side);
        return tree[side].depth;
    }
    bool HasTree(int side) const { return tree[side].built; }
    ViewMapEntry *TreeRoot(int side) const { return tree[side].root; }

    // Joins (the result belongs to the caller).
    static ViewMap *Join(ViewMap &first, int firstSide, ViewMap &second, int secondSide,
                         const ErrorId *defaultReason = nullptr);
    static ViewMap *Join2(ViewMap &first, int firstSide, ViewMap &second, int secondSide,
                          const ErrorId *defaultReason = nullptr);
    static bool CoversPath(ViewMap &map, int side, const StrPtr &path);
    static bool Overlaps(ViewMap &map, int side, ViewMap &other, int otherSide);
    void Disambiguate();

    // Diagnostics.
    void Dump(const char *name, bool ordered, StrBuf &out) const;

private:
    friend class MapJoinWork;
    struct Tree {
        std::vector<ViewMapEntry *> sorted;
        ViewMapEntry *root = nullptr;
        int depth = 0;
        bool built = false;
        bool sortedValid = false;
        // Every line of the side is a fixed directory followed by "...":
        // whether a line matches depends only on a path's directory, so
        // the files of one directory all get the answer of the last one.
        bool byDirectory = false;
        bool lastValid = false;
        StrBuf lastDirectory;
        ViewMapEntry *lastLine = nullptr;
    };
    // A fixed text ending in "/", then "...".
    static bool DirectoryPattern(const MapPattern &p);

    void DropTrees();
    void NoteType(MapType type);
    ViewMapEntry *NewEntry(const StrPtr &left, const StrPtr &right, MapType type);
    ViewMapEntry *Build(int side, int first, int last, ViewMapEntry *parent, int *depth);
    void Finish(int side, ViewMapEntry *node);
    ViewMapEntry *Lookup(int side, const StrPtr &path, MapMatchList *list);
    void DumpNode(int side, ViewMapEntry *node, const char *tag, int level, StrBuf &out);

    int count = 0;
    ViewMapEntry *head = nullptr;
    Tree tree[2];
    const ErrorId *emptyReason = nullptr;
    bool joinError = false;
    bool hasIncludes = false;
    bool hasOverlays = false;
    bool hasHave = false;
    bool hasDitto = false;
    int caseMode = -1;
};
