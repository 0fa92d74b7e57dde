// WordList: the words of a text for the word indexes.
//
// The text is folded to lower case (ASCII only) and split twice: into runs
// of letters and digits (bytes with the top bit set count as letters) and
// into runs of non-blank characters. Both sets of words make one list,
// sorted by bytes, without duplicates. "foo-bar baz" gives bar, baz, foo
// and foo-bar.
#pragma once

#include <vector>

#include "support/strbuf.h"

class WordList {
public:
    WordList() = default;
    explicit WordList(const StrPtr &text) { Split(text); }
    WordList(const WordList &) = delete;
    WordList &operator=(const WordList &) = delete;

    // Replaces the list by the words of the text.
    void Split(const StrPtr &text);

    int Count() const { return (int)words.size(); }
    // Views into the list's own folded copy of the text.
    const StrRef &Word(int i) const { return words[(size_t)i]; }

    // Removes from both lists every word that both hold.
    static void DropCommon(WordList &a, WordList &b);

private:
    StrBuf folded;
    std::vector<StrRef> words;
};
