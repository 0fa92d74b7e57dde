// LbrRcs: revisions kept in RCS files ("P,v"), written with author "q9",
// state "Exp" and empty logs. A read open parses the archive up to the
// wanted revision and checks it out; a write collects the new text (in
// memory, in a temporary file when it is large: RcsSpool) and the archive
// is rewritten once, at check-in. The
// first trunk revision of an archive not made yet is written straight
// into the new archive's copy beside it (one file made, nothing removed);
// its date is then that of the open. Should another writer make the
// archive meanwhile, the text is taken back out of that copy and checked
// in the usual way.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lbr/lbr.h"
#include "lbr/lbrflush.h"
#include "lbr/rcsdump.h"
#include "lbr/rcsrev.h"
#include "lbr/sidebyside.h"

// Revisions of one archive out of one parse and one walk down from the
// head (the rows of one file in a batched fetch): LbrRcs handles of that
// archive and one of the revisions, given it, read from here. One text is
// read at a time.
class LbrRcsTexts {
public:
    // file: the archive as LbrRcs names it. False with the error when
    // the archive cannot be read; a revision that cannot be checked out
    // fails only its own reads.
    // heldOnly: revisions the archive has no revision of fail at once
    // with "no such revision", the walk going only as far down as those
    // it holds (for a check of which revisions are here: one not here
    // would fail anyway, whatever way it failed).
    bool Load(const StrPtr &file, int foldCase, const std::vector<StrBuf> &revs, Error *e, bool heldOnly = false);
    // The index of rev, or -1.
    int Find(const StrPtr &file, int foldCase, const StrPtr &rev) const;
    bool Select(int i, Error *e);
    int Read(char *buffer, int size) { return ckout->Read(buffer, size); }
    RcsArchive *Archive() { return archive.get(); }
    // The archive read (null once let go).
    const RcsSource *Source() const { return vfile ? vfile->Map() : nullptr; }

private:
    friend class LbrRcsKeptReads;
    StrBuf file;
    int foldCase = 0;
    std::vector<StrBuf> revs;
    std::vector<int> walked;   // each rev's index in the walk, -1 when not held
    // Looked up by the number as it stands, without a string made of it.
    struct NumberHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    // When set, Find looks here: the revisions held, by number.
    std::unordered_map<std::string, int, NumberHash, std::equal_to<>> index;
    bool indexed = false;
    std::unique_ptr<RcsVfile> vfile;
    std::unique_ptr<RcsArchive> archive;
    std::unique_ptr<RcsCkout> ckout;
};

// The RCS revisions of one archive that a batch of rows reads (a batched
// fetch, a claim of the archive pull): read one at a time, each would
// parse the archive and walk down from the head again, the square of the
// history over a file's many revisions. Here they come out of one
// LbrRcsTexts, made when the first of them is read.
class LbrRcsBatchTexts {
public:
    // heldOnly: as LbrRcsTexts::Load takes it.
    explicit LbrRcsBatchTexts(bool held = false) : heldOnly(held) {}
    void Add(const StrPtr &rev) { revs.emplace_back(rev); }
    size_t Count() const { return revs.size(); }
    // Reads of lbr, a handle of this archive, come from the batch's texts
    // when it is an RCS handle; true when this call made them.
    bool Use(Lbr *lbr);
    // The archive is about to change: what was read of it goes.
    void Forget() {
        tried = false;
        texts.reset();
    }

private:
    std::vector<StrBuf> revs;
    bool heldOnly = false;
    bool tried = false;
    std::shared_ptr<LbrRcsTexts> texts;
};

class LbrRcs;

// What a run of check-ins into one archive leaves known, for the next
// run into it: a replica catching up checks in one claim or batch after
// another into each archive, and each run parsed the archive again and
// walked down its history for its new revisions' neighbours. The archive
// as the run wrote it (where each string went in the file written, read
// from that file by the next run) and the texts of its revisions (those
// that went in and those read next to them, up to the bound) are kept
// while the archive is the very file that run wrote: its device, inode,
// size, modification and change times, the change time as the rename
// into place left it.
// Any other archive, or the same one changed since, drops them. Which
// revisions that file holds is kept too: the replica's check of whether
// a claimed revision is here then needs no read of the archive to find it
// absent.
class LbrRcsKeptTexts {
public:
    static constexpr int64_t Bound = 64 << 20;
    void Clear();
    size_t Count() const { return texts.size(); }
    // Whether the archive itself is kept for the next run.
    bool HoldsArchive() const { return parsed != nullptr; }
    // Whether the archive of l, as it is now, holds no revision l.Rev():
    // it is the very file the last run wrote, or that run's new copy still
    // waits in its flush batch (which holds the archive's lock, so the
    // archive is the one the run read and the copy holds all it held).
    // False when that cannot be told without reading the archive.
    bool Absent(const LbrRcs &l) const;

private:
    friend class LbrRcs;
    // Whether the archive at path, the file st describes, is still the
    // one the texts are of.
    bool Current(const StrPtr &path, const struct stat *st) const;
    // Whether st is the file the last run wrote, once renamed into place.
    bool Placed(const struct stat &st) const;
    std::shared_ptr<RcsSpool> Text(const StrPtr &rev) const;
    // For an archive about to be written as `written`.
    void Add(const StrPtr &rev, std::shared_ptr<RcsSpool> text);
    StrBuf archive;
    StrBuf copy;                          // the new copy's own name, while it waits in a batch
    struct stat id = {};                  // that copy as written
    std::shared_ptr<LbrRenamed> placed;   // and as it stands once renamed over the archive
    // What the run wrote, its strings places in that file (in no source
    // until the next run maps it), and the file's size.
    std::unique_ptr<RcsArchive> parsed;
    int64_t parsedSize = 0;
    std::unordered_set<std::string> names;   // every revision it holds
    // Each text with its size when kept: a check-in may move a text it
    // shares to a file later, which leaves the spool's own size at 0.
    std::map<std::string, std::pair<std::shared_ptr<RcsSpool>, int64_t>> texts;
    int64_t bytes = 0;
};

