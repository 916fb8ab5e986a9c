/* Send and put entries, with and without keys. Send waits for the disk when
   the queue was created with force 1; put never does. */
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs

call check 'create DOCPLAIN', VUMOCreate('DOCPLAIN', '', 10, 0, 1, 0, 1), 0
call check 'create DOCKEYS', VUMOCreate('DOCKEYS', '', 10, , 0, 0, 1, , 3), 0

call check 'send "hello"', VUMOSend('DOCPLAIN', '', 'hello'), 0
call check 'put "world"', VUMOPut('DOCPLAIN', '', 'world'), 0
/* Entry data may hold any bytes, NULs included: all of them are stored. */
call check 'send 3 bytes with a NUL', VUMOSend('DOCPLAIN', '', 'a'||'00'x||'b'), 0
call check 'send an empty entry', VUMOSend('DOCPLAIN', '', ''), 0
call check 'send 11 bytes to a 10-byte queue', VUMOSend('DOCPLAIN', '', 'hello world'), 6

/* A keyed queue takes a key with every entry, the non-keyed one none. */
call check 'send with key "B01"', VUMOSend('DOCKEYS', '', 'second', 'B01'), 0
call check 'put with key "A01"', VUMOPut('DOCKEYS', '', 'first', 'A01'), 0
call check 'send without a key to DOCKEYS', VUMOSend('DOCKEYS', '', 'no key'), 5
call check 'send with a key to DOCPLAIN', VUMOSend('DOCPLAIN', '', 'keyed', 'K01'), 5

call check 'delete DOCPLAIN', VUMODelete('DOCPLAIN'), 0
call check 'delete DOCKEYS', VUMODelete('DOCKEYS'), 0
exit 0

check: procedure
  parse arg what, code, expected, system
  say what '->' code
  if code = expected then return
  say '  expected' expected':' VUMOGetMsg(system)
  exit 1
