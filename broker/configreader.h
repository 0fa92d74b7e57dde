// The reader of the broker's configuration file: a longest-match scanner
// and a parser written by hand for the file's grammar.
//
// Statements write into the configuration as they are completed, in file
// order. Warnings ("Syntax error: N: ...") are written at once with the
// line of the last token read, and counted; the caller fails the load when
// any was counted. A fatal error ends the parse: the "syntax error ... on
// line N" and "Aborting..." lines (status 1), the oversize token or read
// failure (status 2), or a complete router block (status -1), with its
// message in the Error.
//
// One reader serves one parse; it holds no state outside itself, so parses
// in different processes or threads never meet.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class BrokerConfig;

class ConfigReader {
public:
    // Tokens are at most this long; the scanner's buffer holds no more.
    static constexpr int MaxToken = 8191;

    // text is the whole file; diagnostics null means standard error.
    ConfigReader(BrokerConfig &cfg, const StrPtr &file, const StrPtr &text, StrBuf *diagnostics);
    ~ConfigReader();
    ConfigReader(const ConfigReader &) = delete;
    ConfigReader &operator=(const ConfigReader &) = delete;

    // Parses the whole text. 0, or the fatal exit status (with e set and
    // the text that went to the diagnostics in fatalText).
    int Parse(Error *e, StrBuf &fatalText);
    int Warnings() const;

private:
    class Impl;
    Impl *impl;
};
