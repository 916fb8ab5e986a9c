/* VUMOStop closes this process's connection to a system; the next call
   opens it again, so stopping is never needed for correctness. */
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs

call check 'create DOCSTOP', VUMOCreate('DOCSTOP', '', 100, 0, 0, 0, 1), 0
call check 'send "kept"', VUMOSend('DOCSTOP', '', 'kept'), 0
call check 'stop the default system', VUMOStop(), 0
call check 'receive after the stop', VUMOReceive('DOCSTOP', '', 0, 'entry', 100), 0
say '  entry "'entry'"'
if entry \== 'kept' then exit 1
call check 'delete DOCSTOP', VUMODelete('DOCSTOP'), 0
call check 'stop again', VUMOStop(''), 0
exit 0

check: procedure
  parse arg what, code, expected, system
  say what '->' code
  if code = expected then return
  say '  expected' expected':' VUMOGetMsg(system)
  exit 1
