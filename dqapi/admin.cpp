// The operator functions (admin.h).
#include "admin.h"
#include "errors.h"

extern "C" {

int16_t DqAdminList(const char *, DqQueueVisitor, void *) { return dq::kStoreFailed; }
int16_t DqAdminDescribe(const char *, const char *, DqQueueInfo *) { return dq::kStoreFailed; }
int16_t DqAdminPeek(const char *, const char *, int32_t, DqEntryVisitor, void *) { return dq::kStoreFailed; }
int16_t DqAdminLocation(const char *, char *) { return dq::kStoreFailed; }
const char *DqCodeName(int code) { return dq::codeName(code); }
const char *DqCodeMeaning(int code) { return dq::codeDescription(code); }
int DqLastCode(void) { return dq::lastCode(); }

}
