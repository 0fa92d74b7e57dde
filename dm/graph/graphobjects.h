// Graph objects: commits, annotated tags and trees as rows of db.object
// (OBtype 0 commit, 1 tree, 2 tag; OBdata the git body without its
// header), read back lazily, and trees built in memory for submit and
// merge.
//
// An object's id is the SHA-1 of the kind word, a blank, the body length
// in decimal, a NUL byte and the body: the id git gives the same object.
// Rows belong to the object cache (dm/graph/graphcache.h); the objects
// here only point into them.
#pragma once

#include <cstdint>
#include <vector>

#include "lbr/gitgraph.h"
#include "schema/dmrrows.h"
#include "schema/graphvocab.h"
#include "support/strarray.h"
#include "support/vararray.h"

class DbArray;
class Dm;
class GraphCache;
class GraphTreeNode;
class StrDict;

// An object id as given: all 40 hex digits, or the leading digits of an
// abbreviated id (the other bytes zero). Lookups compare that many digits.
struct GraphId {
    GraphSha sha;
    int digits = 2 * GraphSha::Size;
    GraphId() = default;
    GraphId(const GraphSha &s) : sha(s) {}   // a full id converts
    GraphId(const GraphSha &s, int d) : sha(s), digits(d) {}
    bool IsFull() const { return digits >= 2 * GraphSha::Size; }
    // Whether id begins with these digits.
    bool Prefixes(const unsigned char *id) const;
};

// Exactly 40 hex digits, else "Invalid digest string '%digest%'.".
bool GraphParseSha(const StrPtr &hex, GraphSha &out, Error *e);
// An even number (2 to 40) of hex digits into the leading bytes, else
// "Invalid digest string '%digest%'.".
bool GraphParseId(const StrPtr &hex, GraphId &out, Error *e);

// "commit", "tree", "tag", "NULL" for codes 0-3, "blob" for any other.
const char *GraphKindWord(int kind);
// The id of an object of that kind with that body.
void GraphObjectId(int kind, const StrPtr &body, GraphSha &out);

// Name and email of the identity a made commit carries.
struct GraphIdentity {
    StrBuf name;
    StrBuf email;
};

class GraphCommit {
public:
    // Submit: one optional parent, the root tree with its id computed.
    static void MakeRow(const GraphIdentity &who, const StrPtr &description, GraphCommit *parent,
                        const GraphTreeNode *root, DmrObject &row);
    // Merge: any parents, in order; the time written goes to *time.
    static void MakeRow(const StrPtr &name, const StrPtr &email, const StrPtr &description, const GraphSha &tree,
                        const std::vector<GraphSha> &parents, DmrObject &row, int64_t *time);

    explicit GraphCommit(DmrObject *row);
    ~GraphCommit() = default;
    GraphCommit(const GraphCommit &) = delete;
    GraphCommit &operator=(const GraphCommit &) = delete;

    // Without treeOnly the full parse, done once; treeOnly stops at the
    // first line that is neither "tree" nor "parent".
    void Parse(bool treeOnly, Error *e);

    // The tree and parents of a stored body, as the full parse gives
    // them, without keeping its texts (walks over many commits). Refuses
    // exactly what the full parse refuses, with its message.
    static bool ReadLinks(const GraphSha &id, const StrPtr &body, GraphSha &tree, std::vector<GraphSha> &parents,
                          Error *e);

    const GraphSha &Id() const { return id; }
    const StrBuf &IdHex() const { return idHex; }
    void StoredId(GraphSha &out) const { out.Set(row->OBsha); }
    const DmrObject *Row() const { return row; }
    bool TreeId(GraphSha &out, Error *e);
    const std::vector<GraphSha> *Parents(Error *e);
    // The i-th parent, or null.
    const GraphSha *Parent(int i, Error *e);
    const StrBuf *AuthorName(Error *e);
    const StrBuf *AuthorEmail(Error *e);
    int32_t AuthorTime(Error *e);
    int32_t CommitterTime(Error *e);
    const StrBuf &AuthorLine() const { return authorLine; }
    // Leading newlines and blanks removed.
    void Description(StrBuf &out, Error *e);
    // The stored description (with its leading newline), after a parse.
    StrRef RawDescription() const { return StrRef(description, descriptionLength); }

    // kind 0: committed after value (seconds); 1: before; 2: value occurs
    // in the author line.
    bool Matches(int kind, const StrPtr &value, Error *e);

    // shownAction -1: from the parent count, -2: none; else above 0
    // "edit", 0 "merge".
    void Tag(StrDict *out, const GraphSha *blob, int shownAction, bool noParents, Error *e);
    void TagWithParents(StrDict *out, Error *e) { Tag(out, nullptr, -1, false, e); }
    void TagNoAction(StrDict *out, Error *e) { Tag(out, nullptr, -2, false, e); }

    // The one-commit log message, as information in e.
    void Log(const StrPtr &merge, Error *e);
    void Log(Error *e);

private:
    DmrObject *row;
    bool parsed = false;
    GraphSha id;
    StrBuf idHex;
    StrBuf treeHex;
    const char *description = "";
    int descriptionLength = 0;
    StrBuf authorLine, committerLine;
    StrBuf authorName, committerName;
    StrBuf authorEmail, committerEmail;
    int32_t authorTime = 0, committerTime = 0;
    bool hasParents = false;
    std::vector<GraphSha> parents;
};

