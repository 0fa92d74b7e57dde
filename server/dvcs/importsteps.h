// Steps an import command shares (unzip, the receiving side of push): the
// imported files' locks, released on every way out once taken; the commit
// under the commit lock; the report of the engine's results.
#pragma once

#include <cstddef>
#include <string>

#include "support/error.h"

class Dm;
class DmUnzipData;
class ProgressReport;
class Rh;
class StrPtr;

// The imported files' locks, unlocked when it goes (or at Release) once
// held. Begin records them first in a file of the server root's
// "server.imports" directory, locked while this import lives: an import
// killed before it unlocked leaves its record, and the next start, import
// or fetch clears the rows it names (ClearDeadImports).
struct ImportFileLocks {
    Rh *rh;
    DmUnzipData &engine;
    bool exclusive;
    bool held = false;
    int recordFd = -1;
    std::string record = {};
    ~ImportFileLocks() { Release(); }
    // Records the files about to be locked; then held.
    void Begin(Error *e);
    void Release();
};

// Unlocks the files of every import whose record no living import holds,
// and removes its record.
void ClearDeadImports(Rh *rh, Error *e);
// The same when the server starts (before it serves anyone), through the
// start's own data manager with its journal open; root: the server root.
void ClearDeadImportsAtStart(Dm *dm, const StrPtr &root, Error *e);

// Takes the commit lock, commits under the engine's table locks, waits for
// the journal and records the newest change. concurrent: first refuses a
// head that moved here since the analysis.
void CommitImport(Rh *rh, DmUnzipData &engine, ProgressReport *revisions, bool concurrent, int &first, int &last,
                  Error *e);

// Every result item as a message, or each change as a tagged record.
// skip: 1 no changes, 2 no revisions, 4 no integrations.
void ReportImportResult(Rh *rh, DmUnzipData &engine, int skip);

// The server's temporary directory: TEMP, else TMP, else /tmp.
std::string ImportTempDir();
// Writes all of it; false on a failed write.
bool WriteWhole(int fd, const char *p, size_t length);
