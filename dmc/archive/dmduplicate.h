// DmDuplicateData: revision history copied from one path to another as if
// the target revisions had always been there. Each source revision gets a
// target revision of the same number, change, date, type and digest that
// shares the source's archive as a lazy copy, with the source's
// integration records. The row list is read whole, under one lock set,
// before anything is written; each row is then written under its own.
#pragma once

#include <memory>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class DmFileArgs;
class Dm;
class ViewMap;

struct DmpDup {
    enum State { Ready = 0, Exists = 1, Opened = 2, NotLocal = 3 };
    DmrRev source;
    DmrRev target;   // target.REdfile is the translated file
    DmrLocks lock;   // a client's opened row of the target (Opened)
    int state = Ready;
};

struct DmpDupChange {
    int change = 0;
    StrBuf root;
};

class DmDuplicateData {
public:
    DmDuplicateData(DmFileArgs &source, DmFileArgs &target, bool quiet, Error *e);
    ~DmDuplicateData();
    DmDuplicateData(const DmDuplicateData &) = delete;
    DmDuplicateData &operator=(const DmDuplicateData &) = delete;

    // The next row or change of the lists, null at their end.
    DmpDup *Next();
    DmpDupChange *NextChange();

    // Writes a Ready row's target revision, its head, change index,
    // attribute reference and integration records.
    void Duplicate(DmpDup &row, Error *e);
    // The row's message by its state.
    static void Report(const DmpDup &row, Error *e);
    // When the source argument selected nothing: why.
    void ReportNone(const StrPtr &arg, Error *e);
    // The change's root: the common directory of its files with "..." or
    // "*".
    void ChangeRoot(DmpDupChange &c, Error *e);

    // Depot file to archive file pairs of the lazy copies written.
    ViewMap &ArchiveSharing() { return *sharing; }

private:
    Dm *dm;
    std::vector<DmpDup> rows;
    std::vector<DmpDupChange> changes;
    size_t cursor = 0, changeCursor = 0;
    bool selected = false;
    std::unique_ptr<ViewMap> relate;
    std::unique_ptr<ViewMap> sharing;
    const ErrorId *mapEmpty = nullptr;
    const ErrorId *pipeReason = nullptr;
};
