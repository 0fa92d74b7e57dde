// The path lines of a stream spec checked before it is saved, by path
// type, in spec order; the first failure ends the check.
#pragma once

#include "support/error.h"

class DbArray;
class Dm;
class DmServices;
class ViewMap;

struct DmStreamPaths {
    // lines: db.template rows in spec order. reachable: its left side
    // covers the depots the user may import from. True when a check
    // failed (the failure is in e).
    static bool Check(Dm &dm, DmServices &services, ViewMap &reachable, DbArray &lines, Error *e);
};
