// DmAnnotateData: for one annotate argument, read under one lock set, the
// files to annotate and for each the chains of revisions whose contents
// the command feeds, oldest first, to the line annotation engine.
//
// A file's first revision array holds its own revisions within the
// argument's limits, newest first; with follow-branch the revisions of the
// file it was branched (copied, moved) from follow in the same array, from
// the source revision down, and so on through the sources' own sources.
// With follow-all each source an integration reached gets an array of its
// own, and the integration credits between the files are collected; a
// source that a later credit reaches at a higher revision is listed again
// from there.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/msggroups.h"
#include "support/strbuf.h"

class DmFileArgs;
class DbPipe;

struct MsgDmAnnotate {
    // clang-format off
    static constexpr ErrorId Header = {ErrorOf(MsgGroup::Dm, 182, E_INFO, EV_NONE, 5),
        "%depotFile%%depotRev% - %action% %change% (%type%)"};
    static constexpr ErrorId MaxSize = {ErrorOf(MsgGroup::Dm, 183, E_FAILED, EV_TOOBIG, 1),
        "File size exceeds %'dm.annotate.maxsize'% (%maxSize% bytes)."};
    // clang-format on
};

struct DmAnnotateQuery {
    bool followBranch = false;   // -i
    bool followAll = false;      // -I
    bool omitPromoted = false;   // -p with -I: no credits from sparse revisions
    bool users = false;          // -u: load each line's change
};

// One integration credit: lines of fromFile between startRev and endRev
// brought into toFile at toRev.
struct DmpDeltasCredit {
    StrBuf fromFile;
    int startRev = 0, endRev = 0;
    StrBuf toFile;
    int toRev = 0;
};

class DmAnnotateData {
public:
    DmAnnotateData(DmFileArgs &args, const DmAnnotateQuery &q, Error *e);
    ~DmAnnotateData();

    // The next file's newest collected revision, its first array made
    // current; null at the end.
    const DmrRev *NextFile();
    // -I: the next revision array of the file made current, its newest
    // row; null at the end.
    const DmrRev *NextSource();
    // The next row of the current array, oldest first.
    const DmrRev *PrevRev();
    const DmpDeltasCredit *NextCredit();
    // -u: the change row read for a revision's change.
    const DmrChange *ChangeOf(int change) const;

    int MaxRev() const { return maxRev; }
    int MaxChange() const { return maxChange; }
    int LongestUser() const { return longestUser; }

    void FormatHeader(const DmrRev &r, int actionLevel, bool newTypes, Error *e) const;
    void NoRows(const StrPtr &arg, Error *e);

private:
    struct File {
        DmrRev head;
        std::vector<std::vector<DmrRev>> lists;
        std::vector<DmpDeltasCredit> credits;
    };
    struct Tables;
    bool Track(Tables &t, const DmrRev &r, Error *e);
    bool IntegsInto(Tables &t, const StrPtr &file, std::vector<DmrInteged> &out, Error *e);
    // Appends a file's revisions from key's down (all of them, no limits).
    bool AppendFrom(Tables &t, std::vector<DmrRev> &list, const StrPtr &file, int rev, Error *e);
    bool Follow(Tables &t, std::vector<DmrRev> &list, Error *e);
    bool Credits(Tables &t, File &f, const StrPtr &file, int rev, std::map<std::string, int> &toVisit, Error *e);

    DmAnnotateQuery q;
    DmFileArgs *args = nullptr;
    std::vector<File> files;
    int fileIndex = -1, sourceIndex = -1;
    size_t revCursor = 0, creditCursor = 0;
    int maxRev = 1, maxChange = 1, longestUser = 0;
    int64_t maxSize = 0;
    std::map<int, DmrChange> changes;
    const ErrorId *reason = nullptr;
};
