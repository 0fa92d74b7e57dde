// Depots (db.depot) and domains (db.domain): the name tables of depots,
// clients, labels, branches, streams and the typemap, with the typed
// lookups whose messages users see when they name a missing object or one
// of another kind, the access-time refresh and the owner's word-index
// entry.
//
// Domain type letters: c client, l label, s stream, b branch, d depot,
// t typemap; C, L and S mark an unloaded client, label or stream. A wanted
// c, l or s matches its upper-case form in either direction.
#pragma once

#include <cstdint>

#include "support/error.h"
#include "support/strbuf.h"

class DbPipe;
class Dm;
struct DmrDepot;
struct DmrDomain;

class DmDomains {
public:
    using Clock = int64_t (*)();
    // Attribute number of the owner's entry in db.ixtext.
    static constexpr int OwnerAttr = 304;

    // now: the clock of access times (the system clock when null).
    explicit DmDomains(Dm &d, Clock clock = nullptr) : dm(d), now(clock) {}

    // "//...": a pattern covering every depot.
    static const StrPtr &DefaultDepotMap();

    // Every depot row in key order in an in-memory pipe (the caller's);
    // no lock is held once it returns. Null when the lock failed.
    DbPipe *ListDepots(Error *e);
    // 1 when found. Missing: mode 1 "doesn't exist", mode 2 "unknown - use
    // 'depot'", mode 0 no message.
    int GetDepot(const StrPtr &name, DmrDepot &row, int mode, Error *e);
    // Writes when the depot is new or its type, extra text or map changed;
    // 1 when written.
    int PutDepot(const DmrDepot &row, Error *e);
    void DelDepot(const DmrDepot &row, Error *e);

    // Whether the name is a client or label (loaded or not); refreshes
    // its access time. A refused name answers false with no error.
    bool GetClientOrLabel(const StrPtr &name, DmrDomain &row, Error *e);
    // The typed lookup: 1 when a row of a matching type was found (mode 2
    // also refreshes its access time). Messages by mode for a missing
    // object: 1 "doesn't exist", 2 "unknown - use ... command", 0 none.
    int GetDomain(char type, const StrPtr &name, DmrDomain &row, int mode, Error *e);
    // Sets the stored row's update time to now and, when given, its
    // contents value; nothing when the row is absent.
    void TouchDomain(const DmrDomain &row, const int *contents, Error *e);
    // Writes the row unless force is clear and nothing but its type and
    // times changed; keeps the owner's word-index entry. 1 when written.
    int PutDomain(DmrDomain &row, int force, Error *e);
    void DelDomain(const DmrDomain &row, Error *e);

private:
    int64_t Now() const;
    // Rewrites the access time when it is old enough (see the .cc).
    void RefreshAccess(DmrDomain &row);

    Dm &dm;
    Clock now;
};
