/*
 * Passes the process arguments to ServerMain and returns its result as exit status.
 */
#include "server/frame/rhmain.h"

int main(int argc, char **argv) { return ServerMain(argc, argv); }
