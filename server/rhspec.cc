// The form edit flow.
#include "server/rhspec.h"

#include "dm/dmfileargs.h"
#include "server/rh.h"
#include "server/rhspecform.h"

// Formatting goes through the Rh, and the Error argument is left untouched.
void RhSpecMsg::Message(const ErrorId &id, StrBuf *out, Error *) {
    rh->FormatLocalized(id, *out);
}

RhSpec::RhSpec(Rh *r, int k) : rh(r), kind(k) {}

RhSpec::~RhSpec() = default;

void RhSpec::CheckAccess(int, Error *) {}

void RhSpec::MakeMgr(const StrPtr *, const StrPtr *, int, int, int, int, const StrPtr *, StrDict *, Error *) {}

void RhSpec::Edit(const StrPtr *, int, int, int, const char *, const StrPtr *, const StrPtr *, StrDict *, StrDict *,
                  int, Error *) {}

void RhSpec::UpdateCallback(Error *) {}

bool RhSpec::Update(Error *) { return false; }

// Copies the entries in index order until GetVar finds no more. The test of d inside the loop
// condition makes a null dictionary copy nothing.
void RhSpec::CopyVars(StrDict *d) {
    StrRef n, v;
    for (int i = 0; d && d->GetVar(i, n, v); ++i) rh->SetVar(n, v);
}
