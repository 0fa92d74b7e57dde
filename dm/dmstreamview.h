// The stream views that file arguments ask for. The stream code builds
// them; until it exists every call answers none (no map and no error), so
// a stream client's bundle sees an empty view.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmServices;
class ViewMap;

// The view of a client's stream, filling the change map and the client
// kind bits when given; null when it cannot be built here.
ViewMap *StreamViewOfClient(Dm *dm, DmServices *services, const StrPtr &client, const StrPtr &stream,
                            int *streamViewDate, int streamFlag, const StrPtr *openSpecClient, Error *e,
                            ViewMap *changeMap, int *kindBits);
// The view of a named stream for a client.
ViewMap *StreamViewOf(Dm *dm, DmServices *services, const StrPtr &client, const StrPtr &stream, int flag,
                      ViewMap *changeMap, int *kindBits, Error *e);
// The integration view between a stream and its parent (or the parent
// given).
ViewMap *StreamIntegView(Dm *dm, const StrPtr &stream, const StrPtr *parent, int flag, Error *e);
