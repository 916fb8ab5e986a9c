// The eleven entry points of the package, as the interpreter sees them.
#ifndef VUMO_TESTS_ENTRY_POINTS_H
#define VUMO_TESTS_ENTRY_POINTS_H

#include "rexx.h"

extern "C" {
RexxFunctionHandler VUMOLoadFuncs;
RexxFunctionHandler VUMOCreate;
RexxFunctionHandler VUMODelete;
RexxFunctionHandler VUMOClear;
RexxFunctionHandler VUMOPut;
RexxFunctionHandler VUMOSend;
RexxFunctionHandler VUMOReceive;
RexxFunctionHandler VUMOSetMode;
RexxFunctionHandler VUMOGetMsg;
RexxFunctionHandler VUMOQuery;
RexxFunctionHandler VUMOStop;
}

#endif
