#include "dm/dmkeywords.h"

#include <cstdio>

#include "dm/dm.h"
#include "support/datetime.h"
#include "support/error.h"

namespace {

enum { DK_TANGENT = 6 };

void AppendRev(StrBuf &out, int rev) {
    if (rev == 0) {
        out.Append("#none");
        return;
    }
    out.Append("#");
    out.Append(StrNum(rev));
}

}   // namespace

PxKeywords::PxKeywords(int fullSet, const DmrRev *r, Dm *d, const StrPtr *who, const StrPtr *tz, int depotType)
    : full(fullSet), dm(d) {
    if (r) {
        rev = std::make_unique<DmrRev>(*r);
        keyFile.Set(r->REdfile);
    }
    if (rev && depotType == DK_TANGENT) {
        // "//a/b/c/d" shows as "//c/d": the tangent's own two components go.
        const StrBuf &f = rev->REdfile;
        const char *p = f.Text();
        int second = -1, slashes = 0;
        for (int i = 2; f.Length() >= 6 && i < f.Length(); i++) {
            if (p[i] == '/' && ++slashes == 2) {
                second = i;
                break;
            }
        }
        if (second > 0) {
            StrBuf shown("/");
            shown.Append(p + second, f.Length() - second);
            rev->REdfile.Set(shown);
        }
        if (rev->REchange == 0 && dm) rev->REchange = -1;
    }
    if (who) author.Set(*who);
    if (tz) {
        hasTz = 1;
        tzOffset = tz->Atoi();
    }
}

PxKeywords::~PxKeywords() = default;

void PxKeywords::AppendEscaped(const StrPtr &text) {
    const char *p = text.Text();
    for (int i = 0; i < text.Length(); i++) {
        if (p[i] == '$') value.Append("&#36;");
        else value.Extend(p[i]);
    }
}

void PxKeywords::ResolveChange(Dm *d) {
    if (!rev || !d || rev->REchange != -1) return;
    Error quiet;
    DmrRev stored;
    stored.REdfile.Set(keyFile);
    stored.RErev = rev->RErev;
    if (d->GetRev(stored, &quiet) && !quiet.Test()) rev->REchange = stored.REchange;
    if (rev->REchange == -1) rev->REchange = 0;
}

int64_t PxKeywords::ShownTime(bool shift) const {
    int64_t t = rev->REdate;
    if (shift && hasTz) t += tzOffset - DateTime::TzOffset(rev->REmodtime);
    return t;
}

StrPtr *PxKeywords::VGetVar(const StrPtr &name) {
    value.Clear();
    if (name == "Id" || name == "Header") {
        if (rev) {
            AppendEscaped(rev->REdfile);
            AppendRev(value, rev->RErev);
        }
        return &value;
    }
    if (!full) return nullptr;

    char buf[DateTime::DateTimeBufSize];
    if (name == "Date" || name == "DateTime" || name == "DateUTC" || name == "DateTimeUTC" || name == "DateTimeTZ") {
        if (!rev) return &value;
        const bool utc = name == "DateUTC" || name == "DateTimeUTC";
        const int64_t t = ShownTime(!utc);
        if (name == "Date") DateTime::FmtDay(t, buf);
        else if (name == "DateUTC") DateTime::FmtDayUtc(t, buf);
        else if (name == "DateTimeUTC") DateTime::FmtUtc(t, buf);
        else DateTime::Fmt(t, buf);
        value.Append(buf);
        if (name == "DateTimeTZ") {
            value.Append(" ");
            if (hasTz) {
                // The client's own zone: its offset, no name.
                const int m = tzOffset / 60;
                char z[16];
                snprintf(z, sizeof z, "%+05d", m / 60 * 100 + m % 60);
                value.Append(z);
            } else {
                DateTime::FmtTzOffset(t, value);
            }
        }
        return &value;
    }
    if (name == "Change") {
        if (!rev) return &value;
        ResolveChange(dm);
        if (rev->REchange == 0) value.Append("default");
        else if (rev->REchange == -2) value.Append("now");
        else value.Append(StrNum(rev->REchange));
        return &value;
    }
    if (name == "File") {
        if (rev) AppendEscaped(rev->REdfile);
        return &value;
    }
    if (name == "Revision") {
        if (rev) AppendRev(value, rev->RErev);
        return &value;
    }
    if (name == "Author") {
        if (author.IsEmpty() && rev && dm) {
            ResolveChange(dm);
            Error quiet;
            DmrChange c;
            if (dm->GetChange(rev->REchange, c, 0, &quiet) && !quiet.Test()) author.Set(c.CHuser);
        }
        StrBuf who(author);
        AppendEscaped(who);
        return &value;
    }
    return nullptr;
}
