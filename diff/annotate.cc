/*
 * Keeps each file's lines in one list, deleted lines beside live ones, and widens the ranges of
 * survivors as revisions arrive. AddRevision diffs the kept sequence of the last revision with the
 * new one and walks the snakes over that list, so revisions must come in order. Integrate plays
 * one revision of two lists back as files through FileMultiMerge, diffs them and sets origin
 * pointers between the lists, which NextLine then follows.
 */
#include "diff/annotate.h"

#include <cstdio>

#include "diff/diffanalyze.h"
#include "diff/msgdiff.h"

namespace {

StrBuf LineText(DiffSequence &s, int i) {
    StrBuf scratch, out;
    int64_t len = s.Length(i);
    const char *p = s.TokenBytes(i, scratch);
    // A longer line is stored as its first 10000 bytes plus a newline, so the text and sizes that
    // FileMultiMerge gives can differ from the file's.
    if (len > Annotation::MaxLine) {
        out.Set(p, Annotation::MaxLine);
        out.Extend('\n');
    } else {
        out.Set(p, (int)len);
    }
    return out;
}

}   // namespace

Annotation::Annotation(const char *flags) : opts(flags) { cursor = lines.begin(); }

Annotation::~Annotation() = default;

void Annotation::AddRevision(FileSys *f, int r, int c, Error *e) {
    // Owned from the first line on, so each early return below frees f.
    std::unique_ptr<FileSys> nf(f);
    if (c <= 0) c = r;
    auto ns = std::make_unique<DiffSequence>(f, opts, e);
    if (e->Test()) return;
    if (!haveRev) {
        for (int i = 0; i < ns->Count(); ++i)
            lines.push_back(AnnotatedLine{r, r, c, c, nullptr, LineText(*ns, i), this});
        if (ns->ReadFailed(e)) {
            lines.clear();
            return;
        }
    } else {
        DiffAnalyze an(seq.get(), ns.get(), false);
        // Lines compared with what could not be read are no guide.
        if (seq->ReadFailed(e) || ns->ReadFailed(e)) return;
        const auto &S = an.Snakes();
        auto it = lines.begin();
        // Lines alive in the previous revision are known by an upperChange equal to this; change
        // itself is overwritten at the end.
        const int prevChange = change;
        // Moves over k lines of the previous revision, extending them when
        // asked; lines deleted earlier are passed over uncounted.
        auto advance = [&](int k, bool extend) {
            while (k > 0 && it != lines.end()) {
                if (it->upperChange == prevChange && it->owner == this) {
                    if (extend) {
                        it->upperRev = r;
                        it->upperChange = c;
                    }
                    --k;
                }
                ++it;
            }
        };
        // x counts lines of the previous revision, y lines of the new one. With old A B C and new
        // A X C the snakes are (0,1,0,1) and (2,3,2,3): A is extended, B is passed and keeps its
        // upper bound, X goes in before C, then C is extended.
        for (size_t i = 0; i < S.size(); ++i) {
            advance(S[i].x1 - S[i].x0, true);
            if (i + 1 == S.size()) break;
            advance(S[i + 1].x0 - S[i].x1, false);
            for (int y = S[i].y1; y < S[i + 1].y0; ++y)
                lines.insert(it, AnnotatedLine{r, r, c, c, nullptr, LineText(*ns, y), this});
        }
        if (ns->ReadFailed(e)) return;
    }
    file = std::move(nf);
    seq = std::move(ns);
    rev = r;
    change = c;
    haveRev = true;
    cursor = lines.begin();
}

const AnnotatedLine *Annotation::NextLine(int *lower, int *upper, int *originChange, StrRef *text, bool byChange) {
    if (cursor == lines.end()) return nullptr;
    AnnotatedLine &l = *cursor++;
    const AnnotatedLine *o = &l;
    // A credit may pass through several files: the lower bound and origin change come from the end
    // of the chain, the upper bound and text from the line itself.
    for (int guard = 0; o->origin && guard < 1000000; ++guard) o = o->origin;
    *lower = byChange ? o->lowerChange : o->lowerRev;
    *upper = byChange ? l.upperChange : l.upperRev;
    *originChange = o->lowerChange;
    text->Set(l.text);
    return &l;
}

void AnnotationSet::Add(const StrPtr &name, std::unique_ptr<Annotation> a) {
    a->index = (int)entries.size();
    entries.push_back(Entry{StrBuf(name), std::move(a)});
}

Annotation *AnnotationSet::Find(const StrPtr &name) {
    for (auto &en : entries)
        if (en.name == name) return en.a.get();
    return nullptr;
}

