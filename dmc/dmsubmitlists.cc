/*
 * Walks the result lists of a submit one row at a time: Next hands out a pointer into rows, moves
 * the cursor on, and returns null at the end.
 */
#include "dmc/dmsubmitlists.h"

DmSubmitFixes::DmSubmitFixes(Dm *, int, int, Error *) {}
const DmpSubmitFixes *DmSubmitFixes::Next() { return cursor < Count() ? &rows[(size_t)cursor++] : nullptr; }
DmSubmitChanges::DmSubmitChanges(DmFileArgs *, Error *) {}
const DmpSubmitChanges *DmSubmitChanges::Next() { return cursor < Count() ? &rows[(size_t)cursor++] : nullptr; }
void DmSubmitChanges::Report(const DmpSubmitChanges &, Error *) {}
DmChangedRevs::DmChangedRevs(DmFileArgs *, ViewMap *, int, Error *) {}
const DmpChangedRev *DmChangedRevs::Next() { return cursor < Count() ? &rows[(size_t)cursor++] : nullptr; }
// Keeps the working row alone, not the whole result row.
void DmChangedRevs::Put(const DmpChangedRev &row, Error *) { unchanged.push_back(row.work); }
void DmChangedRevs::ReportUnchanged(const DmpChangedRev &, int, Error *) {}
void DmChangedRevs::ReportRefresh(const DmpChangedRev &, Error *) {}
