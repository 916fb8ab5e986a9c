// VUMOLoadFuncs and the function table: the one list of the package's REXX
// functions. To add a function, define it in functions/ with VUMO_EXPORT and
// append its name here; the name is both its REXX name and its entry point.
#include "helpers.h"

static const char *const kLibraryName = "VOVUZAZU";

// In registration order.
static const char *const kFunctionNames[] = {
    "VUMOCreate",
    "VUMODelete",
    "VUMOClear",
    "VUMOPut",
    "VUMOSend",
    "VUMOReceive",
    "VUMOSetMode",
    "VUMOGetMsg",
    "VUMOQuery",
    "VUMOStop",
};

/* VUMOLoadFuncs() -> empty; registers the ten functions of the table */
extern "C" VUMO_EXPORT unsigned long VUMOLoadFuncs(const char *, unsigned long argc, RXSTRING[],
                                                   const char *, RXSTRING *result)
{
    result->strlength = 0;
    if (argc != 0) return kRefused;

    // A name that is already registered, or cannot be, is no reason to stop:
    // the procedure finds out when it calls that function.
    for (const char *name : kFunctionNames) RexxRegisterFunctionDll(name, kLibraryName, name);
    return kAccepted;
}
