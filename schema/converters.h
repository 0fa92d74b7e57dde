// Converters between older record versions and the current layouts, and the
// stored form of have rows. An upgrade runs after a row of an older version
// was read into the current row (columns the current layout lacks are in
// the scratch row of the older layout, or it is null); a downgrade runs on a
// copy of the current row before it is written in the older form, filling
// the scratch row.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

// Depot file types were 16 bits wide in the oldest layouts.
int32_t FileTypeWiden(int32_t old);
int32_t FileTypeNarrow(int32_t t);
// The oldest layouts' type code 0x21 (in the bits 0x2F) is type 4.
int32_t FileTypeOldFix(int32_t t);

// Stored form of a have row's depot path: a shared tail with the client
// path is cut and the leading "//" replaced by two hex digits of where the
// tail begins in the client path ("//depot/a/b.c" under "//ws/a/b.c" is
// stored as "04depot").
void HaveShortenDepot(StrBuf &depot, const StrPtr &client);
void HaveRestoreDepot(StrBuf &depot, const StrPtr &client);

void CvHavePrePack(void *row);
void CvHavePostUnpack(void *row);

void CvCountersUp(void *row, void *scratch);
void CvCountersDown(void *row, void *scratch);
void CvCountersDownOld(void *row, void *scratch);
void CvGroupDown8(void *row, void *scratch);
void CvGroupDown5(void *row, void *scratch);
void CvGroupUp7(void *row, void *scratch);
void CvGroupUp6(void *row, void *scratch);
void CvGroupUp3(void *row, void *scratch);
void CvGroupUp1(void *row, void *scratch);
void CvTriggerUp2(void *row, void *scratch);
void CvTriggerUp1(void *row, void *scratch);
void CvProtectUp4(void *row, void *scratch);
void CvProtectUp3(void *row, void *scratch);
void CvProtectUp2(void *row, void *scratch);
void CvProtectUp1(void *row, void *scratch);
void CvProtectUp0(void *row, void *scratch);
void CvProtectDown4(void *row, void *scratch);
void CvDepotUp0(void *row, void *scratch);
void CvDomainUp5(void *row, void *scratch);
void CvDomainDown5(void *row, void *scratch);
void CvDomainUp4(void *row, void *scratch);
void CvDomainUp0(void *row, void *scratch);
void CvDomainDown0(void *row, void *scratch);
void CvTemplateUp1(void *row, void *scratch);
void CvTemplateDown1(void *row, void *scratch);
void CvViewUp0(void *row, void *scratch);
void CvReviewUp0(void *row, void *scratch);
void CvResolveUp0(void *row, void *scratch);
void CvResolveDown0(void *row, void *scratch);
void CvHaveUp1(void *row, void *scratch);
void CvHaveUp0(void *row, void *scratch);
void CvHaveDown1(void *row, void *scratch);
void CvLocksUp0(void *row, void *scratch);
void CvRevDown8(void *row, void *scratch);
void CvRevDown7(void *row, void *scratch);
void CvRevDown5(void *row, void *scratch);
void CvRevUp6(void *row, void *scratch);
void CvRevUp5(void *row, void *scratch);
void CvRevUp4(void *row, void *scratch);
void CvRevUp2(void *row, void *scratch);
void CvWorkingUp7(void *row, void *scratch);
void CvWorkingUp5(void *row, void *scratch);
void CvWorkingUp4(void *row, void *scratch);
void CvWorkingUp1(void *row, void *scratch);
void CvWorkingUp0(void *row, void *scratch);
void CvWorkingDown5(void *row, void *scratch);
void CvChangeDown1(void *row, void *scratch);
void CvFixUp0(void *row, void *scratch);
void CvRepoUp1(void *row, void *scratch);
void CvSendqUp0(void *row, void *scratch);
