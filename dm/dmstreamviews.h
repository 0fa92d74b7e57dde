// The views of stream workspaces: the hierarchy walked, every stream's
// lines fed to the generator, and the result kept as the client's saved
// view, served again while no stream of its chain changed its view since.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmServices;
class ViewMap;

struct DmStreamViews {
    // The client view of a stream ("stream" or "stream@change"). With
    // viewDate (the client's last generation) a fresh saved view is served
    // and a generated one saved; changed is set when the rows were rewritten.
    static ViewMap *StreamView(Dm &dm, const StrPtr &client, const StrPtr &streamSpec, const int *viewDate,
                               int change, int shelf, int *changed, bool checkUnloaded, const StrPtr *openedClient,
                               Error *e, ViewMap *revisionMap, int *kinds);
    // The saved view when every stream of the chain is older than viewDate.
    static ViewMap *Cached(Dm &dm, const StrPtr &client, const StrPtr &stream, const int *viewDate,
                           bool checkUnloaded, Error *e, ViewMap *revisionMap);
    // A stream's paths against its parent's (or parent's when given).
    static ViewMap *BranchView(Dm &dm, const StrPtr &stream, const StrPtr *parent, bool allPaths, Error *e);
    // The "import+" paths of a stream ("stream@change") and its ancestors,
    // each mapped to itself: the imported paths a submit may write to.
    static ViewMap *Ancestry(Dm &dm, const StrPtr &streamSpec, Error *e);
    // Bit 1: the view maps classic depots, bit 2 graph depots.
    static int Kinds(Dm &dm, ViewMap &view, Error *e);
};
