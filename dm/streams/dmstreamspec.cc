/*
 * Decodes the stored form text into a heap Spec the caller owns, or returns null on error.
 */
#include "dm/streams/dmstreamspec.h"

#include "dm/forms/dmspec.h"
#include "support/spec.h"

Spec *DmStreamSpecMaker(Dm &dm, char type, Error *e) {
    if (type != 's') return nullptr;
    DmxSpec stored(&dm, 's', e);
    if (e->Test()) return nullptr;
    auto *s = new Spec;
    s->Decode(stored.Text(), e);
    if (!e->Test()) return s;
    delete s;
    return nullptr;
}
