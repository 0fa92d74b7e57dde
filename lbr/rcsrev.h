// RCS revision logic: numbering, check-out by applying deltas to a list of
// pieces that point into the mapped archive (no intermediate text is ever
// built), check-in of a new revision with deltas from the difference
// engine, and deletion.
#pragma once

#include <coroutine>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "lbr/rcsarchive.h"

// Relation of a wanted number a to a number b of the archive.
enum RcsRel {
    RCS_EQUAL = 0,
    RCS_MISMATCH = 1,
    RCS_DOWN = 2,        // a is older than b on the trunk
    RCS_UP = 3,          // a is newer than b on the trunk
    RCS_ATBRANCH = 4,    // a lies on a branch that starts at b
    RCS_NUMBRANCH = 5,   // a lies on the branch b
    RCS_OUT = 6,         // a is farther out than b on the same branch
    RCS_IN = 7,          // a is nearer the branch point than b
};

int RcsRevCmp(const char *a, const char *b);
RcsRevision *RcsFollow(RcsArchive &a, RcsRevision *from, const StrPtr &wanted, Error *e);

struct RcsLocation {
    bool onBranch = false;
    RcsRevision *prev = nullptr;
    RcsRevision *found = nullptr;
    RcsRevision *following = nullptr;
    // What points at the wanted revision's place: the head, prev's next or
    // a branch entry of prev.
    enum { Head, PrevNext, Branch } linkKind = Head;
    size_t branchIndex = 0;
};
bool RcsLocate(RcsArchive &a, const StrPtr &wanted, RcsLocation &loc, Error *e);
// The same walk begun at from when wanted lies below it on the trunk, as
// the walk from the head would reach it: from is given only for a plain
// trunk number (its caller found it one, PlainTrunk), and must be a trunk
// revision that a walk for a number at or above wanted passed or stopped
// at (every revision above it then lies above wanted too), through
// revisions added since only below it. A run of check-ins in the order of
// their numbers then walks each from the last place.
bool RcsLocate(RcsArchive &a, const StrPtr &wanted, RcsRevision *from, RcsLocation &loc, Error *e);
// A trunk revision's number ("1.12") as its two numbers; false for any
// other.
bool PlainTrunk(const StrPtr &rev, long &major, long &minor);

// A check-out in progress: the text as a list of pieces of chunks.
class RcsCkout {
public:
    explicit RcsCkout(RcsArchive *a) : archive(a) {}
    ~RcsCkout();
    // A walk left half done points into this one.
    RcsCkout(const RcsCkout &) = delete;
    RcsCkout &operator=(const RcsCkout &) = delete;
    // wanted: null for the head.
    void Checkout(const char *wanted, Error *e);
    // Several revisions in one walk down from the head: each text is kept
    // as its pieces when the walk passes it, and a branch goes on from a
    // copy of the text at its branch point. Each revision checks out, or
    // fails, as Checkout of it alone would (an empty number: the head).
    void CheckoutMany(const std::vector<StrBuf> &wanted);
    // The same, where the texts of wanted[required] on (revisions the
    // walk passes anyway, read for later) are kept only while they hold
    // at most budget bytes together; one not kept fails.
    void CheckoutMany(const std::vector<StrBuf> &wanted, size_t required, int64_t budget);
    // The same walk, begun and gone on with only as far as a text asked
    // for needs: Select of one the walk has not reached yet takes it on
    // until it has, so that the first texts can be read (and sent) while
    // the older ones are still to come. wanted must outlive the walk.
    void StartMany(const std::vector<StrBuf> &wanted, size_t required, int64_t budget);
    // The rest of a walk begun so.
    void FinishMany();
    // Bytes the texts of CheckoutMany hold, their chunks' places included.
    int64_t HeldBytes() const;
    // Whether wanted[i] checked out (Select of it gives its text); the
    // walk goes on until it is known.
    bool Holds(size_t i) {
        Reach(i);
        return i < failures.size() && !failures[i].Test();
    }
    // Makes the text of wanted[i] the one Read gives, from its start;
    // false with its failure. Texts are read one at a time.
    bool Select(size_t i, Error *e);
    int Read(char *buffer, int size);

private:
    // The walk of CheckoutMany, suspended after each step.
    struct Walk;
    Walk Many(const std::vector<StrBuf> *wanted, size_t required, int64_t budget);
    // Goes on with the walk until wanted[i] is checked out or failed.
    void Reach(size_t i);
    std::coroutine_handle<> walking;
    std::vector<char> settled;   // of CheckoutMany: known checked out or failed

