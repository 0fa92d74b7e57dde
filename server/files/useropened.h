// The tagged record of one opened file, shared by "opened" on ordinary and
// on graph workspaces.
#pragma once

class Rh;
struct DmrWorking;
struct DmrWorkingG;

// fullType: the type in its modifier form. Ordinary opened chooses it by the
// client's protocol level, the graph listing by its api level.
void SendOpenedTagged(Rh *rh, const DmrWorking &w, bool shortForm, bool fullType);
void SendOpenedTagged(Rh *rh, const DmrWorkingG &w, bool shortForm, bool fullType);
