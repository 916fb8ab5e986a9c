/* The two mode switches of a system: durable writes (first switch) and
   whether a receive that finds nothing is a failure (second switch). */
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs

call check 'create DOCMODES', VUMOCreate('DOCMODES', '', 100, 0, 0, 0, 1), 0

/* Second switch off: an empty queue gives code 0 and empty data. */
call check 'second switch off', VUMOSetMode('', , 0), 0
entry = 'unchanged'
call check 'receive from the empty queue', VUMOReceive('DOCMODES', '', 0, 'entry', 100), 0
say '  entry "'entry'"'
if entry \== '' then exit 1

/* Back on (the default): the empty queue gives code 7 again. */
call check 'second switch on', VUMOSetMode('', , 1), 0
call check 'receive from the empty queue', VUMOReceive('DOCMODES', '', 0, 'entry', 100), 7

/* First switch on: every write of this process to the system waits for the
   disk, whatever the queue's force attribute; then off again. */
call check 'first switch on', VUMOSetMode('', 1), 0
call check 'send durably', VUMOSend('DOCMODES', '', 'on disk'), 0
call check 'first switch off', VUMOSetMode('', 0), 0

call check 'delete DOCMODES', VUMODelete('DOCMODES'), 0
exit 0

check: procedure
  parse arg what, code, expected, system
  say what '->' code
  if code = expected then return
  say '  expected' expected':' VUMOGetMsg(system)
  exit 1
