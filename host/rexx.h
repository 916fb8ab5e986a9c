/*
** The part of the REXX interpreter's classic application programming
** interface that this package uses: the string descriptor, one variable-pool
** request, the external function signature and the two interpreter services.
** Widths follow the interpreter's binary interface on 64-bit Linux, where
** lengths, counts and return values are all `unsigned long`.
*/
#ifndef VUMO_HOST_REXX_H
#define VUMO_HOST_REXX_H

#ifdef __cplusplus
extern "C" {
#endif

/* A counted string. An argument the caller left out has strptr == NULL. */
typedef struct {
    unsigned long strlength;
    char *strptr;
} RXSTRING;

typedef RXSTRING *PRXSTRING;

/* One variable-pool request. Only the symbolic set is used here. */
typedef struct shvnode {
    struct shvnode *shvnext;   /* next request in a chain; always NULL here */
    RXSTRING shvname;          /* variable name */
    RXSTRING shvvalue;         /* value to store (any bytes) */
    unsigned long shvnamelen;  /* not used by a set request */
    unsigned long shvvaluelen; /* length of shvvalue */
    unsigned char shvcode;     /* request code, e.g. RXSHV_SYSET */
    unsigned char shvret;      /* filled by the interpreter */
} SHVBLOCK;

typedef SHVBLOCK *PSHVBLOCK;

/* Symbolic set: the name is a REXX symbol, upper-cased, tails substituted. */
#define RXSHV_SYSET 0x03

/* Size of the result buffer the interpreter supplies to external functions. */
#define RXAUTOBUFLEN 256

/*
** External function entry point. Returns 0 when the call was accepted (the
** result stands) or 40 to make the interpreter raise "incorrect call to
** routine". `name` and `queueName` are supplied by the interpreter.
*/
typedef unsigned long RexxFunctionHandler(const char *name,
                                          unsigned long argc,
                                          RXSTRING *argv,
                                          const char *queueName,
                                          RXSTRING *result);

/*
** Make `entryName` in library `libraryName` callable from REXX as `function`.
** Provided by the interpreter that loads the package.
*/
unsigned long RexxRegisterFunctionDll(const char *function,
                                      const char *libraryName,
                                      const char *entryName);

/* Carry out the chain of variable-pool requests at `request`. */
unsigned long RexxVariablePool(SHVBLOCK *request);

#ifdef __cplusplus
}
#endif

#endif /* VUMO_HOST_REXX_H */
