// ThreeWayMerge: merges two edited versions of a file (leg 1 and leg 2)
// against their base. The three pairs are diffed and the files are cut
// into chunks: unchanged, changed in one leg, changed alike, conflict. The
// result is read as pieces, each a run of bytes of one file with bits:
//   1 base, 2 leg 1, 4 leg 2, 8 in the merged result, 16 conflict.
// Each part of a chunk ends with a piece of its bits and length 0; a
// changed chunk starts with a boundary piece (bits 15, length 0).
#pragma once

#include <memory>

#include "diff/diffanalyze.h"
#include "diff/diffoptions.h"
#include "diff/diffsequence.h"

class ThreeWayMerge {
public:
    enum Chunk { None = 0, Leg1 = 1, Leg2 = 2, Both = 3, Conflict = 4, Unchanged = 5 };

    ThreeWayMerge() = default;
    ~ThreeWayMerge();

    void Open(FileSys *base, FileSys *leg1, FileSys *leg2, const DiffOptions &opts, int lineEnds, Error *e);
    // The next piece: its bits, with up to size bytes in buffer and the
    // count in *length; 0 at the end.
    int Read(char *buffer, int size, int *length);
    // True when a file could not be read again for a piece: the pieces
    // ended there (Read gave 0 early) and the error goes into e. A merge
    // is whole only when this is false after the last piece.
    bool ReadFailed(Error *e) const;
    int NextChunk();
    static const char *BitsName(int bits);

private:
    struct Seq {
        std::unique_ptr<DiffSequence> s;
        int start = 0;   // the current chunk's first token (and read cursor)
        int end = 0;     // the position reached
    };
    struct Run {
        int x0, x1, y0, y1;
    };
    struct Dist {
        int b1s, b1e, l1s, l1e, b2s, b2e, l2s, l2e, c1s, c1e, c2s, c2e;
        bool run1Empty, run2Empty;
    };

    Run CurrentRun(DiffAnalyze &d, size_t &cursor, int posX, int posY, int nx, int ny);
    Dist Distances();
    void Extend();
    bool AllAtEnd() const;
    void StartPart(Seq &q, int bits);

    int chunk = None;
    int mode = 0;
    int readState = 0;
    int previous = 0;
    int chunkState = 0;
    bool xflag = false;
    std::unique_ptr<DiffAnalyze> df1, df2, df3;
    size_t cur1 = 0, cur2 = 0, cur3 = 0;
    Seq base, leg1, leg2;
    std::unique_ptr<FileSys> emptyBase;
    int lineEnds = 0;

    // The part being read.
    Seq *source = nullptr;
    int partBits = 0;
    int cursor = 0;
    bool inPart = false;
};
