/* e2e query: VUMOQuery against the real engine. The six DQ_ variables for
   each kind of queue, their values exactly as created, variables left alone
   after a failure, and variables set in the scope of the caller. */
failures = 0
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs
call loadCodes

/* queue, the create call, then the six values VUMOQuery should give:
   DQ_MAXLEN DQ_SEQ DQ_FORCE DQ_SENDER DQ_KEYLEN, and DQ_TEXT apart. */
text50 = 'fifty characters, blanks  kept:' copies('.', 18)
case.1 = "VUMOCreate('Q_FIFO', '', 2000, 0, 1, 1, 1, 'orders in')"
value.1 = '2000 0 1 1 0'; text.1 = 'orders in'
case.2 = "VUMOCreate('Q_LIFO', '', 1, 1, 0, 0, 0)"
value.2 = '1 1 0 0 0'; text.2 = ''
case.3 = "VUMOCreate('Q_KEYED', '', 16777216, , 0, 1, 1, text50, 12)"
value.3 = '16777216 2 0 1 12'; text.3 = text50
case.4 = "VUMOCreate('Q_KEY1', '', 7, , 1, 0, 1, '  lead and trail  ', 1)"
value.4 = '7 2 1 0 1'; text.4 = '  lead and trail  '
case.0 = 4
do i = 1 to case.0
  interpret 'created =' case.i
  call check case.i, created, 0
  parse var case.i "('" queue "'"
  drop dq_maxlen dq_seq dq_force dq_sender dq_text dq_keylen
  call check 'query' queue, VUMOQuery(queue), 0
  parse var value.i maxlen seq force sender keylen
  call check queue 'DQ_MAXLEN', dq_maxlen, maxlen
  call check queue 'DQ_SEQ', dq_seq, seq
  call check queue 'DQ_FORCE', dq_force, force
  call check queue 'DQ_SENDER', dq_sender, sender
  call check queue 'DQ_TEXT', dq_text, text.i
  call check queue 'DQ_KEYLEN', dq_keylen, keylen
end
call check 'text of 50 characters', length(text50), 50

/* A failed query leaves every variable as it was. */
dq_maxlen = 'm'; dq_seq = 's'; dq_force = 'f'; dq_sender = 'n'; dq_text = 't'; dq_keylen = 'k'
call check 'missing queue', VUMOQuery('Q_NONE'), kNoQueue
call check 'after failure', dq_maxlen dq_seq dq_force dq_sender dq_text dq_keylen, 'm s f n t k'
call check 'message names the queue', pos('Q_NONE', VUMOGetMsg('')) > 0, 1
call check 'unknown system', VUMOQuery('Q_FIFO', 'NOSUCH'), kUnknownSystem
call check 'still as they were', dq_maxlen dq_text, 'm t'
call check 'empty name', VUMOQuery(''), kBadName
call check 'other case', VUMOQuery('q_fifo'), kNoQueue

/* The variables land in the scope of the routine that calls VUMOQuery. */
drop dq_maxlen
call check 'inside a procedure', queryInside('Q_FIFO'), '2000'
call check 'not in the caller', symbol('DQ_MAXLEN'), 'LIT'

/* One-argument and two-argument calls ask the same store. */
call VUMOQuery 'Q_KEY1', ''
call check 'two arguments, empty system', dq_maxlen, 7

call refused "VUMOQuery()"
call refused "VUMOQuery('Q_FIFO', '', 'x')"
call refused "VUMOQuery('Q234567890123456789012')"
call refused "VUMOQuery('Q_FIFO', 'SYSTEM789')"

do i = 1 to case.0
  parse var case.i "('" queue "'"
  call check 'delete' queue, VUMODelete(queue), 0
end
exit failures

queryInside: procedure
  parse arg queue
  call VUMOQuery queue
  return dq_maxlen
