// The qorutil program entry.
#include "qorutil.h"

int main(int argc, char** argv) { return QorUtilMain(argc, argv); }
