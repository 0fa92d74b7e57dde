/*
 * Turns streamed values into one client message per Send. The constructor chooses the path for the
 * object's whole life: the slow one gathers values in an Error for ReportError, the fast one sets
 * call variables as values arrive. Both count arguments in next, where zero means the row has not
 * begun, so Send must reset it.
 */
#include "server/frame/rhrow.h"

#include "server/frame/rh.h"
#include "server/frame/serversettings.h"
#include "server/frame/slogrh.h"
#include "support/protolevels.h"

RhRow::RhRow(Rh *r, const ErrorId &i) : rh(r), id(i) {
    int level = rh->clientLevel;
    Error probe;
    probe.Set(id);
    RhErrorLoggable ev(rh, &probe);
    slow = id.Severity() != E_INFO || rh->localizer || (level >= LevelFirst && level < ClientLevels::ClientMessage) ||
           (rh->settings && !rh->settings->NoServerLogAccepts(&ev));
    if (slow) return;
    code << (int64_t)id.code;
    if (level >= ClientLevels::ErrorFormats) fmt.Set(id.fmt);
    else Error::StripLiterals(id.fmt, fmt);
    // The names ReportError's marshalling gives the arguments: one Error
    // with placeholder-many arguments tells them.
    for (int n = 0; n < 15; n++) probe << "";
    for (int j = 0; j < probe.ArgCount(0); j++) {
        const StrPtr *name = probe.ArgName(0, j);
        if (!name || name->IsEmpty()) break;
        names.emplace_back(*name);
        // A value under such a name is dropped but still advances next, so the values after it
        // keep their own names.
        unsent.push_back(*name == "func" || name->StartsWith("code", 4) || name->StartsWith("fmt", 3));
    }
}

void RhRow::Begin() {
    rh->SetVar("code", 0, code);
    rh->SetVar("fmt", 0, fmt);
}

RhRow &RhRow::operator<<(const StrPtr &v) {
    if (slow) {
        if (!next++) error.Set(id);
        error << v;
        return *this;
    }
    if (!next) Begin();
    // Past the placeholders an argument goes without a name, as there.
    if (next >= names.size()) rh->AddVar(StrRef(""), v);
    else if (!unsent[next]) rh->AddVar(names[next], v);
    next++;
    return *this;
}

RhRow &RhRow::operator<<(int64_t v) { return *this << StrNum(v); }

void RhRow::Send() {
    if (slow) {
        if (!next) error.Set(id);
        rh->ReportError(&error);
    } else {
        // A row without arguments has not set its code and format yet.
        if (!next) Begin();
        rh->Invoke("client-Message");
    }
    next = 0;
}
