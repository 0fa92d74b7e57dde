// The submit command's small lists beside the main procedure: the jobs a
// change fixes, the user's numbered pending changes holding files (for the
// hint when the default change has nothing to submit), and after the
// commit the change's files with their shelved rows and heads. Each runs
// one query under its own locks when built and hands the rows out once.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmFileArgs;
class ViewMap;

struct DmpSubmitFixes {
    DmrFix fix;
    DmrJob job;
};

class DmSubmitFixes {
public:
    DmSubmitFixes(Dm *dm, int change, int usePreloaded, Error *e);
    const DmpSubmitFixes *Next();
    int Count() const { return (int)rows.size(); }

private:
    std::vector<DmpSubmitFixes> rows;
    int cursor = 0;
};

using DmpSubmitChanges = DmrWorking;

class DmSubmitChanges {
public:
    explicit DmSubmitChanges(DmFileArgs *args, Error *e);
    const DmpSubmitChanges *Next();
    int Count() const { return (int)rows.size(); }

private:
    std::vector<DmpSubmitChanges> rows;
    int cursor = 0;
};

struct DmpChangedRev {
    DmrWorking work;
    DmrWorking shelved;
    DmrRev head;
    int32_t inShelf = 0;   // 2 when the shelved side supplied the row
};

class DmChangedRevs {
public:
    // shelfMap: the change's shelved client paths (null: no shelved side).
    DmChangedRevs(DmFileArgs *args, ViewMap *shelfMap, int change, Error *e);
    const DmpChangedRev *Next();
    int Count() const { return (int)rows.size(); }
    int ShelvedCount() const { return shelvedCount; }
    void Put(const DmpChangedRev &row, Error *e);
    const std::vector<DmrWorking> &Unchanged() const { return unchanged; }

private:
    std::vector<DmpChangedRev> rows;
    std::vector<DmrWorking> unchanged;
    int cursor = 0;
    int shelvedCount = 0;
};
