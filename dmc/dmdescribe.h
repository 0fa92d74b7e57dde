// DmDescribeData: one change with its revisions (each with the prior
// revision of its file, for differences) or, for a pending change, its
// opened files; read under one lock set into memory.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DmFileArgs;

class DmDescribeData {
public:
    // shortForm: no differences wanted; force: restricted changes of
    // others shown; max: files listed (0 all).
    DmDescribeData(DmFileArgs &args, int change, bool shortForm, bool force, int max, Error *e);

    bool Found() const { return found; }
    const DmrChange &Change() const { return change; }
    bool Submitted() const { return change.CHstatus & 0x01; }
    const StrPtr &Description() const { return desc; }
    // Revisions of a submitted change, file order; Prior(i) has RErev 0
    // when the file has no earlier revision.
    const std::vector<DmrRev> &Revs() const { return revs; }
    const DmrRev &Prior(size_t i) const { return priors[i]; }
    // Whether the revision and its prior are compared as text.
    bool Diffable(size_t i) const;
    const std::vector<DmrWorking> &Opened() const { return opened; }

    void NoRows(const StrPtr &arg, Error *e);

private:
    bool found = false;
    DmrChange change;
    StrBuf desc;
    std::vector<DmrRev> revs, priors;
    std::vector<DmrWorking> opened;
};
