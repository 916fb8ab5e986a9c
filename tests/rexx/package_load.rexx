/* Loads VOVUZAZU through the interpreter, registers its functions with
   VUMOLoadFuncs and checks that calls the package refuses raise error 40.
   Exits with the number of failed checks. */
failures = 0
names = 'VUMOCreate VUMODelete VUMOClear VUMOPut VUMOSend VUMOReceive',
        'VUMOSetMode VUMOGetMsg VUMOQuery VUMOStop'

call check 'VUMOSend unknown before loading', rxfuncquery('VUMOSend'), 1
call check 'loader registered', rxfuncadd('VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'), 0
call check 'loader result', VUMOLoadFuncs(), ''
do i = 1 to words(names)
  call check word(names, i) 'registered', rxfuncquery(word(names, i)), 0
end
call check 'loading again', VUMOLoadFuncs(), ''
call check 'still registered', rxfuncquery('VUMOStop'), 0

/* An accepted call reaches the engine and gives its code as a number. */
call check 'accepted call gives a code', datatype(VUMOStop(), 'W'), 1

call refused "VUMOLoadFuncs('x')"                          /* loader takes nothing */
call refused "VUMODelete()"                                /* queue name missing */
call refused "VUMODelete(copies('Q', 22))"                 /* queue name too long */
call refused "VUMOClear('Q', copies('S', 9))"              /* system name too long */
call refused "VUMOClear('Q', 'S', 'X')"                    /* too many arguments */
call refused "VUMOQuery()"
call refused "VUMOSend('Q', '')"                           /* no data */
call refused "VUMOSend('Q', '', , 'K')"                    /* data left out */
call refused "VUMOPut('Q', '', 'D', 'K', 'X')"
call refused "VUMOCreate('Q', '', 100, 0, 0, 0)"           /* six arguments */
call refused "VUMOCreate('Q', '', , 0, 0, 0, 0)"           /* length left out */
call refused "VUMOReceive('Q', '', 0, 'DATA')"             /* four arguments */
call refused "VUMOReceive('Q', '', 0, 'DATA', -1)"         /* negative length */
call refused "VUMOReceive('Q', '', 0, 'DATA', 10, , 'K', 'EQ', 'KEY', -1)"
call refused "VUMOSetMode('S')"                            /* no switch */
call refused "VUMOSetMode('S', -1, -1)"                    /* both unchanged */
call refused "VUMOStop(copies('S', 9))"
call refused "VUMOGetMsg('S', 'X')"
exit failures

/* check what, got, wanted: counts a failure when got differs from wanted */
check: procedure expose failures
  parse arg what, got, wanted
  if got == wanted then return
  say 'FAIL' what': got "'got'", wanted "'wanted'"'
  failures = failures + 1
  return

/* refused expression: the expression must raise error 40 */
refused: procedure expose failures
  parse arg expression
  signal on syntax name trapped
  interpret 'dummy =' expression
  say 'FAIL' expression': accepted, gave "'dummy'"'
  failures = failures + 1
  return
trapped:
  if rc \= 40 then do
    say 'FAIL' expression': error' rc', wanted 40'
    failures = failures + 1
  end
  return
