#include "diff/filediff.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

FileDiff::~FileDiff() {
    if (ownsOut && out) fclose(out);
}

void FileDiff::SetOutput(const char *path, Error *e) {
    FILE *f = fopen(path, "wb");
    if (!f) {
        e->Sys("write", path);
        return;
    }
    out = f;
    ownsOut = true;
}

// The diff's own reads are judged here too: a line that could not be read
// again for the output leaves it short, whatever stream it went to.
void FileDiff::Close(Error *e) {
    Failed(e);
    if (!ownsOut || !out) return;
    bool bad = fflush(out) != 0 || ferror(out);
    if (bad && !e->Test()) e->Sys("write", "diff");
    fclose(out);
    out = nullptr;
    ownsOut = false;
}

void FileDiff::Diff(FileSys *first, FileSys *second, const DiffOptions &opts, Error *e) {
    a = std::make_unique<DiffSequence>(first, opts, e);
    if (e->Test()) return;
    b = std::make_unique<DiffSequence>(second, opts, e);
    if (e->Test()) return;
    Analyze(e);
}

void FileDiff::Diff(const char *first, int64_t firstSize, const char *second, int64_t secondSize,
                    const DiffOptions &opts, Error *e) {
    a = std::make_unique<DiffSequence>(first, firstSize, opts, e);
    if (e->Test()) return;
    b = std::make_unique<DiffSequence>(second, secondSize, opts, e);
    if (e->Test()) return;
    Analyze(e);
}

// A compare that could not read a line again gives no analysis to trust.
void FileDiff::Analyze(Error *e) {
    analyze = std::make_unique<DiffAnalyze>(a.get(), b.get(), fast);
    if (Failed(e)) analyze.reset();
}

bool FileDiff::Failed(Error *e) const {
    const bool first = a && a->ReadFailed(e);
    return (b && b->ReadFailed(e)) || first;
}

void FileDiff::Write(const DiffOptions &opts) {
    if (!analyze || !out) return;
    switch (opts.form) {
    case DiffOptions::Context: WriteContext(opts.context < 0 ? 3 : opts.context); break;
    case DiffOptions::Unified: WriteUnified(opts.context < 0 ? 3 : opts.context); break;
    case DiffOptions::Rcs: WriteRcs(); break;
    case DiffOptions::Html: WriteHtml(); break;
    case DiffOptions::Summary: WriteSummary(); break;
    default: WriteNormal(); break;
    }
}

void FileDiff::WriteLines(const char *prefix, DiffSequence *s, int first, int end) {
    for (int i = first; i < end; ++i) {
        fputs(prefix, out);
        if (!s->WriteTokens(out, i, i + 1, lineEnds)) fputs("\n\\ No newline at end of file\n", out);
    }
}

// Normal form: "d", "a" and "c" hunks with "< " and "> " lines.
void FileDiff::WriteNormal() {
    const auto &S = analyze->Snakes();
    for (size_t i = 0; i + 1 < S.size(); ++i) {
        const Snake &p = S[i], &q = S[i + 1];
        int dx = q.x0 - p.x1, dy = q.y0 - p.y1;
        if (!dx && !dy) continue;
        char cmd = !dy ? 'd' : !dx ? 'a' : 'c';
        if (cmd == 'a') fprintf(out, "%d", p.x1);
        else if (dx > 1) fprintf(out, "%d,%d", p.x1 + 1, q.x0);
        else fprintf(out, "%d", p.x1 + 1);
        if (cmd == 'd') fprintf(out, "%c%d", cmd, p.y1);
        else if (dy > 1) fprintf(out, "%c%d,%d", cmd, p.y1 + 1, q.y0);
        else fprintf(out, "%c%d", cmd, p.y1 + 1);
        fputs("\n", out);
        WriteLines("< ", a.get(), p.x1, q.x0);
        if (cmd == 'c') fputs("---\n", out);
        WriteLines("> ", b.get(), p.y1, q.y0);
    }
}

namespace {

// The snake that ends the hunk starting at snake i: the first later snake
// whose run is longer than 2c lines, or the last snake.
size_t HunkEnd(const std::vector<Snake> &S, size_t i, int c) {
    size_t j = i + 1;
    while (j + 1 < S.size() && S[j].x1 - S[j].x0 <= 2 * (int64_t)c) ++j;
    return j;
}

// A hunk's ranges, the context clamped at the files' ends; 64-bit so that
// any context count fits.
void Ranges(const Snake &p, const Snake &q, int c, int n1, int n2, int *ax, int *ex, int *ay, int *ey) {
    *ax = (int)std::max<int64_t>((int64_t)p.x1 - c, 0);
    *ex = (int)std::min<int64_t>((int64_t)q.x0 + c, n1);
    *ay = (int)std::max<int64_t>((int64_t)p.y1 - c, 0);
    *ey = (int)std::min<int64_t>((int64_t)q.y0 + c, n2);
}

}   // namespace

