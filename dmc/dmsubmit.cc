/*
 * Holds the settings and stream names of one submit, taken over at construction, and then passes
 * the file arguments to Plan.
 */
#include "dmc/dmsubmit.h"

#include "dm/dmfileargs.h"
#include "dmc/dmintegopen.h"

DmSubmitData::DmSubmitData(DmFileArgs *args, DmFileArgs *viewArgs, const StrPtr *cs, const StrPtr *sr,
                           const StrPtr *ps, int changeNumber, int reopenFiles, int unicodeServer, int utf16,
                           int resolveLevel, int inTaskStream, int shelf, int edge, const StrPtr *shelfClient,
                           const StrPtr *current, ViewMap *imports, Error *e)
    : reopen(reopenFiles), taskStream(inTaskStream), serverUnicode(unicodeServer), clientKnowsUtf16(utf16),
      clientResolveLevel(resolveLevel), shelfMode(shelf), edgeSubmit(edge), importMap(imports),
      integPipe(new DmIntegOpen), change(changeNumber) {
    if (cs) clientStream.Set(*cs);
    if (sr) streamRoot.Set(*sr);
    // The flag records that a parent was given at all, which an empty parentStream alone could not
    // tell.
    if (ps) { parentStream.Set(*ps); hasParentStream = 1; }
    if (current) currentClient.Set(*current);
    Plan(args, viewArgs, changeNumber, shelfClient, e);
}

// Defaulted here, where DmIntegOpen is a complete type for the clean-up of integPipe.
DmSubmitData::~DmSubmitData() = default;

void DmSubmitData::Plan(DmFileArgs *, DmFileArgs *, int, const StrPtr *, Error *) {}
