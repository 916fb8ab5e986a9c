/* Clear a queue (its entries go, the queue stays), then delete it (the
   queue goes with its entries). */
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs

call check 'create DOCTEMP', VUMOCreate('DOCTEMP', '', 100, 0, 0, 0, 1), 0
call check 'send one', VUMOSend('DOCTEMP', '', 'one'), 0
call check 'send two', VUMOSend('DOCTEMP', '', 'two'), 0

call check 'clear DOCTEMP', VUMOClear('DOCTEMP'), 0
call check 'receive from the cleared queue', VUMOReceive('DOCTEMP', '', 0, 'entry', 100), 7

call check 'delete DOCTEMP', VUMODelete('DOCTEMP'), 0
call check 'delete DOCTEMP again', VUMODelete('DOCTEMP'), 1
call check 'clear the deleted queue', VUMOClear('DOCTEMP'), 1
exit 0

check: procedure
  parse arg what, code, expected, system
  say what '->' code
  if code = expected then return
  say '  expected' expected':' VUMOGetMsg(system)
  exit 1
