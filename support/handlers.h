// LastChance and Handlers: per-command cleanup objects registered under
// names, so that callbacks arriving as separate messages find them again,
// and finished (deleted) when their owner ends.
//
// A Handlers table lives as long as its request handler or data manager,
// which for a request handler is the whole connection. It holds at most
// MaxNames names at a time. Deleting an installed object uninstalls it and
// frees its name once nothing is left to report for it (its error count is
// 0, or once AnyErrors has read the count), so a long connection that uses
// many names one after the other never runs out; the name stays known until
// its slot is reused, so Get can still tell a deleted handle from one that
// was never installed. The table is sized for every name the commands
// install on one connection (batches, command data, archive handles);
// "%handle%: too many handles!" still guards it.
//
// Debug lines at "handle" level 1 and above: "set handle %s",
// "get handle %s", "finish handle %s", "anyError handle %s = %d".
#pragma once

#include "support/strbuf.h"

class Error;
class Handlers;

class LastChance {
public:
    LastChance() = default;
    LastChance(const LastChance &) = delete;
    LastChance &operator=(const LastChance &) = delete;
    // Adds the error flag to the slot's count and empties the slot.
    virtual ~LastChance();

    void SetError() { isError = 1; }
    int IsError() const { return isError; }
    bool IsInstalled() const { return slot != nullptr; }

private:
    friend class Handlers;
    struct HandlerSlot *slot = nullptr;
    int isError = 0;
};

struct HandlerSlot {
    StrBuf name;
    int errors = 0;
    LastChance *handle = nullptr;
    bool used = false;       // a name is recorded
    bool finished = false;   // its handle was deleted
};

class Handlers {
public:
    static constexpr int MaxNames = 64;

    Handlers() = default;
    Handlers(const Handlers &) = delete;
    Handlers &operator=(const Handlers &) = delete;
    // Deletes every object still installed.
    ~Handlers();

    // Installs obj under name; an object already under that name is
    // deleted first. A new name with the table full fails with the fatal
    // "%handle%: too many handles!" and installs nothing (obj stays the
    // caller's).
    void Install(const StrPtr &name, LastChance *obj, Error *e);
    void Install(const char *name, LastChance *obj, Error *e) { Install(StrRef(name), obj, e); }

    // The object under name or null. With an Error: a name never installed
    // fails with "%handle%: no such handle!"; a name whose object was
    // deleted fails with "%handle%: deleted handled!" and counts an error.
    LastChance *Get(const StrPtr &name, Error *e = nullptr);
    LastChance *Get(const char *name, Error *e = nullptr) { return Get(StrRef(name), e); }

    // Returns and clears the error count of a name.
    int AnyErrors(const StrPtr &name);
    int AnyErrors(const char *name) { return AnyErrors(StrRef(name)); }
    // Marks the name failed (error count 1); unknown names fail with
    // "%handle%: no such handle!".
    void SetError(const StrPtr &name, Error *e);
    void SetError(const char *name, Error *e) { SetError(StrRef(name), e); }

    // Names currently recorded (installed, or finished with errors to report).
    int NameCount() const;

private:
    HandlerSlot *Find(const StrPtr &name);
    HandlerSlot slots[MaxNames];
};
