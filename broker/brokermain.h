// BrokerMain: the q9broker program (options, the configuration, the accept
// loop with its reloads, and the stop).
#pragma once

int BrokerMain(int argc, char **argv);
