// LbrRcsKeptReads: what a connection that serves archive revisions to
// another server (the master's side of a replica's pull) keeps of the last
// RCS archive it read, for its next requests. A replica that fell behind
// asks for an archive's revisions in the order of their numbers as text
// (1.1, 1.10, 1.100 ...), a batch at a time, so each batch reached down to
// the archive's oldest revisions and walked its whole history again. Here
// one parse and one walk serve them all: the walk keeps the texts of the
// trunk revisions it passes as well as those asked for, while the archive
// is the very file read (device, inode, size, modification and change
// times) and what is kept fits the bound. Another archive, or the archive
// changed since (checked in again, replaced), is read again.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "lbr/lbrrcs.h"

class LbrRcsKeptReads {
public:
    static constexpr int64_t Bound = 64 << 20;
    explicit LbrRcsKeptReads(int64_t b = Bound) : bound(b) {}

    // Reads of lbr (a handle of one archive revision) come from what is
    // kept of its archive when that holds its revision and the archive is
    // unchanged; else from one parse and walk for wanted (the revisions of
    // lbr's archive the request reads, its own among them) and the trunk
    // revisions on the way down to them, kept for what follows. False when
    // lbr is no RCS handle or its archive cannot be read that way: it
    // reads the archive itself, and fails there as it would.
    bool Use(Lbr *lbr, const std::vector<StrBuf> &wanted);
    // A request ended: texts that may not be kept past it go, and the
    // archive of those kept is let go until the next request maps it
    // again (an archive deleted or replaced meanwhile is not held open).
    void EndRequest();
    void Clear();

private:
    bool Load(LbrRcsTexts &t, const StrPtr &file, int foldCase, const std::vector<StrBuf> &wanted, Error *e);
    // The kept texts' archive mapped again if it was let go; false when
    // the file there is no longer the one read.
    bool Remap();
    // The rest of the kept texts' walk, and the revisions it passed found.
    void FinishWalk();
    // Whether the kept texts hold rcs's revision.
    bool Found(LbrRcs &rcs);

    int64_t bound;
    std::shared_ptr<LbrRcsTexts> texts;
    StrBuf path;   // the archive file read
    // The last handle's file and the archive file it names.
    StrBuf named, archive;
    int namedFold = 0;
    struct stat id = {};
    bool lasting = false;    // may serve later requests
    bool released = false;   // the archive let go between requests
    size_t spares = 0;       // revisions from here on are found once the walk is done
};
