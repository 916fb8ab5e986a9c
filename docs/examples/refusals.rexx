/* A call the package does not accept raises REXX error 40 ("Incorrect call
   to routine") and does nothing. SIGNAL ON SYNTAX catches it. */
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs

failures = 0
call refused "VUMOSend('DOCQ', '')"                         /* no entry data */
call refused "VUMODelete(copies('Q', 22))"                  /* queue name over 21 characters */
call refused "VUMOQuery('DOCQ', 'SYSTEMNAME')"              /* system name over 8 characters */
call refused "VUMOCreate('DOCQ', '', 100, 0, 0, 0)"         /* six arguments */
call refused "VUMOReceive('DOCQ', '', 0, 'entry')"          /* no receive length */
call refused "VUMOReceive('DOCQ', '', 0, 'entry', 100, , 'K')" /* seven arguments */
call refused "VUMOReceive('DOCQ', '', 0, 'entry', -1)"      /* negative receive length */
call refused "VUMOSetMode('')"                              /* no switch */
call refused "VUMOSetMode('', -1, -1)"                      /* both switches unchanged */
call refused "VUMOLoadFuncs('again')"                       /* an argument */
call refused "VUMOGetMsg('', '')"                           /* two arguments */

/* A return code other than 0 is no refusal: the call returns it. */
code = VUMODelete('DOCQ')
say 'VUMODelete(''DOCQ'') returns' code '(the queue does not exist)'
if code \= 1 then failures = failures + 1
exit failures

/* Evaluate a call that must be refused; count it when it is not. */
refused:
  parse arg call
  signal on syntax name trapped
  interpret 'result =' call
  say 'accepted, not refused:' call '->' result
  failures = failures + 1
  return
trapped:
  say 'error' rc '('errortext(rc)'):' call
  if rc \= 40 then failures = failures + 1
  return
