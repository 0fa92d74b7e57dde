// Unload: a client, label or task stream moves out of the live tables into
// its unload file (dm/dmunloadarchive.h), db.revux records the file, and
// the domain row stays behind with its type letter in upper case.
//
// One DmUnloadData serves one domain: the constructor checks it and takes
// its entity lock ("clients" for a client, "labelEntity" for a label),
// Unload writes the file and (unless keeping) removes the rows, all under
// one lock set, and Unlock gives the entity lock back. The file is
// complete before any row changes, so a failure while writing it leaves
// the domain loaded.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmCaller;
class DmFileArgs;
class DmServices;
class EntityLocks;
class UnloadArchive;

class DmUnloadData {
public:
    // The command's form. strict: the domain must be bound to serverId
    // (an edge server); keep: write the file only (unload -o).
    DmUnloadData(DmFileArgs *fileArgs, EntityLocks *locks, bool force, bool compress, char typeLetter,
                 const StrPtr &user, const StrPtr &name, const StrPtr &serverId, bool strict, bool keep, Error *e);
    // The background form, for clients: without unloading, the file is
    // written under a shared entity lock and nothing else changes.
    DmUnloadData(Dm *dm, DmServices *services, DmCaller *caller, EntityLocks *locks, const StrPtr &client,
                 const StrPtr &serverId, bool unload, Error *e);
    ~DmUnloadData();
    DmUnloadData(const DmUnloadData &) = delete;
    DmUnloadData &operator=(const DmUnloadData &) = delete;

    void Unload(Error *e);
    // Gives back the entity lock the constructor took.
    void Unlock(Error *e);

    bool DomainIsLocked() const;
    bool DomainIsReadOnly() const { return typeLetter == 'c' && (domain.DOoptions & 0x10000); }
    // "%object% %name% unloaded."
    void UserMessage(Error *e) const;
    // The client's shelved changes, promoted or not.
    std::vector<DmrChange> ShelvedChanges(bool promoted, Error *e) const;
    // Promoted shelves whose shelved files (on an edge server; the commit
    // server holds them) go with the client's rows.
    void SetPromotedShelves(const std::vector<DmrChange> &changes) { promotedShelves = changes; }
    // The unload file's revision row (once Unload wrote it).
    const DmrRev &UxRev() const { return uxRev; }
    // Removes the unload file a keeping unload wrote (the command's keep
    // writes it aside, the background form in the domain's own place).
    void Unlink(Error *e);

    char TypeLetter() const { return typeLetter; }
    const DmrDomain &Domain() const { return domain; }

protected:
    // What a pass over a client's tables does: write its file only, write
    // and record it in db.revux (a backup of an idle client), or unload.
    enum Pass { ClientFile, ClientRecord, ClientUnload };
    // backup: a graph client's opened files, locks and resolves are read
    // from its own tables (an unload reads db.working), and a backup file
    // is written under write locks, so workspace commands wait for the
    // whole file.
    void ClientPass(Pass pass, Error *e, bool backup = false);
    void SetCompress(bool on) { compress = on; }

private:
    void Check(bool force, const StrPtr &user, const StrPtr &serverId, bool strict, bool ownerCheck,
               bool exclusiveCheck, Error *e);
    bool HasExclusiveOpens(Error *e) const;
    bool OpenFile(UnloadArchive &file, Error *e);
    void Lock(bool exclusive, Error *e);
    bool Reread(Error *e, bool quiet = false);
    void UnloadClient(Error *e);
    void UnloadLabel(Error *e);
    void UnloadStream(Error *e);
    // The unloaded domain row, on the commit server too for an edge.
    void MarkUnloaded(Error *e);

    Dm *dm = nullptr;
    DmServices *services = nullptr;
    DmCaller *caller = nullptr;
    EntityLocks *locks = nullptr;
    DmrDomain domain;
    DmrRev uxRev;
    char typeLetter = 0;
    bool compress = false;
    bool keep = false;
    bool aside = false;
    bool background = false;   // a client vanished meanwhile is passed over
    bool entityLocked = false;
    bool entityExclusive = true;
    std::vector<DmrChange> promotedShelves;
};

// The clients and labels an "unload -a" takes, in table order.
struct DmUnloadSelection {
    bool force = false;
    char typeLetter = 0;   // 'c', 'l' or 0 for both
    int accessDate = 0;    // 0: any
    StrBuf owner;          // -u; empty: any
    StrBuf user;           // the command's user
    StrBuf serverId;
    bool distributedMaster = false, localOpens = false;
};
std::vector<DmrDomain> DmUnloadBulk(Dm &dm, const DmUnloadSelection &sel, Error *e);

// The db.domain rows take accepts, in table order, under one read lock.
std::vector<DmrDomain> DmDomainsWhere(Dm &dm, const std::function<bool(const DmrDomain &)> &take, Error *e);

// The entry line the unload, backup and restore procedures write above
// "dmc" level 3: "ENTER [source:line] operation.".
void DmcEnter(const char *source, int line, const char *operation);
