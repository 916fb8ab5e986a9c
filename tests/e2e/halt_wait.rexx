/* Waits on an empty queue until the process is stopped; run by halt.sh.
   Arguments: trap or plain (with or without SIGNAL ON HALT), the wait in
   seconds (-1 for ever). Prints 'waiting' just before the receive. */
parse arg mode wait .
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs
if VUMOCreate('HALTQ', '', 100, 0, 0, 0, 1, '') <> 0 then
  if VUMOQuery('HALTQ', '') <> 0 then exit 90
if mode = 'trap' then signal on halt
say 'waiting'
rc = VUMOReceive('HALTQ', '', wait, 'entry', 100)
say 'returned' rc
exit 1

halt:
  say 'halt routine:' VUMOGetMsg('')
  exit 0
