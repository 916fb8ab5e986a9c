/* e2e send_put: VUMOSend and VUMOPut against the real engine. Both keep
   every byte of the data (NULs, all 256 byte values, empty and large
   entries), both honour the queue's order and kind, and neither stores
   anything it refuses. Keys are the queue's key length in bytes. */
failures = 0
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs
call loadCodes

call VUMOCreate 'S_FIFO', '', 300, 0, 0, 0, 1
call VUMOCreate 'S_LIFO', '', 300, 1, 0, 0, 1
call VUMOCreate 'S_FORCE', '', 300, 0, 1, 0, 1
call VUMOCreate 'S_KEYED', '', 300, , 0, 0, 1, , 3

/* Send and put on the same queue: one order for both. */
all = xrange('00'x, 'FF'x)
data.1 = 'plain text'
data.2 = '00'x
data.3 = 'a'||'00'x||'b'||'00'x||'00'x
data.4 = ''
data.5 = all
data.6 = copies('x', 300)
data.0 = 6
do fn = 1 to 2
  verb = word('VUMOSend VUMOPut', fn)
  do i = 1 to data.0
    interpret 'code =' verb"('S_FIFO', '', data.i)"
    call check verb 'entry' i, code, 0
  end
  do i = 1 to data.0
    got = 'unset'
    call check verb 'receive' i, VUMOReceive('S_FIFO', '', 0, 'got', 300), 0
    call check verb 'entry' i 'whole', got, data.i
  end
end
call check 'all 256 byte values', length(all), 256

/* Last-in first-out: the newest entry first, whichever way it came. */
call VUMOSend 'S_LIFO', '', 'one'
call VUMOPut 'S_LIFO', '', 'two'
call VUMOSend 'S_LIFO', '', 'three'
taken = ''
do 3
  call VUMOReceive 'S_LIFO', '', 0, 'got', 300
  taken = taken got
end
call check 'lifo order', strip(taken), 'three two one'

/* A queue with force takes entries by send and by put. */
call check 'send to a forced queue', VUMOSend('S_FORCE', '', 'f1'), 0
call check 'put to a forced queue', VUMOPut('S_FORCE', '', 'f2'), 0
call VUMOReceive 'S_FORCE', '', 0, 'got', 300
call check 'forced entry', got, 'f1'
call VUMOClear 'S_FORCE'

/* Too long for the queue: refused, nothing stored. */
call check 'send 301 bytes', VUMOSend('S_FIFO', '', copies('y', 301)), kTooLong
call check 'put 301 bytes', VUMOPut('S_FIFO', '', copies('y', 301)), kTooLong
call check 'keyed 301 bytes', VUMOSend('S_KEYED', '', copies('y', 301), 'KEY'), kTooLong
call check 'nothing stored by too long', VUMOReceive('S_FIFO', '', 0, 'got', 400), kNoEntry

/* The wrong form for the queue's kind: refused, nothing stored. */
call check 'keyed send to fifo', VUMOSend('S_FIFO', '', 'k', 'KEY'), kWrongKind
call check 'keyed put to fifo', VUMOPut('S_FIFO', '', 'k', 'KEY'), kWrongKind
call check 'plain send to keyed', VUMOSend('S_KEYED', '', 'p'), kWrongKind
call check 'plain put to keyed', VUMOPut('S_KEYED', '', 'p'), kWrongKind
call check 'fifo holds nothing', VUMOReceive('S_FIFO', '', 0, 'got', 300), kNoEntry
call check 'keyed holds nothing',,
           VUMOReceive('S_KEYED', '', 0, 'got', 300, , '000000'x, 'GE'), kNoEntry

/* Keys: the first key-length bytes count, NULs included. */
nulKey = '00'x||'A'||'00'x
call check 'send with a NUL key', VUMOSend('S_KEYED', '', 'nul key', nulKey), 0
call check 'put with a longer key', VUMOPut('S_KEYED', '', 'long key', 'KEYBOARD'), 0
call check 'receive the NUL key',,
           VUMOReceive('S_KEYED', '', 0, 'got', 300, , nulKey, 'EQ', 'key', 3), 0
call check 'its data', got, 'nul key'
call check 'its key', key, nulKey
call check 'receive by the first 3 bytes',,
           VUMOReceive('S_KEYED', '', 0, 'got', 300, , 'KEY', 'EQ', 'key', 3), 0
call check 'longer key cut to 3', key, 'KEY'
call check 'its data', got, 'long key'

/* A large entry on a queue of the largest maximum. */
call VUMOCreate 'S_BIG', '', 16777216, 0, 0, 0, 1
big = copies(all, 4096)
call check 'send 1 MiB', VUMOSend('S_BIG', '', big), 0
call check 'receive 1 MiB', VUMOReceive('S_BIG', '', 0, 'got', 16777216), 0
call check '1 MiB whole', got == big, 1
drop big got

call check 'send to a missing queue', VUMOSend('S_NONE', '', 'x'), kNoQueue
call check 'message names the queue', pos('S_NONE', VUMOGetMsg()) > 0, 1
call check 'put to a missing queue', VUMOPut('S_NONE', '', 'x'), kNoQueue
call check 'unknown system', VUMOPut('S_FIFO', 'NOSUCH', 'x'), kUnknownSystem

call refused "VUMOSend('S_FIFO', '')"
call refused "VUMOPut('S_FIFO', '')"
call refused "VUMOSend('S_FIFO', '', 'a', 'KEY', 'x')"
call refused "VUMOPut('S_FIFO', '', , 'KEY')"
call refused "VUMOSend('S_FIFO', '', , 'KEY')"
call refused "VUMOSend('Q234567890123456789012', '', 'a')"
call refused "VUMOPut('S_FIFO', 'SYSTEM789', 'a')"

do i = 1 to 5
  queue = word('S_FIFO S_LIFO S_FORCE S_KEYED S_BIG', i)
  call check 'delete' queue, VUMODelete(queue), 0
end
exit failures
