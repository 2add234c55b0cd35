// The qorutil program entry.
#include "openssl_heap.h"
#include "qor_undumpable.h"
#include "qorutil.h"

int main(int argc, char** argv)
{
    // Before any key, passphrase or PIN is read: no core file and no
    // debugger of the same user may see them. Lowering both never fails.
    (void)QorMakeUndumpable();
    // Nothing has allocated through OpenSSL yet, so this cannot come too
    // late.
    (void)QuWipeOpenSslFrees();
    return QorUtilMain(argc, argv);
}
