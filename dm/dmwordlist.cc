/*
 * Split folds its own copy of the text and records each word as a pointer and length into that
 * copy, so no word is copied out. The views therefore end with the next Split or with the list
 * itself. DropCommon is a merge walk and relies on the sorted, duplicate-free order that Split
 * leaves.
 */
#include "dm/dmwordlist.h"

#include <algorithm>

#include "support/debug.h"

namespace {

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool IsWordChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

bool Less(const StrRef &a, const StrRef &b) { return a.Compare(b) < 0; }

}   // namespace

void WordList::Split(const StrPtr &text) {
    words.clear();
    folded.Set(text);
    char *p = folded.Text();
    const int n = folded.Length();
    for (int i = 0; i < n; i++)
        if (p[i] >= 'A' && p[i] <= 'Z') p[i] = (char)(p[i] - 'A' + 'a');

    const unsigned char *u = (const unsigned char *)p;
    // Runs of non-blanks, and the runs of letters and digits inside them.
    for (int i = 0; i < n;) {
        if (IsBlank(u[i])) {
            i++;
            continue;
        }
        int start = i;
        while (i < n && !IsBlank(u[i])) i++;
        words.emplace_back(p + start, i - start);
        for (int j = start; j < i;) {
            if (!IsWordChar(u[j])) {
                j++;
                continue;
            }
            int w = j;
            while (j < i && IsWordChar(u[j])) j++;
            // A run that is the whole non-blank run is already there.
            if (j - w != i - start) words.emplace_back(p + w, j - w);
        }
    }
    // std::unique drops equal neighbours, so the sort has to come first.
    std::sort(words.begin(), words.end(), Less);
    words.erase(std::unique(words.begin(), words.end(), [](const StrRef &a, const StrRef &b) { return a == b; }),
                words.end());
}

// Both lists keep their order, and the views stay on their own list's folded text. With bar, foo
// in a and baz, foo in b, a ends as bar and b as baz.
void WordList::DropCommon(WordList &a, WordList &b) {
    std::vector<StrRef> ka, kb;
    size_t i = 0, j = 0;
    while (i < a.words.size() && j < b.words.size()) {
        int c = a.words[i].Compare(b.words[j]);
        if (c < 0) ka.push_back(a.words[i++]);
        else if (c > 0) kb.push_back(b.words[j++]);
        else {
            i++;
            j++;
        }
    }
    while (i < a.words.size()) ka.push_back(a.words[i++]);
    while (j < b.words.size()) kb.push_back(b.words[j++]);
    a.words.swap(ka);
    b.words.swap(kb);
}
