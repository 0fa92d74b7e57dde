/*
 * Answers null for every stream view asked for, leaving the error, the change map and the kind
 * bits untouched.
 */
#include "dm/dmstreamview.h"

ViewMap *StreamViewOfClient(Dm *, DmServices *, const StrPtr &, const StrPtr &, int *, int, const StrPtr *, Error *,
                            ViewMap *, int *) {
    return nullptr;
}

ViewMap *StreamViewOf(Dm *, DmServices *, const StrPtr &, const StrPtr &, int, ViewMap *, int *, Error *) {
    return nullptr;
}

ViewMap *StreamIntegView(Dm *, const StrPtr &, const StrPtr *, int, Error *) { return nullptr; }
