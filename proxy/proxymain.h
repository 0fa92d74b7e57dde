// ProxyMain: the q9p program (start-up, the one-shot modes, the accept
// loop and the stop).
#pragma once

int ProxyMain(int argc, char **argv);
