// The fourteen entry points of the data queue API (host/dqapi.h).
#include "dqapi.h"
#include "errors.h"

using dq::kStoreFailed;

extern "C" {

int16_t QCRTDTAQ(const char *, const char *, int32_t, int16_t, int16_t, int16_t, int16_t, const char *) { return kStoreFailed; }
int16_t QCRTDQKY(const char *, const char *, int32_t, int16_t, int16_t, int16_t, const char *, int16_t) { return kStoreFailed; }
int16_t QDLTDTAQ(const char *, const char *) { return kStoreFailed; }
int16_t QCLRDTAQ(const char *, const char *) { return kStoreFailed; }
int16_t QSNDDTAQ(const char *, const char *, const char *, int32_t) { return kStoreFailed; }
int16_t QSNDDQKY(const char *, const char *, const char *, int32_t, const char *) { return kStoreFailed; }
int16_t QPUTDTAQ(const char *, const char *, const char *, int32_t) { return kStoreFailed; }
int16_t QPUTDQKY(const char *, const char *, const char *, int32_t, const char *) { return kStoreFailed; }
int16_t QRCVDTAQ(const char *, const char *, int32_t, int16_t, char *, int32_t *, char *) { return kStoreFailed; }
int16_t QRCVDQKY(const char *, const char *, int32_t, const char *, const char *, int16_t, char *, int32_t *, char *, char *) { return kStoreFailed; }
int16_t QQRYDTAQ(const char *, const char *, int32_t *, int16_t *, int16_t *, int16_t *, char *, int16_t *) { return kStoreFailed; }
int16_t QSTPDTAQ(const char *) { return kStoreFailed; }
int16_t QSETMODE(const char *, int32_t) { return kStoreFailed; }
int16_t QGETMSG(const char *, char *, int16_t *messageLength) { *messageLength = 0; return 0; }

}