class LbrRcs : public Lbr {
public:
    LbrRcs(const StrPtr &f, const StrPtr &r) : Lbr(f, r) {}
    ~LbrRcs() override;

    int Open(int mode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    int Read(char *buffer, int size, Error *e) override;
    void Close(Error *e) override;
    int Exists() override;
    void SetModTime(int t) override { modTime = t; }
    void Checkin(Error *e) override;
    void CheckinInto(LbrFlushBatch *batch, Error *e) override;
    int ModTime(Error *e) override;
    void Delete(Error *e) override;
    const char *FileName() override;
    // Reads come from texts when they hold this archive's revision.
    void UseTexts(std::shared_ptr<LbrRcsTexts> t) { texts = std::move(t); }
    // The check-in is a run of one (CheckinMany) with kept.
    void UseKept(LbrRcsKeptTexts *k) { kept = k; }
    // No writing straight into a new archive's copy: other revisions of
    // the archive are checked in with this one (CheckinMany).
    void NoStream() { noStream = true; }
    // The caller found no archive a moment ago: a write makes the new
    // archive's copy without looking for one again (the check-in finds one
    // made meanwhile, under its lock).
    void NotThere() { notThere = true; }
    // The text's size as the sender announced it (-1 unknown): room for
    // it is made once rather than grown as it comes, up to a bound, since
    // the figure is the sender's word.
    void ExpectSize(int64_t n) { expected = n; }
    // Revisions of one archive, each written and closed, checked in with
    // one parse and one rewrite (trunk revisions by their numbers, others
    // in the order given); on a failure nothing of them is checked in.
    // All name the same file.
    static void CheckinMany(const std::vector<LbrRcs *> &revs, LbrFlushBatch *batch, Error *e);
    // The same with the neighbours' texts taken from kept where it holds
    // them for this archive as it is, and kept there for the next run
    // (the new texts move there: the revisions are spent).
    static void CheckinMany(const std::vector<LbrRcs *> &revs, LbrFlushBatch *batch, LbrRcsKeptTexts *kept, Error *e);
    // The MD5 of each revision's text as written and closed (32 upper-case
    // hex digits), those of a long run made side by side; empty for one
    // whose text cannot be read back (one written straight into a new
    // archive's copy, one whose file fails: its error in unread).
    static void WrittenDigests(const std::vector<LbrRcs *> &revs, std::vector<StrBuf> &out, std::vector<Error> &unread);
    // Digests on up to this many threads (no more than the cores), one for
    // each run of this many.
    static constexpr size_t DigestThreads = 8;
    static constexpr size_t DigestsPerThread = 64;
    static size_t DigestThreadsFor(size_t texts) {
        return std::min(SideBySideThreads(DigestThreads), texts / DigestsPerThread);
    }
    // Whether the digests of a run of so many texts are made side by side.
    static bool DigestsSideBySide(size_t texts) { return DigestThreadsFor(texts) > 1; }
    // The archive's history as metadata records on standard output.
    void DumpMetadata(Error *e) { RcsDumpMetadata(file, foldCase, e); }

private:
    static void CheckinRun(const std::vector<LbrRcs *> &revs, LbrFlushBatch *batch, LbrRcsKeptTexts *kept, Error *e);
    void FreeRead();
    // Opens the new archive's copy for the text when this revision can be
    // the archive's first; false to write the usual way.
    bool OpenStream(Error *e);
    // The streamed text back in temp (the archive was made meanwhile).
    void Unstream(Error *e);
    void NewTemp();
    void DropWriteBack();

    std::unique_ptr<RcsSpool> temp;
    std::unique_ptr<FileSys> stream;   // the new archive's copy, written through
    int streamWriteBack = -1;          // a descriptor of it once closed, for its batch
    int streamBuffer = 0;              // its write buffer's size
    std::unique_ptr<RcsVfile> vfile;
    std::unique_ptr<RcsArchive> archive;
    std::unique_ptr<RcsCkout> ckout;
    int modTime = 0;
    bool noStream = false;
    bool notThere = false;
    int64_t expected = -1;
    std::shared_ptr<LbrRcsTexts> texts;
    LbrRcsKeptTexts *kept = nullptr;
    bool fromTexts = false;
    std::unique_ptr<RcsVfile> nameCache;
    StrBuf nameText;
};
