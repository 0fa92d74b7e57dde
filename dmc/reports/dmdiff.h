// DmDiffData: the workspace files of one diff argument, each paired with
// the depot revision it is compared with. DmDiff2Data: two sets of depot
// revisions paired through a map (a branch view, a stream and its parent,
// or the two arguments). Both read under one lock set into memory; the
// handler then asks the client about each file, or diffs each pair.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbArray;
class DbLockSet;
class DbPipe;
class DmFileArgs;
class EntityLocks;
class ViewMap;

struct DmpDiff {
    DmrWorking work;                // empty when the file is not opened
    DmrHave have;                   // empty when the client has no revision
    DmrRev rev;                     // the revision compared with
    int32_t change = 0, date = 0;   // keyword values, 0 when unset
    StrBuf cfile;                   // the workspace file, client syntax
    int32_t type = 0;               // the type sent to the client
};

// The header of a workspace file: with "u" in the flags the two unified
// lines, else "==== file#rev - local ====" and the type of a binary file.
void DmDiffHeader(const DmrRev &rev, int type, const StrPtr &localPath, const StrPtr &diffFlags, bool newTypes,
                  Error *e);

class DmDiffData {
public:
    // Modes: which workspace files, compared with which revisions.
    enum Mode {
        OPENED = 0,     // opened files, their working revisions
        LIMITS = 1,     // files against the argument's revision limits
        FORCE = 2,      // every file the client has (-f)
        UNOPENED = 3,   // files the client has and has not opened
        TAMPERED = 4,   // files opened for branch, import or integrate
        UNIFIED = 5,    // as OPENED, for unified output
        SHELF = 6,      // opened files against a shelf
    };

    // max: files kept (0 all); locks: the command's, for the client's
    // shared "clientEntity" lock, or null.
    DmDiffData(DmFileArgs &args, int mode, int max, bool ignoreChangeView, const StrPtr &diffFlags, EntityLocks *locks,
               Error *e);
    ~DmDiffData();
    DmDiffData(const DmDiffData &) = delete;
    DmDiffData &operator=(const DmDiffData &) = delete;

    const DmpDiff *NextFile();
    void FmtHeader(const DmpDiff &row, const StrPtr &localPath, bool newTypes, Error *e) const;
    void NoRows(const StrPtr &arg, Error *e);

private:
    void Load(DbPipe *chain, DbPipe *probe, Error *e);

    size_t next = 0;
    std::vector<DmpDiff> rows;
    int mode;
    const StrPtr &flags;
    int candidates = 0;
    int innerMask = 0;
    int max;
    bool shelf = false;
    std::unique_ptr<DbLockSet> lockSet;
    std::unique_ptr<DbArray> revRows;
    std::unique_ptr<DbPipe> chain;
};

// One pair of diff2: flags 1 left only, 2 right only, 4 the types differ,
// 8 the content may differ.
struct DmpDiff2 {
    enum { LEFT = 1, RIGHT = 2, TYPES = 4, CONTENT = 8 };
    DmrRev left;
    StrBuf file;   // the left file translated to the right side
    DmrRev right;
    int32_t flags = 0;
};

class DmDiff2Data {
public:
    DmDiff2Data(DmFileArgs &left, DmFileArgs &right, const StrPtr *branch, const StrPtr *stream, const StrPtr *parent,
                bool quiet, bool api57, bool api67, bool fFlag, bool streamImplied, bool ignoreChangeView, Error *e);
    ~DmDiff2Data();
    DmDiff2Data(const DmDiff2Data &) = delete;
    DmDiff2Data &operator=(const DmDiff2Data &) = delete;

    DmpDiff2 *NextPair();
    // Clears the content flag when both digests are given and equal.
    void CompareDigests(DmpDiff2 &pair, const StrPtr &leftDigest, const StrPtr &rightDigest);
    void FmtHeader(const DmpDiff2 &pair, bool newTypes, Error *e) const;
    // diffable: the two sides are compared as text.
    void FmtUnifiedHeader(const DmpDiff2 &pair, bool diffable, Error *e) const;
    void NoRows(const StrPtr *left, const StrPtr *right, Error *e);

private:
    size_t next = 0;
    std::vector<DmpDiff2> rows;
    std::unique_ptr<ViewMap> map, reverse;
    std::unique_ptr<DbLockSet> lockSet;
    std::unique_ptr<DbPipe> leftSource;
    std::unique_ptr<DbPipe> chain;
    bool api57, api67;
    int identical = 0;
    bool quiet;
};