    struct Cursor {
        const RcsSource *src;
        int64_t offset, length;
        int quoting;
        int64_t pos, left;   // read position
        int line;            // line of the chunk at the read position
        int at;              // whether the chunk holds an "@" (-1: not looked)
        int64_t starts;      // its lines' starts in starts (-1: not made, -2: none)
        int64_t lines;       // how many lines those are
        int64_t whole;       // the lines the chunk holds, when known (else -1)
    };
    struct Piece {
        int lineOffset;
        int lineCount;
        Cursor *cursor;
    };
    // The text while deltas are applied: a tree of pieces ordered by
    // position, each node knowing the lines below it, so that an edit
    // costs the log of the pieces rather than a walk from the start.
    struct Node {
        Piece piece;
        int64_t lines;   // of the subtree
        uint32_t prio;
        int left, right;
    };
    // The edits of r's delta, as the text (TreeText or ListText) takes them.
    template <class Text>
    void Edit(RcsRevision *r, Text &text, Error *e);
    struct TreeText;
    struct ListText;
    void Apply(RcsRevision *r, Error *e);
    // Where each line of the chunk starts, noted once (none past the bound).
    void Index(Cursor &k);
    // Reads of a piece of a chunk with its lines' starts at hand: false
    // when the buffer filled before the piece's end.
    bool ReadPiece(const Piece &p, Cursor &k, char *buffer, int size, int &n);
    // Whether the chunk is quoted and holds an "@" (looked for once).
    bool HoldsAt(Cursor &k, const char *base);
    // Copies up to len bytes of a quoted text at s into buffer from n,
    // "@@" as "@": the bytes of s used.
    int64_t Unquote(const char *s, int64_t len, char *buffer, int size, int &n);
    // The same edits applied to the text as a list of pieces (in) into
    // out: the list of the revision after a kept one is made from that
    // one's in one pass, where the tree would be cut and joined again and
    // then copied out whole.
    void Apply(const std::vector<Piece> &in, RcsRevision *r, std::vector<Piece> &out, Error *e);
    // The tree made again from a list of pieces.
    void Plant(const std::vector<Piece> &list);
    Cursor *NewCursor(const RcsChunk &c);
    int NewNode(const Piece &p);
    int64_t Lines(int t) const { return t < 0 ? 0 : nodes[(size_t)t].lines; }
    void Update(int t) {
        Node &n = nodes[(size_t)t];
        n.lines = Lines(n.left) + n.piece.lineCount + Lines(n.right);
    }
    // l: the first k lines of t, r: the rest (a piece may be cut in two).
    void Split(int t, int64_t k, int *l, int *r);
    int Merge(int l, int r);
    void Flatten();
    // The pieces of the tree in order, the tree left as it is.
    void Collect(std::vector<Piece> &out) const;
    // The head's text as the only piece; false with the error.
    bool StartAtHead(Error *e);

    RcsArchive *archive;
    std::deque<Cursor> cursors;   // stable places, allocated in blocks
    std::vector<Node> nodes;
    int root = -1;
    uint32_t seed = 0x9e3779b9u;
    std::vector<Piece> pieces;
    // The text Read gives: pieces, or a text of CheckoutMany read in place.
    const std::vector<Piece> *reading = &pieces;
    size_t current = 0;
    int line = 0;
    int64_t readFrom = -1, readTo = 0;   // the bytes of the current piece not read yet
    // The lines' starts of every chunk read, relative to its start, at
    // most StartsBound of them (16 MiB).
    static constexpr size_t StartsBound = 1 << 22;
    std::vector<uint32_t> starts;
    int unindexed = 0;   // chunks read a line at a time
    bool pendingAt = false;
    std::vector<std::vector<Piece>> texts;   // of CheckoutMany
    std::vector<Error> failures;
};

// A text a check-in works on: kept in memory while it is at most the
// bound ("lbr.rcs.memtext" bytes), in a temporary file of the server's
// temporary directory once it grows past it. A small edit then costs no
// file made and removed, for the text received, the old revision checked
// out or the delta between them; a large one keeps memory bounded.
class RcsSpool {
public:
    RcsSpool() : bound(Bound()) {}
    explicit RcsSpool(int64_t b) : bound(b < 0 ? 0 : b) {}
    // The text of a file the caller keeps (it must outlive the spool).
    explicit RcsSpool(FileSys *f) : file(f) {}
    RcsSpool(const RcsSpool &) = delete;
    RcsSpool &operator=(const RcsSpool &) = delete;
    static int64_t Bound();

