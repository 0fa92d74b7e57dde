// What the data manager needs of the server frame, as interfaces: the
// server's named entity locks and the definition of one structured log.
// The server frame supplies the implementations.
#pragma once

#include <cstdint>
#include <memory>

#include "support/error.h"
#include "support/strbuf.h"

// Named server locks. For the kinds "clientEntity" and "labelEntity" a
// lock this command already holds is counted again, not taken twice; an
// unlock drops the count first.
class EntityLocks {
public:
    virtual ~EntityLocks() = default;
    virtual void Lock(const StrPtr &kind, const StrPtr &name, int exclusive, Error *e) = 0;
    virtual void Unlock(const StrPtr &kind, const StrPtr &name, int flag, Error *e) = 0;
};

// One structured log's definition, as the configuration checks use it.
class ServerLogDef {
public:
    virtual ~ServerLogDef() = default;
    // Comma-separated event names, each trimmed.
    virtual void SetEvents(const StrPtr &text) = 0;
    virtual int CapturesEvents() const = 0;
    // One of the known format names sets the format; anything else leaves
    // it unset.
    virtual void SetFormat(const StrPtr &text) = 0;
    virtual int HasFormat() const = 0;
    virtual void SetFile(const StrPtr &path) = 0;
    // The file name for rotation number n (below 0: the plain name).
    virtual void RotatedName(StrBuf &target, int n) const = 0;
    // Nonzero when name is one of the log's file names; n its rotation
    // number (-1 for the plain name).
    virtual int ParseRotatedName(const StrPtr &name, int &n) const = 0;
    // A definition with a file gets the default format and events when
    // none were set.
    virtual void Complete() = 0;
};

// Makes an empty log definition (owned by the caller).
using ServerLogDefMaker = ServerLogDef *(*)();

class Dm;
class ServerSettings;
class DbArray;
class ViewMap;
struct DmrDepot;
struct DmServicesState;
struct DmTempLabel;

// A structured-log event handed to the server's logs (command start and
// end, errors, audit lines, routes). The server frame defines the kinds.
class DmLoggable {
public:
    virtual ~DmLoggable() = default;
};

// The data-manager services of one request handler or background task:
// made next to its Dm and living as long as the handler. It holds what the
// handler's commands need beyond the tables: the depot maps and rows, the
// connections to remote depots' servers, the commit server's release
// queues, temporary labels, the archive-fetch callback and cached trigger
// rows. Only the frame of it exists so far: construction, the event sink
// and the fetch callback; the depot and archive services come with the
// content paths.
class DmServices {
public:
    // Passes an event to the server's structured logs; how many took it.
    using EventSink = int (*)(void *context, const DmLoggable &event);
    // Asks the master for a missing archive revision; 0 when it could not.
    using FetchCallback = int (*)(void *context, const StrPtr &lbrFile, const StrPtr &lbrRev, Error *e);

    // dm and settings stay the caller's.
    DmServices(Dm *dm, ServerSettings *settings, Error *e);
    ~DmServices();
    DmServices(const DmServices &) = delete;
    DmServices &operator=(const DmServices &) = delete;

    Dm *GetDm() const { return dm; }
    ServerSettings *Settings() const { return settings; }

    // (Re)builds the depot-derived fields.
    void LoadDepotMaps(Error *e);

    void SetEventSink(EventSink sink, void *context) { eventSink = sink; eventContext = context; }
    int LogEvent(const DmLoggable &event) { return eventSink ? eventSink(eventContext, event) : 0; }

    void SetFetchCallback(FetchCallback cb, void *context) { fetchCallback = cb; fetchContext = context; }
    FetchCallback GetFetchCallback() const { return fetchCallback; }
    void *GetFetchContext() const { return fetchContext; }

    int CurrentRepo() const { return currentRepo; }

    // Depots, from db.depot by LoadDepotMaps (dm/dmdepotmaps.cc). The
    // depot map has one line per depot row, in row order: the pattern
    // "//name/..." to the remote path for a remote depot, to itself for
    // every other; the archive map the pattern of each depot that is not
    // remote to its map field; the local map the local and stream depots,
    // the other map the rest.
    ViewMap *DepotMap() const;
    ViewMap *ArchiveMap() const;
    ViewMap *LocalDepotsMap() const;
    ViewMap *OtherDepotsMap() const;
    DbArray *Depots() const;
    const DmrDepot *SpecDepot() const;
    ViewMap *SpecDepotView() const;
    const DmrDepot *TangentDepot() const;
    const StrPtr &UnloadDepot() const;
    int StreamDepotCount() const;
    // The type of the depot whose pattern holds the path: 0 (local) when
    // none does.
    int DepotType(const StrPtr &path);
    const DmrDepot *FindDepot(const StrPtr &path);
    // The stream depth of the path's depot (at least 1), its name to
    // depotName; 0 when no depot holds the path.
    int StreamDepth(const StrPtr &path, StrBuf *depotName);
    // The stream part of a path in a stream depot ("//" and depth + 1
    // components) and the depth; 0 when there is none.
    int StreamFromPath(const StrPtr &path, StrBuf &out);

    // The command's temporary labels: a list of names with their rows
    // (owned by the list).
    DmTempLabel *TemporaryLabels() const;
    void AddTemporaryLabel(const StrPtr &name, DbArray *rows);
    void DropTemporaryLabel(const StrPtr &name, Error *e);

    // The server's services word, as the handler's settings give it.
    enum : uint64_t {
        SVC_BOUND_CLIENTS = 0x8,
        SVC_LOCAL_OPENS = 0x1000,
        SVC_DISTRIBUTED_MASTER = 0x2000,
    };
    uint64_t ServerServices() const { return serverServices; }
    void SetServerServices(uint64_t s) { serverServices = s; }
    // "bound-clients" without "local-opens": the server keeps its own
    // clients' have and view rows.
    bool KeepsBoundClients() const {
        return (serverServices & SVC_BOUND_CLIENTS) && !(serverServices & SVC_LOCAL_OPENS);
    }

    // The list and access maps of a command from the applicable
    // protections and graph permissions (dm/dmaccess.cc). wanted is the
    // protection right asked for, or 4096 (names only) or 640 (admin, or
    // admin of a graph repository). graphVisible is set when the server
    // has graph depots.
    void BuildProtectMaps(const DbArray *applicable, const DbArray *graphPerms, int wanted, ViewMap &accessMap,
                          ViewMap &listMap, int &graphVisible, Error *e);

private:
    struct StateFree {
        void operator()(DmServicesState *s) const;
    };
    DmServicesState *State();
    std::unique_ptr<DmServicesState, StateFree> state;
    uint64_t serverServices = 0;
    Dm *dm;
    ServerSettings *settings;
    EventSink eventSink = nullptr;
    void *eventContext = nullptr;
    FetchCallback fetchCallback = nullptr;
    void *fetchContext = nullptr;
    int currentRepo = -1;
};
