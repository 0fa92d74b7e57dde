// Reload: an unloaded client, label or task stream comes back from its
// unload file into the live tables, and the file and its db.revux row go.
//
// The whole file is read and checked before any row is written: a record
// that cannot be placed stops the reload with the file, its revision row
// and every table as they were.
#pragma once

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmFileArgs;
class DmServices;
class EntityLocks;

class DmReloadData {
public:
    // serverId: the id the domain must be bound to, and the id a domain
    // reloaded from another server (remote) takes. localBinding: the
    // domain must be bound to serverId (a local reload on an edge server).
    DmReloadData(DmFileArgs *fileArgs, bool force, char typeLetter, const StrPtr &user, const StrPtr &name,
                 const StrPtr &serverId, bool localBinding, bool remote, const StrPtr *address, Error *e);
    DmReloadData(const DmReloadData &) = delete;
    DmReloadData &operator=(const DmReloadData &) = delete;

    // "%object% %name% reloaded."
    void UserMessage(Error *e) const;
    // A client's "clients" server lock, exclusively.
    void LockClient(EntityLocks *locks, Error *e);
    void Reload(Error *e);
    // After a reload: why its unload file could not be removed (a warning;
    // empty when it went).
    const Error &LeftBehind() const { return leftBehind; }
    bool BoundTo(const StrPtr &id) const { return !domain.DOserverid.CCompare(id); }
    const char *TypeTitle() const;
    char TypeLetter() const { return typeLetter; }

    // For a reload from another server: the revision row naming the
    // domain's unload file here (names and types still unset), and
    // whether this server already holds that file (the row then filled
    // from it).
    void MakeUxRev(DmrRev &row, Error *e) const;
    bool LocalUnloadFile(DmrRev &row) const;
    const DmrDomain &Domain() const { return domain; }

private:
    void Check(bool force, const StrPtr &user, bool localBinding, Error *e);

    Dm *dm = nullptr;
    DmFileArgs *fileArgs = nullptr;
    DmServices *services = nullptr;
    StrBuf serverId;
    const StrPtr *address = nullptr;
    bool remote = false;
    DmrDomain domain;
    char typeLetter = 0;
    Error leftBehind;
};
