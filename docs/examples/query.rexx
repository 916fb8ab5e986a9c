/* Query the attributes of a queue: VUMOQuery sets six DQ_ variables. */
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs

call check 'create DOCORDERS', VUMOCreate('DOCORDERS', '', 2000, 1, 1, 1, 1, 'orders to ship'), 0
call check 'query DOCORDERS', VUMOQuery('DOCORDERS'), 0
say '  DQ_MAXLEN ='  DQ_MAXLEN  '(maximum entry length)'
say '  DQ_SEQ    ='  DQ_SEQ     '(0 first-in first-out, 1 last-in first-out, 2 keyed)'
say '  DQ_FORCE  ='  DQ_FORCE   '(1: every send waits for the disk)'
say '  DQ_SENDER ='  DQ_SENDER  '(1: entries record their sender)'
say '  DQ_TEXT   = "'DQ_TEXT'"'
say '  DQ_KEYLEN ='  DQ_KEYLEN  '(0 for a non-keyed queue)'
if DQ_MAXLEN \= 2000 | DQ_SEQ \= 1 | DQ_FORCE \= 1 | DQ_SENDER \= 1 then exit 1
if DQ_TEXT \== 'orders to ship' | DQ_KEYLEN \= 0 then exit 1

/* A failed query leaves the DQ_ variables as they were. */
call check 'query a queue that does not exist', VUMOQuery('DOCNOSUCH'), 1
if DQ_MAXLEN \= 2000 then exit 1

call check 'delete DOCORDERS', VUMODelete('DOCORDERS'), 0
exit 0

check: procedure
  parse arg what, code, expected, system
  say what '->' code
  if code = expected then return
  say '  expected' expected':' VUMOGetMsg(system)
  exit 1
