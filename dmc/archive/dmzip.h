// DmZipData: the zip exporter. One selection (by file arguments, by change
// numbers or one shelved change) collects, under peek locks, the changes,
// revisions, contexts, integrations, shelved files, fixes and traits of a
// bundle into arrays; the writers then put them into a zip as the bundle's
// journal entries, and the archive walk hands out the revisions whose
// content the caller copies in.
//
// Bundle entries in writing order: "MANIFEST"; "changedata.jnl" (change and
// description pairs, then db.rev records) or "shelfdata.jnl" (change,
// description, db.revsh, db.workingx, db.resolvex); "fixdata.jnl" and
// "traitdata.jnl" when there is any; "contextdata.jnl" (not for a shelf);
// "integrationdata.jnl" when integrations are included; the archive
// entries "<archive file without //>/<archive revision>".
#pragma once

#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/protolevels.h"
#include "support/strbuf.h"

class DbLockSet;
class DbPipe;
class DbSchema;
class Dm;
class DmFileArgs;
class DmServices;
class ProgressReport;
class ViewMap;
class ZipWriter;

// A selected revision and its depot file as the bundle names it.
struct DmpExportedRevision {
    DmrRev rev;
    StrBuf MPdfile;
};

class DmZipData {
public:
    // remote: the remote spec whose DepotMap maps the names (null: none).
    DmZipData(DmFileArgs &args, DmServices *services, Dm *dm, const StrPtr *remote, bool includeIntegrations, Error *e);
    ~DmZipData();
    DmZipData(const DmZipData &) = delete;
    DmZipData &operator=(const DmZipData &) = delete;

    // Writes for a partner at that schema level (ignored unless above 0).
    void ForcePartnerLevel(int level);
    void SetDepotMap(ViewMap *map);   // taken over
    void SetMaxRevisionsPerFile(int n) { maxPerFile = n; }
    void SetManifestExtra(const StrPtr &line) { manifestExtra.Set(line); }
    bool CopyRcs() const { return copyRcs; }
    int ForcedLevel() const { return forcedLevel; }

    // Appends a change number to the change list (parsed; once only).
    void AddChangeArg(const StrPtr &text, Error *e);

    // The selections; each returns the number of revisions selected.
    int SelectFiles(DmFileArgs &args, ProgressReport *revisions, ProgressReport *integrations, Error *e);
    int SelectChanges(Error *e);
    int SelectShelf(const StrPtr &change, Error *e);
    // Why a file selection found nothing.
    void ReportNoRevisions(const StrPtr &arg, Error *e);
    int RevisionCount() const { return revisions->Count(); }
    int ChangeCount() const { return (int)changeList.size(); }
    // Whether the revision is still in db.rev (push's second pass).
    // Whether the row's revision is still in db.rev; now gets the row as it
    // stands (a push tells a since-purged revision from an obliterated one).
    bool RevisionStillPresent(const DmpExportedRevision &row, DmrRev *now, Error *e);

    // The writers, in this order; each only while e holds no failure.
    void WriteManifest(ZipWriter &zip, Error *e);
    void WriteChangeData(ZipWriter &zip, Error *e);
    void WriteContextData(ZipWriter &zip, Error *e);
    void WriteIntegrationData(ZipWriter &zip, Error *e);
    int HighestChange() const { return highestChange; }

    // The archive walk over the selected revisions.
    const DmpExportedRevision *NextArchive();
    void RewindArchives() { archiveCursor = 0; }
    bool WantsArchive(const DmpExportedRevision &row);
    // The archive file and revision that name the row's archive entry.
    void ArchiveEntryFor(const DmpExportedRevision &row, StrBuf &lbrFile, StrBuf &lbrRev);
    static void MakeArchiveEntryName(const StrPtr &lbrFile, const StrPtr &lbrRev, StrBuf &name);

    // Mapping of shelf and integration rows (a bundle under a depot map):
    // false when the row is left out; a mapped name that fails the name
    // check sets e.
    bool MapWorkingRow(DmrWorking &w, Error *e);
    bool MapResolve(DmrResolve &r, Error *e);
    bool MapIntegration(DmrInteged &i, Error *e);
    // Passes unless the row is half of a move whose other half is not in
    // the bundle.
    void CheckWholeMove(const DmpExportedRevision &row, Error *e);

    // The arrays, for the callers' reports and the tests.
    const DbArray &Revisions() const { return *revisions; }
    const DbArray &Contexts() const { return *contexts; }
    const DbArray &FromIntegrations() const { return *fromInteg; }
    const DbArray &IntoIntegrations() const { return *intoInteg; }

    // The "into" methods of the integration records.
    static bool IntoMethod(DmIntegHow how);

private:
    struct Probes;

    void AddChangeRows(const DmrChange &change, bool requireSubmitted, Error *e);
    bool FillMapped(DmpExportedRevision &row, Error *e);
    void AddTraitLot(int lot);
    void FindContext(const DmrRev &rev, Error *e);
    void AddContext(const DmrRev &context, bool keepLowest, Error *e);
    bool DepotTypeTaken(const StrPtr &depotFile);
    void SortArrays();
    void LoadIntegrations(ProgressReport *progress, Error *e);
    void LoadTraits(Error *e);
    void BuildChangeIndex();
    bool ProbeRev(DmrRev &row, Error *e);
    void OpenProbes(bool integrations, bool shelf);
    void CloseProbes();
    void MapRevisionCopy(const DmpExportedRevision &row, DmrRev &out, bool context);
    void ClearKeywordDigest(DmrRev &r);
    void WriteRows(ZipWriter &zip, const char *entry, const std::vector<std::pair<const char *, const void *>> &rows,
                   const DbRecord &layout, Error *e);
    bool Translate(const StrPtr &from, StrBuf &to);

    std::vector<int> changeList;
    int archiveCursor = 0;
    Dm *dm;
    DmServices *services;
    bool includeIntegrations;
    int maxPerFile = 0;
    int forcedLevel = LevelNone;
    bool copyRcs = true;
    StrBuf remoteName;
    bool remoteGiven = false;
    DmFileArgs &args;
    std::unique_ptr<ViewMap> depotMap;
    DbRecord exportedLayout;
    std::unique_ptr<DbArray> changes, descs, revisions, contexts, fromInteg, intoInteg, fixes, traits, working,
        resolves;
    std::vector<int> traitLots;
    std::vector<std::pair<int, int>> changeIndex;   // change, revision slot
    int shelfChange = -1;
    StrBuf manifestExtra;
    int highestChange = 0;
    const DbSchema *revLayout, *changeLayout, *descLayout, *integLayout, *fixLayout, *traitLayout, *workingLayout,
        *resolveLayout;
    std::unique_ptr<DbLockSet> ls;
    std::unique_ptr<Probes> probes;
    std::unique_ptr<DbPipe> revPipe;
};