const StrBuf *AnnotationSet::NameOf(const AnnotatedLine &l) const {
    for (const auto &en : entries)
        if (en.a.get() == l.owner) return &en.name;
    return nullptr;
}

void AnnotationSet::Integrate(const StrPtr &source, int lowest, int sourceRev, const StrPtr &target, int targetRev,
                              Error *e) {
    Annotation *sa = Find(source), *ta = Find(target);
    if (!sa || !ta) return;
    FileMultiMerge sf(sa, sourceRev), tf(ta, targetRev);
    DiffSequence ss(&sf, opts, e);
    if (e->Test()) return;
    DiffSequence ts(&tf, opts, e);
    if (e->Test()) return;
    DiffAnalyze an(&ss, &ts, false);
    if (ss.ReadFailed(e) || ts.ReadFailed(e)) return;
    auto present = [](const AnnotatedLine &l, int r) { return l.lowerRev <= r && l.upperRev >= r; };
    auto sIt = sa->lines.begin(), tIt = ta->lines.begin();
    int sPos = 0, tPos = 0;
    auto seek = [&](std::list<AnnotatedLine> &ls, std::list<AnnotatedLine>::iterator &it, int &pos, int want, int r) {
        // Stops at the line present in r that has want present lines before it. With want equal to
        // pos it just steps over absent lines, as after each matched pair.
        while (it != ls.end() && (!present(*it, r) || pos < want)) {
            if (present(*it, r)) ++pos;
            ++it;
        }
    };
    for (const Snake &s : an.Snakes()) {
        seek(sa->lines, sIt, sPos, s.x0, sourceRev);
        seek(ta->lines, tIt, tPos, s.y0, targetRev);
        for (int k = 0; k < s.x1 - s.x0; ++k) {
            if (sIt == sa->lines.end() || tIt == ta->lines.end()) return;
            AnnotatedLine &sl = *sIt, &tl = *tIt;
            // The source line must have begun at lowest or later, in an older change than the
            // target line, and the oldest source wins. For a target line from change 50 credited
            // to 30, a source from 20 replaces the credit and one from 40 does not.
            if (sl.lowerRev >= lowest && sl.lowerChange < tl.lowerChange &&
                !(tl.origin && tl.origin->lowerChange < sl.lowerChange))
                tl.origin = &sl;
            ++sPos, ++tPos;
            ++sIt, ++tIt;
            seek(sa->lines, sIt, sPos, sPos, sourceRev);
            seek(ta->lines, tIt, tPos, tPos, targetRev);
        }
    }
}

// ---- FileMultiMerge --------------------------------------------------

FileMultiMerge::FileMultiMerge(Annotation *a, int r) : FileSys(FST_TEXT), ann(a), rev(r) {
    line = ann->Lines().begin();
}

void FileMultiMerge::SkipAbsent() {
    while (line != ann->Lines().end() && !Present(*line)) ++line;
}

void FileMultiMerge::Open(int mode, Error *e) {
    if (mode != FOM_READ) e->Set(MsgDiff::NoWrite);
    line = ann->Lines().begin();
    offset = 0;
    pos = 0;
    SkipAbsent();
}

int FileMultiMerge::Read(char *buf, int len, Error *) {
    int n = 0;
    // Between calls line is at the end or on a present line. Reading 4 bytes from "ab\n" and "c\n"
    // copies 3, moves on, copies 1 and leaves offset at 1.
    while (n < len && line != ann->Lines().end()) {
        const StrBuf &t = line->text;
        int k = std::min(len - n, t.Length() - offset);
        memcpy(buf + n, t.Text() + offset, (size_t)k);
        n += k;
        offset += k;
        if (offset >= t.Length()) {
            ++line;
            offset = 0;
            SkipAbsent();
        }
    }
    pos += n;
    return n;
}

int64_t FileMultiMerge::GetSize() {
    int64_t n = 0;
    for (const auto &l : ann->Lines())
        if (Present(l)) n += l.text.Length();
    return n;
}

void FileMultiMerge::Seek(int64_t off, Error *) {
    line = ann->Lines().begin();
    offset = 0;
    // Saved before the loop below uses up off. An offset past the last line leaves line at the
    // end, where Read gives 0 bytes.
    pos = off;
    SkipAbsent();
    while (line != ann->Lines().end() && off >= line->text.Length()) {
        off -= line->text.Length();
        ++line;
        SkipAbsent();
    }
    offset = (int)off;
}
