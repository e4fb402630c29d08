#include "ParentChannel.h"

int main(int argc, char** argv) { return Norvane::workerMain(argc, argv); }
