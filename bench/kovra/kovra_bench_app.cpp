// The application side of the benchmark: serves action "echo", whose
// parameter is the size of the result to send back.
#include <Ecore.h>
#include <cstdlib>
#include <string>

#include "bundle.h"
#include "kovra.h"

static void onEcho(void* handler, bundle* params, void*)
{
    char* text = nullptr;
    bundle_get_str(params, "actionParams", &text);
    size_t n = text ? strtoul(text, nullptr, 10) : 0;
    static std::string result;
    if (result.size() != n) {
        result.assign(n, 'r');
        for (size_t i = 0; i < n; i++) result[i] = char('a' + i % 26);
    }
    kovra_complete_action_execution(handler, result.c_str());
}

int main()
{
    if (!ecore_init() || kovra_initialize() != KOVRA_ERROR_NONE) return 1;
    kovra_set_action_execution_cb("echo", onEcho, nullptr);
    ecore_main_loop_begin();  // ends on SIGTERM
    kovra_deinitialize();
    ecore_shutdown();
    return 0;
}
