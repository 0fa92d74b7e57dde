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
