// What the data manager needs of the server frame, as interfaces: the
// server's named entity locks and the definition of one structured log.
// The server frame supplies the implementations.
#pragma once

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

private:
    Dm *dm;
    ServerSettings *settings;
    EventSink eventSink = nullptr;
    void *eventContext = nullptr;
    FetchCallback fetchCallback = nullptr;
    void *fetchContext = nullptr;
    int currentRepo = -1;
};
