// The describe report of one shelved change, as "describe -S" (with -s
// for shortForm) sends it, for commands that show a change on the way.
#pragma once

class Error;
class Rh;

void RhDescribeShelved(Rh *rh, int change, bool shortForm, Error *e);
