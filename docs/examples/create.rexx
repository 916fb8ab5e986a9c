/* Create a first-in first-out queue, a last-in first-out queue and a keyed
   queue, look at what was created, and delete them again. */
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs

/* queue, system, max length, order, force, sender, access [, text [, key length]] */
call check 'create DOCFIFO', VUMOCreate('DOCFIFO', '', 1000, 0, 0, 0, 1, 'oldest entry first'), 0
call check 'create DOCLIFO', VUMOCreate('DOCLIFO', '', 1000, 1, 0, 0, 1), 0
/* Nine arguments make a keyed queue; the order (argument 4) is then not read. */
call check 'create DOCKEYED', VUMOCreate('DOCKEYED', '', 500, , 1, 1, 0, 'keyed, 4-byte keys', 4), 0

call check 'create DOCFIFO again', VUMOCreate('DOCFIFO', '', 1000, 0, 0, 0, 1), 2
call check 'create with max length 0', VUMOCreate('DOCBAD', '', 0, 0, 0, 0, 1), 3

call check 'query DOCKEYED', VUMOQuery('DOCKEYED'), 0
say '  order' DQ_SEQ '(2: keyed), key length' DQ_KEYLEN', force' DQ_FORCE', text "'DQ_TEXT'"'

call check 'delete DOCFIFO', VUMODelete('DOCFIFO'), 0
call check 'delete DOCLIFO', VUMODelete('DOCLIFO'), 0
call check 'delete DOCKEYED', VUMODelete('DOCKEYED'), 0
exit 0

/* Say what was done; stop with exit code 1 when the code is not the one expected. */
check: procedure
  parse arg what, code, expected, system
  say what '->' code
  if code = expected then return
  say '  expected' expected':' VUMOGetMsg(system)
  exit 1
