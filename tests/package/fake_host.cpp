// The fake interpreter host: records registrations and variable-pool requests,
// keeps the variables it was asked to set, and answers with scripted codes.
#include <ctype.h>

#include <string>

#include "doubles.h"
#include "rexx.h"

extern "C" {

unsigned long RexxRegisterFunctionDll(const char *function, const char *libraryName, const char *entryName)
{
    gDoubles.registrations.push_back(std::string(function) + " " + libraryName + " " + entryName);
    return gDoubles.registerCode;
}

unsigned long RexxVariablePool(SHVBLOCK *request)
{
    const RXSTRING &value = request->shvvalue;
    VariableRequest recorded{std::string(request->shvname.strptr, request->shvname.strlength),
                             value.strptr == nullptr ? std::string() : std::string(value.strptr, value.strlength),
                             request->shvvaluelen, request->shvcode, request->shvnext != nullptr,
                             value.strptr == nullptr};
    std::string symbol = recorded.name;
    for (char &c : symbol) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    gDoubles.variables[symbol] = recorded.value;
    gDoubles.requests.push_back(recorded);
    request->shvret = gDoubles.shvret;
    return gDoubles.poolCode;
}

}  // extern "C"
