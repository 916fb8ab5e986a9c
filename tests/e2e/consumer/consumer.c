/* A C program that uses the engine as an installed library: found with
   pkg-config or find_package(DQAPI), return codes by their DQ_ names. It
   sends one entry, receives it, finds the queue empty, and exits 0 when
   everything answered as documented. */
#include <dqapi.h>
#include <admin.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

static void expect(const char *what, int got, int want) {
    if (got != want) {
        printf("FAIL %s: code %d (%s), want %d (%s)\n", what, got, DqCodeName(got), want, DqCodeName(want));
        failures++;
    }
}

int main(void) {
    DqVersionInfo v;
    char data[16];
    int32_t length = sizeof data;
    char info[DQ_ENTRY_INFO_SIZE];

    expect("version", DqGetVersion(&v), DQ_OK);
    expect("codes end where the engine's list ends", DQ_LAST_CODE, DqLastCode());
    expect("a missing queue", QDLTDTAQ("CONSUMERQ", ""), DQ_NO_QUEUE);
    expect("create", QCRTDTAQ("CONSUMERQ", "", 16, 0, 0, 0, 0, "consumer"), DQ_OK);
    expect("send", QSNDDTAQ("CONSUMERQ", "", "hello", 5), DQ_OK);
    expect("receive", QRCVDTAQ("CONSUMERQ", "", 0, 0, data, &length, info), DQ_OK);
    if (length != 5 || memcmp(data, "hello", 5) != 0) {
        printf("FAIL receive gave %d bytes\n", (int)length);
        failures++;
    }
    length = sizeof data;
    expect("receive from an empty queue", QRCVDTAQ("CONSUMERQ", "", 0, 0, data, &length, info), DQ_NO_ENTRY);
    expect("delete", QDLTDTAQ("CONSUMERQ", ""), DQ_OK);
    if (failures == 0) printf("engine %s: every code as documented\n", v.version);
    return failures != 0;
}
