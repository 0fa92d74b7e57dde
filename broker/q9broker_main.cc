#include "broker/brokermain.h"

int main(int argc, char **argv) { return BrokerMain(argc, argv); }
