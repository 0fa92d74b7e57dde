/*
 * Hands the command line to ProxyMain and exits with its result.
 */
#include "proxy/proxymain.h"

int main(int argc, char **argv) { return ProxyMain(argc, argv); }