    void Write(const char *p, int n, Error *e);
    // Room for n bytes in memory, when they would stay there.
    void Reserve(int64_t n) {
        if (!file && n > 0 && n <= bound) bytes.reserve((size_t)n);
    }
    // Closes the file the text went to, if any.
    void Close(Error *e);
    bool InMemory() const { return !file; }
    const char *Data() const { return bytes.data(); }
    int64_t Size() const { return (int64_t)bytes.size(); }
    // The text as a closed file: the temporary one, written now when the
    // text was in memory.
    FileSys *File(Error *e);
    // The text's bytes as a source the spool must outlive; false with e.
    bool Source(RcsSource &src, Error *e);
    // What failures name: the file's path, else the name given.
    void SetName(const StrPtr &n) { name.Set(n); }
    const StrPtr &Name() { return file ? *file->Path() : (const StrPtr &)name; }

private:
    bool Spill(Error *e);
    int64_t bound = 0;
    std::vector<char> bytes;
    std::unique_ptr<FileSys> own;
    FileSys *file = nullptr;
    StrBuf name;
};

// Texts of revisions that a run of check-ins into one archive has at
// hand: a revision's text stays what it is while others go in around it
// (only its own check-in changes it), so that each check-in need not walk
// down from the head again for its neighbours' texts.
//
// The run also owes the deltas of the revisions whose neighbour above
// changed: each is made once, when the run settles (before the archive is
// written or read), where a revision that others go in above in turn had
// its delta made against each of them. Until then the archive's texts of
// those revisions are stale.
class RcsKnownTexts {
public:
    std::shared_ptr<RcsSpool> Find(const RcsRevision *r);
    // The revisions of a that the run will want, read in one walk down
    // from the head (RcsCkout::CheckoutMany) and kept as pieces of the
    // archive: a text is made from them when first asked for, instead of
    // a walk from the head for each. Only for revisions whose texts the
    // run does not change (a text checked in replaces its own).
    void WalkFor(RcsArchive &a, const std::vector<RcsRevision *> &revs);
    // A text the caller keeps until the run ends.
    void Borrow(const RcsRevision *r, RcsSpool *text);
    // A text known from elsewhere, shared.
    void Know(const RcsRevision *r, std::shared_ptr<RcsSpool> text) { texts[r] = std::move(text); }
    // A text checked out for the run: the last few are kept.
    std::shared_ptr<RcsSpool> Keep(const RcsRevision *r, std::unique_ptr<RcsSpool> text);
    // r's text is to be the delta from `from` to `to` (r's own text),
    // for the check-in of number into the file name; it replaces what r
    // was owed before.
    void Owe(RcsRevision *r, std::shared_ptr<RcsSpool> from, std::shared_ptr<RcsSpool> to, const StrPtr &name,
             const StrPtr &number);
    // r's text is set as it stands: nothing is owed it.
    void Paid(RcsRevision *r) { owed.erase(r); }
    // Makes the deltas owed; false with the failure (naming the check-in
    // whose delta failed).
    bool Settle(RcsArchive &a, Error *e);

    // Settle makes deltas on up to this many threads (no more than the
    // cores), one for each run of this many: fewer are not worth a thread.
    static constexpr size_t DeltaThreads = 8;
    static constexpr size_t DeltasPerThread = 64;

private:
    static constexpr size_t Kept = 2;
    struct Owed {
        std::shared_ptr<RcsSpool> from, to;
        StrBuf name, number;   // the check-in a failure names
    };
    std::map<const RcsRevision *, std::shared_ptr<RcsSpool>> texts;
    std::deque<std::pair<const RcsRevision *, std::shared_ptr<RcsSpool>>> owned;
    std::unique_ptr<RcsCkout> walk;
    std::map<const RcsRevision *, size_t> walked;
    std::map<RcsRevision *, Owed> owed;
};

void RcsCheckin(RcsArchive &a, RcsSpool &newText, const StrPtr &number, const RcsChunk &log, const StrPtr &author,
                const StrPtr &state, int64_t time, Error *e);
// One of a run of check-ins into the archive: the neighbours' texts come
// from known when it has them, the new text joins it (newText must
// outlive the run), and the deltas it makes are owed (known->Settle
// makes them).
void RcsCheckin(RcsArchive &a, RcsSpool &newText, const StrPtr &number, const RcsChunk &log, const StrPtr &author,
                const StrPtr &state, int64_t time, RcsKnownTexts *known, Error *e);
// The same with the walk to the revision's place begun at from, as
// RcsLocate takes it.
void RcsCheckin(RcsArchive &a, RcsSpool &newText, const StrPtr &number, const RcsChunk &log, const StrPtr &author,
                const StrPtr &state, int64_t time, RcsKnownTexts *known, RcsRevision *from, Error *e);
// The same with the new text in a file the caller keeps.
void RcsCheckin(RcsArchive &a, FileSys *newFile, const StrPtr &number, const RcsChunk &log, const StrPtr &author,
                const StrPtr &state, int64_t time, Error *e);
bool RcsDelete(RcsArchive &a, const StrPtr &number, Error *e);
void RcsDateFormat(StrBuf &out, int64_t time);
int64_t RcsDateParse(const char *date);
