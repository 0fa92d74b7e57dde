// A command's positional arguments for the option parser, with the
// command's own long options ("--change 5", "--change=5") turned into their
// short forms first; the program-wide long options are left to the parser.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "server/frame/rh.h"
#include "support/strbuf.h"

struct RhShortArgs {
    // skip: leading arguments left out (a sub-command word).
    RhShortArgs(Rh *rh, std::initializer_list<std::pair<const char *, const char *>> longs, int skip = 0) {
        for (int i = skip; i < rh->GetArgc(); i++) {
            const StrPtr &arg = *rh->GetArgv(i);
            std::string text(arg.Text(), (size_t)arg.Length());
            bool done = false;
            for (const auto &l : longs) {
                std::string name = std::string("--") + l.first;
                if (text == name) {
                    words.emplace_back(l.second);
                } else if (text.rfind(name + "=", 0) == 0) {
                    words.emplace_back(l.second);
                    words.emplace_back(text.substr(name.size() + 1).c_str());
                } else {
                    continue;
                }
                done = true;
                break;
            }
            if (!done) words.emplace_back(arg);
        }
        for (StrBuf &w : words) list.push_back(StrRef(w));
        argc = (int)list.size();
        argv = list.data();
    }
    std::vector<StrBuf> words;
    std::vector<StrRef> list;
    int argc;
    StrPtr *argv;
};
