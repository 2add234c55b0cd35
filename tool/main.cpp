// QorTool program entry.
#include "cryptomanagerApi.h"
#include "qor_tool.h"
#include "qor_undumpable.h"

int main(int argc, char** argv)
{
    // Before any key or property is read: no core file and no debugger of
    // the same user may see them. Lowering both never fails.
    (void)QorMakeUndumpable();
    // One command per process: the crypto library's tables go with the
    // process instead of being taken apart at exit. Should this fail, the
    // usual cleanup simply stays in place.
    (void)CryptoManagerStart(CM_START_NO_EXIT_CLEANUP);
    RunQorTool(argc, argv);
    return 0;
}