void FileDiff::WriteContext(int c) {
    const auto &S = analyze->Snakes();
    int n1 = a->Count(), n2 = b->Count();
    // One side of a hunk: its lines with "  " around the gaps that have
    // lines on this side, "! " when the other side changed too, else mark.
    auto side = [&](DiffSequence *seq, int from, int to, size_t i, size_t j, bool first, const char *mark) {
        int cur = from;
        bool any = false;
        for (size_t k = i; k < j; ++k) {
            int g0 = first ? S[k].x1 : S[k].y1, g1 = first ? S[k + 1].x0 : S[k + 1].y0;
            bool other = first ? S[k + 1].y0 > S[k].y1 : S[k + 1].x0 > S[k].x1;
            if (g1 == g0) continue;
            WriteLines("  ", seq, cur, g0);
            WriteLines(other ? "! " : mark, seq, g0, g1);
            cur = g1;
            any = true;
        }
        if (any) WriteLines("  ", seq, cur, to);
    };
    for (size_t i = 0; i + 1 < S.size();) {
        size_t j = HunkEnd(S, i, c);
        const Snake &p = S[i], &q = S[j];
        int ax, ex, ay, ey;
        Ranges(p, q, c, n1, n2, &ax, &ex, &ay, &ey);
        fprintf(out, "***************\n*** %d,%d ****\n", ax + 1, ex);
        side(a.get(), ax, ex, i, j, true, "- ");
        fprintf(out, "--- %d,%d ----\n", ay + 1, ey);
        side(b.get(), ay, ey, i, j, false, "+ ");
        i = j;
    }
}

void FileDiff::WriteUnified(int c) {
    const auto &S = analyze->Snakes();
    int n1 = a->Count(), n2 = b->Count();
    for (size_t i = 0; i + 1 < S.size();) {
        size_t j = HunkEnd(S, i, c);
        const Snake &p = S[i], &q = S[j];
        int ax, ex, ay, ey;
        Ranges(p, q, c, n1, n2, &ax, &ex, &ay, &ey);
        fprintf(out, "@@ -%d,%d +%d,%d @@\n", ax + 1, ex - ax, ay + 1, ey - ay);
        int cur = ax;
        for (size_t k = i; k < j; ++k) {
            const Snake &g0 = S[k], &g1 = S[k + 1];
            WriteLines(" ", a.get(), cur, g0.x1);
            WriteLines("-", a.get(), g0.x1, g1.x0);
            WriteLines("+", b.get(), g0.y1, g1.y0);
            cur = g1.x0;
        }
        WriteLines(" ", a.get(), cur, ex);
        i = j;
    }
}

void FileDiff::WriteRcs() {
    const auto &S = analyze->Snakes();
    for (size_t i = 0; i + 1 < S.size(); ++i) {
        const Snake &p = S[i], &q = S[i + 1];
        if (q.x0 > p.x1) {
            fprintf(out, "d%d %d\n", p.x1 + 1, q.x0 - p.x1);
            ++hunks;
        }
        if (q.y0 > p.y1) {
            fprintf(out, "a%d %d\n", q.x0, q.y0 - p.y1);
            ++hunks;
            b->WriteTokens(out, p.y1, q.y0, lineEnds);
        }
    }
}

namespace {

// A count's decimal digits at p, as "%d" writes it (counts are not negative).
char *PutCount(char *p, int v) {
    char d[12];
    int k = 0;
    unsigned u = (unsigned)v;
    do {
        d[k++] = (char)('0' + u % 10);
        u /= 10;
    } while (u && k < 12);
    while (k) *p++ = d[--k];
    return p;
}

}   // namespace

void FileDiff::WriteRcs(std::vector<char> &script, Error *e) {
    if (!analyze) return;
    const size_t had = script.size();
    try {
        AppendRcs(script);
    } catch (const std::bad_alloc &) { e->Sys("malloc", "out of memory", ENOMEM); }
    // A script short of lines that could not be read is no delta at all.
    if (Failed(e)) script.resize(had);
}

void FileDiff::AppendRcs(std::vector<char> &script) {
    // "d1 2\n" or "a1 2\n", as the printf above writes them.
    auto head = [&script](char cmd, int at, int n) {
        char t[32], *p = t;
        *p++ = cmd;
        p = PutCount(p, at);
        *p++ = ' ';
        p = PutCount(p, n);
        *p++ = '\n';
        script.insert(script.end(), t, p);
    };
    const auto &S = analyze->Snakes();
    for (size_t i = 0; i + 1 < S.size(); ++i) {
        const Snake &p = S[i], &q = S[i + 1];
        if (q.x0 > p.x1) {
            head('d', p.x1 + 1, q.x0 - p.x1);
            ++hunks;
        }
        if (q.y0 > p.y1) {
            head('a', q.x0, q.y0 - p.y1);
            ++hunks;
            b->AppendTokens(script, p.y1, q.y0, lineEnds);
        }
    }
}

// The common lines of the last snake are not written: identical files give
// an empty page, like every other form.
void FileDiff::WriteHtml() {
    const auto &S = analyze->Snakes();
    for (size_t i = 0; i + 1 < S.size(); ++i) {
        const Snake &p = S[i], &q = S[i + 1];
        a->WriteTokens(out, p.x0, p.x1, lineEnds);
        fputs("<font color=red>", out);
        a->WriteTokens(out, p.x1, q.x0, lineEnds);
        fputs("</font><font color=blue>", out);
        b->WriteTokens(out, p.y1, q.y0, lineEnds);
        fputs("</font>", out);
    }
}

void FileDiff::WriteSummary() {
    const auto &S = analyze->Snakes();
    int addC = 0, addL = 0, delC = 0, delL = 0, chgC = 0, chgA = 0, chgB = 0;
    for (size_t i = 0; i + 1 < S.size(); ++i) {
        int dx = S[i + 1].x0 - S[i].x1, dy = S[i + 1].y0 - S[i].y1;
        if (dx && dy) ++chgC, chgA += dx, chgB += dy;
        else if (dy) ++addC, addL += dy;
        else if (dx) ++delC, delL += dx;
    }
    fprintf(out, "add %d chunks %d lines\ndeleted %d chunks %d lines\nchanged %d chunks %d / %d lines\n", addC, addL,
            delC, delL, chgC, chgA, chgB);
}
