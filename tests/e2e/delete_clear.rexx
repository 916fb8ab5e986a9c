/* e2e delete_clear: VUMODelete and VUMOClear against the real engine.
   Clear empties a queue and keeps it; delete removes it with its entries;
   both answer kNoQueue for a queue that is not there; a receive waiting on
   a queue that another process deletes ends with kQueueDeleted. */
failures = 0
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs
call loadCodes

/* Clear a non-keyed and a keyed queue: no entries left, the queue stays. */
call VUMOCreate 'D_PLAIN', '', 50, 0, 0, 0, 1
call VUMOCreate 'D_KEYED', '', 50, , 0, 0, 1, , 2
do i = 1 to 3
  call VUMOSend 'D_PLAIN', '', 'entry' i
  call VUMOSend 'D_KEYED', '', 'entry' i, 'K'i
end
call check 'clear plain', VUMOClear('D_PLAIN'), 0
call check 'clear keyed', VUMOClear('D_KEYED', ''), 0
call check 'cleared plain has no entry', VUMOReceive('D_PLAIN', '', 0, 'got', 50), kNoEntry
call check 'cleared keyed has no entry',,
           VUMOReceive('D_KEYED', '', 0, 'got', 50, , 'K0', 'GE'), kNoEntry
call check 'cleared queue still there', VUMOQuery('D_PLAIN'), 0
call check 'clear an empty queue', VUMOClear('D_PLAIN'), 0
call check 'cleared queue takes entries', VUMOSend('D_PLAIN', '', 'after'), 0
call check 'and gives them', VUMOReceive('D_PLAIN', '', 0, 'got', 50), 0
call check 'the new entry', got, 'after'

/* Delete with entries on it; afterwards every call finds no queue. */
call VUMOSend 'D_PLAIN', '', 'left behind'
call check 'delete plain', VUMODelete('D_PLAIN'), 0
call check 'delete keyed', VUMODelete('D_KEYED', ''), 0
call check 'deleted: query', VUMOQuery('D_PLAIN'), kNoQueue
call check 'deleted: send', VUMOSend('D_PLAIN', '', 'x'), kNoQueue
call check 'deleted: receive', VUMOReceive('D_PLAIN', '', 0, 'got', 50), kNoQueue
call check 'deleted: delete again', VUMODelete('D_PLAIN'), kNoQueue
call check 'deleted: clear', VUMOClear('D_PLAIN'), kNoQueue
call check 'message names the queue', pos('D_PLAIN', VUMOGetMsg()) > 0, 1
call check 're-create after delete', VUMOCreate('D_PLAIN', '', 50, 0, 0, 0, 1), 0
call check 'starts empty', VUMOReceive('D_PLAIN', '', 0, 'got', 50), kNoEntry
call check 'delete it again', VUMODelete('D_PLAIN'), 0

/* Names are taken as written: another case is another (missing) queue. */
call VUMOCreate 'D_Case', '', 50, 0, 0, 0, 1
call check 'delete in other case', VUMODelete('D_CASE'), kNoQueue
call check 'clear in other case', VUMOClear('d_case'), kNoQueue
call check 'delete as written', VUMODelete('D_Case'), 0
call check 'empty name', VUMODelete(''), kBadName
call check 'unknown system', VUMOClear('D_X', 'NOSUCH'), kUnknownSystem

/* Another process deletes the queue while this one waits for an entry.
   It deletes after a pause; should it come before the receive has begun
   to wait, the receive sees no queue at all, and the round is repeated. */
dqadmin = value('DQADMIN', , 'ENVIRONMENT')
outcome = ''
do round = 1 to 3 until outcome \= kNoQueue
  call VUMOCreate 'D_WAIT', '', 50, 0, 0, 0, 1
  address system '(sleep 1; "'dqadmin'" delete D_WAIT >/dev/null) &'
  outcome = VUMOReceive('D_WAIT', '', 30, 'got', 50)
end
call check 'receive waiting on a deleted queue', outcome, kQueueDeleted

call refused "VUMODelete()"
call refused "VUMOClear()"
call refused "VUMODelete('D_A', '', 'x')"
call refused "VUMOClear('D_A', '', 'x')"
call refused "VUMODelete('Q234567890123456789012')"
call refused "VUMOClear('D_A', 'SYSTEM789')"
exit failures