// Splits "name <email> seconds zone"; the three syntax messages and
// "Invalid date '%date%'.". On an error the outputs keep their values.
bool GraphSplitIdentity(const StrPtr &line, StrBuf &name, StrBuf &email, int32_t &time, Error *e);

class GraphTag {
public:
    static void MakeRow(const GraphSha &target, const StrPtr &name, int targetKind, const StrPtr &taggerName,
                        const StrPtr &taggerEmail, const StrPtr &message, DmrObject &row);

    explicit GraphTag(DmrObject *r) : row(r) {}
    GraphTag(const GraphTag &) = delete;
    GraphTag &operator=(const GraphTag &) = delete;

    // Runs once, whatever its outcome.
    void Parse(Error *e);
    void TargetId(GraphSha &out, Error *e);
    const StrBuf &TypeName(Error *e);
    const StrBuf &Name(Error *e);
    const StrBuf &TaggerLine(Error *e);
    const StrBuf &TaggerName(Error *e);
    const StrBuf &TaggerEmail(Error *e);
    int32_t TaggerTime(Error *e);
    void Message(StrBuf &out, Error *e);

private:
    DmrObject *row;
    bool parsed = false;
    GraphSha target;
    StrBuf typeName, name, taggerLine, taggerName, taggerEmail;
    int32_t taggerTime = 0;
    const char *message = "";
    int messageLength = 0;
};

struct GraphTreeEntry {
    int mode = 0;
    StrBuf name;
    GraphSha id;
    GraphTreeNode *node = nullptr;   // not owned
};

// git's entry order: names compared bytewise, a subtree's name as if it
// ended in "/".
int GraphEntryOrder(const GraphTreeEntry &a, const GraphTreeEntry &b);

// The entries of a node, which frees them.
class TreeItems : public VVarArray {
public:
    int Compare(const void *a, const void *b) const override {
        return GraphEntryOrder(*(const GraphTreeEntry *)a, *(const GraphTreeEntry *)b);
    }
    void Destroy(void *) const override {}
    GraphTreeEntry *At(int i) const { return (GraphTreeEntry *)Get(i); }
};

class GraphTreeNode {
public:
    // An empty tree built in memory.
    GraphTreeNode();
    // The leaf of a blob (id, the entry's mode).
    GraphTreeNode(const GraphSha &id, const GraphTreeEntry &entry);
    // A stored tree, parsed at once with the cache (or none).
    GraphTreeNode(DmrObject *row, GraphCache *cache, Error *e);
    ~GraphTreeNode();
    GraphTreeNode(const GraphTreeNode &) = delete;
    GraphTreeNode &operator=(const GraphTreeNode &) = delete;

    // Reads the row's body into entries; with a cache every entry gets its
    // node (leaf, subtree, or a known submodule commit's root tree).
    void Parse(GraphCache *cache, Error *e);
    void AddEntry(GraphTreeEntry *entry);
    // The subtree of that name, made empty and put in order when absent.
    GraphTreeNode *SubTree(const StrPtr &name);
    // Appends the leaf of one file row (mode from WOtype, id WObsha).
    void AddFile(GraphCache *cache, const DmrWorkingG &row, const StrPtr &name, Error *e);
    // Adds the file at its depot path below the repository's root.
    void AddPath(GraphCache *cache, const DmrWorkingG &row, const StrPtr &repo, Error *e);
    GraphTreeEntry *Find(const StrPtr &name) const;
    // Ids bottom-up; each subtree's row (children first) is appended.
    void ComputeIds(DbArray &out, Error *e);
    // Every non-subtree entry below, named by its path after prefix.
    void ListAll(GraphCache *cache, std::vector<GraphTreeEntry> &out, const StrPtr &prefix, Error *e);

    int Count() const { return entries ? entries->Count() : 0; }
    GraphTreeEntry *Entry(int i) const { return entries ? entries->At(i) : nullptr; }
    GraphTreeNode *Child(int i) const {
        GraphTreeEntry *en = Entry(i);
        return en ? en->node : nullptr;
    }
    bool IsBlob() const;
    // A tree loaded through the cache: the components of its longest
    // path (a file at its root is 1); 0 for other nodes.
    int Height() const { return height; }
    const GraphSha &Id() const { return id; }
    int Mode() const { return mode; }
    DmrObject *Row() const { return row; }
    const DmrWorkingG *SourceRow() const { return sourceRow; }
    void SetSourceRow(const DmrWorkingG *r) { sourceRow = r; }
    void SortEntries() {
        if (entries) entries->Sort();
    }

private:
    friend class GraphCache;
    DmrObject *row = nullptr;
    TreeItems *entries = nullptr;
    GraphSha id;
    int mode = 040000;
    int height = 0;
    const DmrWorkingG *sourceRow = nullptr;
};

// The change tree merged into the base tree: a new node, the change's
// leaf, or null when everything merged away (a directory left empty).
// Base nodes are shared, not copied.
GraphTreeNode *GraphTreeMerge(GraphTreeNode *base, GraphTreeNode *change, Error *e);

// 1 with the id of the entry at the path in the commit's tree, else 0.
int FindBlobAtPath(Dm *dm, GraphCommit *commit, const StrArray &path, GraphSha &out, Error *e);
