/*
 * Keeps a fixed table of named slots, each tied to at most one cleanup object by pointers in both
 * directions. Install makes both links; the object's destructor breaks them and leaves its error
 * flag in the slot's count. Get, AnyErrors and SetError reach the slot again by name, and a slot
 * with an unread count is held back from other names until AnyErrors clears it.
 */
#include "support/handlers.h"

#include "support/debug.h"
#include "support/error.h"
#include "support/msgsupport.h"
#include "support/tunables.h"

static bool Tracing() { return Tunables::Get(DT_HANDLE) > 0; }

LastChance::~LastChance() {
    if (!slot) return;
    if (Tracing()) DebugPrintf("finish handle %s\n", slot->name.Text());
    slot->errors += isError;
    slot->handle = nullptr;
    slot->finished = true;
    slot = nullptr;
}

// The slots are members and outlive this body, so a deleted object can still write through its
// slot pointer.
Handlers::~Handlers() {
    for (HandlerSlot &s : slots)
        if (s.handle) delete s.handle;   // its destructor empties the slot
}

HandlerSlot *Handlers::Find(const StrPtr &name) {
    for (HandlerSlot &s : slots)
        if (s.used && s.name == name) return &s;
    return nullptr;
}

// A slot is free when it was never used, or its handle is gone and its
// error count has been read.
static bool Free(const HandlerSlot &s) { return !s.used || (!s.handle && !s.errors); }

void Handlers::Install(const StrPtr &name, LastChance *obj, Error *e) {
    if (Tracing()) DebugPrintf("set handle %s\n", StrBuf(name).Text());
    HandlerSlot *s = Find(name);
    // Installing the same object again must not delete it, or the slot would keep a dangling
    // pointer. Deleting a different one adds its error flag here, and the count carries over to
    // the new object.
    if (s && s->handle && s->handle != obj) {
        delete s->handle;   // the table owns what is installed
    }
    if (!s) {
        // Prefer a slot never used, so a finished name stays known longest.
        for (HandlerSlot &x : slots)
            if (!x.used) {
                s = &x;
                break;
            }
        if (!s)
            for (HandlerSlot &x : slots)
                if (Free(x)) {
                    s = &x;
                    break;
                }
        if (!s) {
            e->Set(MsgSupport::TooManyHandles) << name;
            return;
        }
        s->name.Set(name);
        s->used = true;
        s->errors = 0;
    }
    // Without this the old slot would still point at obj, and the table's destructor would delete
    // it twice.
    if (obj->slot && obj->slot != s) {
        obj->slot->handle = nullptr;   // moved from another name
        obj->slot->finished = true;
    }
    s->handle = obj;
    s->finished = false;
    obj->slot = s;
}

LastChance *Handlers::Get(const StrPtr &name, Error *e) {
    if (Tracing()) DebugPrintf("get handle %s\n", StrBuf(name).Text());
    HandlerSlot *s = Find(name);
    if (s && s->handle) return s->handle;
    if (!e) return nullptr;
    if (s && s->finished) {
        // The raised count also keeps this name's slot from being reused before AnyErrors reads
        // it.
        ++s->errors;
        e->Set(MsgSupport::DeletedHandle) << name;
    } else {
        e->Set(MsgSupport::NoSuchHandle) << name;
    }
    return nullptr;
}

int Handlers::AnyErrors(const StrPtr &name) {
    HandlerSlot *s = Find(name);
    int n = s ? s->errors : 0;
    if (s) s->errors = 0;
    if (Tracing()) DebugPrintf("anyError handle %s = %d\n", StrBuf(name).Text(), n);
    return n;
}

void Handlers::SetError(const StrPtr &name, Error *e) {
    HandlerSlot *s = Find(name);
    if (!s) {
        e->Set(MsgSupport::NoSuchHandle) << name;
        return;
    }
    s->errors = 1;
}

int Handlers::NameCount() const {
    int n = 0;
    for (const HandlerSlot &s : slots)
        if (!Free(s)) ++n;
    return n;
}
