// DmDescribeData: one change with its revisions (each with the revision
// to compare it with: the prior revision of its file, or the moved-from
// one of a move), its shelved files, or, for a pending change, its opened
// files; and the jobs it fixes. Read under one lock set into memory.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "schema/vocabactions.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbTable;
class DmFileArgs;
class EntityLocks;
class ViewMap;

class DmDescribeData {
public:
    // shortForm: no differences wanted; shelved: the change's shelved
    // files instead of its opened ones; force: restricted changes of
    // others shown; max: files listed (0 all); entityLocks: the command's,
    // to read a shelf or a client's opened files under their shared
    // entity lock, or null.
    DmDescribeData(DmFileArgs &args, int change, const StrPtr &argText, bool shortForm, bool shelved, bool force,
                   int max, EntityLocks *entityLocks, Error *e);

    bool Found() const { return found; }
    const DmrChange &Change() const { return change; }
    bool Submitted() const { return change.CHstatus & 0x01; }
    // Files are revisions (a submitted change's, a task stream's change's
    // from db.revtx, or a shelf's with -S); otherwise they are the opened
    // files.
    bool HasRevisions() const { return source != PENDING; }
    bool ShowsShelf() const { return source == SHELVED; }
    const StrPtr &Description() const { return desc; }
    const std::vector<DmrRev> &Revs() const { return revs; }
    // The revision a file is compared with (no depot file when none).
    const DmrRev &Prior(size_t i) const { return priors[i]; }
    bool Diffable(size_t i) const { return diffable[i]; }
    // A move/add whose moved-from revision is known.
    bool Moved(size_t i) const { return revs[i].REaction == ActMoveAdd && priors[i].REdfile.Length(); }
    int MovedCount() const { return moved; }
    const std::vector<DmrWorking> &Opened() const { return opened; }
    const std::vector<DmrFix> &Fixes() const { return fixes; }
    // Informational messages of the query (a prior revision missing from
    // the revision table), one per file.
    const std::vector<Error> &Notes() const { return notes; }

    void NoRows(const StrPtr &arg, Error *e);

private:
    enum Source { SUBMITTED, OVERLAY, SHELVED, PENDING };

    void Load(DmFileArgs &args, bool shortForm, bool force, int max, Error *e);
    void SubmittedPriors(DmFileArgs &args, bool shortForm, Error *e);
    bool MovedFrom(ViewMap *access, DbTable *integ, const DmrRev &r, DmrRev &prior, Error *e);
    void ShelfBases(DmFileArgs &args, bool shortForm, const std::vector<DmrWorking> &shelf, Error *e);
    void ReadDescription(bool hide, Error *e);

    bool found = false;
    Source source = PENDING;
    DmrChange change;
    StrBuf desc;
    std::vector<DmrRev> revs, priors;
    std::vector<bool> diffable;
    std::vector<DmrWorking> opened;
    std::vector<DmrFix> fixes;
    std::vector<Error> notes;
    int moved = 0;
    struct Tables;
    Tables *tables = nullptr;
};
