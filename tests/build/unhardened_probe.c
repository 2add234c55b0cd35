/* A program built without any hardening: the hardening check must refuse it,
** which shows that the check can tell. */
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv)
{
    char buf[64];
    strcpy(buf, argc > 1 ? argv[1] : "none");
    printf("%s\n", buf);
    return 0;
}
