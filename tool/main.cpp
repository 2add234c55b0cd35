// QorTool program entry.
#include "qor_tool.h"

int main(int argc, char** argv)
{
    RunQorTool(argc, argv);
    return 0;
}
