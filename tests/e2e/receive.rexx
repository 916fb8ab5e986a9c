/* e2e receive: VUMOReceive against the real engine. Entry information,
   compound variable names, every key comparison in key then arrival order,
   keys and data with NUL bytes, a receive length that is too small (the
   entry stays), the wait, and the forms that the package refuses. */
failures = 0
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs
call loadCodes

/* Entry information: user (10, blank-padded), process id (10 digits,
   zero-padded), host (16, blank-padded), all of this process. */
address system 'hostname' with output stem hostLine.
call VUMOCreate 'R_SENDER', '', 100, 0, 0, 1, 1
call VUMOSend 'R_SENDER', '', 'from me'
call check 'receive with entry information',,
           VUMOReceive('R_SENDER', '', 0, 'data', 100, 'info'), 0
call check 'data', data, 'from me'
call check 'information is 36 bytes', length(info), 36
sender = value('DQAPI_TEST_USER', , 'ENVIRONMENT')   /* set when the user is a database role */
if sender = '' then sender = userid()
call check 'user', substr(info, 1, 10), left(sender, 10)
call check 'process id', substr(info, 11, 10), right(getpid(), 10, '0')
call check 'host', substr(info, 21, 16), left(hostLine.1, 16)

/* No sender recorded: 36 blanks. Six arguments with the sixth left out
   set no information variable. */
call VUMOCreate 'R_PLAIN', '', 100, 0, 0, 0, 1
call VUMOSend 'R_PLAIN', '', 'anonymous'
call VUMOSend 'R_PLAIN', '', 'second'
call VUMOReceive 'R_PLAIN', '', 0, 'data', 100, 'info'
call check 'no sender: blanks', info, copies(' ', 36)
info = 'untouched'
call check 'sixth left out', VUMOReceive('R_PLAIN', '', 0, 'data', 100, ), 0
call check 'sixth left out: data', data, 'second'
call check 'sixth left out: no information', info, 'untouched'

/* Compound names: the tail is the caller's variable. */
call VUMOCreate 'R_KEYED', '', 100, , 0, 1, 1, , 4
do i = 1 to 3
  call VUMOSend 'R_KEYED', '', 'entry' i, 'KEY'i
end
do i = 3 to 1 by -1
  call check 'compound receive' i,,
             VUMOReceive('R_KEYED', '', 0, 'rec.i', 100, 'inf.i', 'KEY'i, 'EQ', 'key.i', 4), 0
end
do i = 1 to 3
  call check 'rec.'i, rec.i, 'entry' i
  call check 'key.'i, key.i, 'KEY'i
  call check 'inf.'i, substr(inf.i, 11, 10), right(getpid(), 10, '0')
end

/* Every comparison against the same entries, sent out of key order and
   with one key twice, so key order and arrival order both show:
   comparison, operand, then the key and data expected, or '-' for none. */
send.1 = 'K3 third'; send.2 = 'K1 first-a'; send.3 = 'K2 second'; send.4 = 'K1 first-b'
cmp.1 = 'EQ K1 K1 first-a';  cmp.2 = 'NE K1 K2 second';   cmp.3 = 'LT K2 K1 first-a'
cmp.4 = 'LE K1 K1 first-a';  cmp.5 = 'GT K1 K2 second';   cmp.6 = 'GE K2 K2 second'
cmp.7 = 'EQ K3 K3 third';    cmp.8 = 'NE K2 K1 first-a';  cmp.9 = 'LE K9 K1 first-a'
cmp.10 = 'GE K3 K3 third';   cmp.11 = 'LT K1 -';          cmp.12 = 'LE K0 -'
cmp.13 = 'GT K3 -';          cmp.14 = 'GE K4 -';          cmp.15 = 'EQ K9 -'
cmp.0 = 15
call VUMOCreate 'R_CMP', '', 100, , 0, 0, 1, , 2
do c = 1 to cmp.0
  call VUMOClear 'R_CMP'
  do s = 1 to 4
    parse var send.s key data
    call VUMOSend 'R_CMP', '', data, key
  end
  parse var cmp.c op operand wantKey wantData
  data = 'none'; key = 'none'
  code = VUMOReceive('R_CMP', '', 0, 'data', 100, , operand, op, 'key', 2)
  if wantKey = '-' then do
    call check op operand 'finds nothing', code, kNoEntry
    call check op operand 'leaves the data variable', data, 'none'
  end
  else do
    call check op operand, code, 0
    call check op operand 'key', key, wantKey
    call check op operand 'data', data, wantData
  end
end
/* The second K1 comes after the first: arrival order among equal keys. */
call VUMOReceive 'R_CMP', '', 0, 'data', 100, , 'K1', 'EQ'
call VUMOReceive 'R_CMP', '', 0, 'data', 100, , 'K1', 'EQ'
call check 'equal keys in arrival order', data, 'first-b'
call check 'no such comparison', VUMOReceive('R_CMP', '', 0, 'data', 100, , 'K1', 'XX'), kBadComparison

/* Keys compare as unsigned bytes, NULs included. */
call VUMOClear 'R_CMP'
call VUMOSend 'R_CMP', '', 'high', 'FF00'x
call VUMOSend 'R_CMP', '', 'low', '00FF'x
call VUMOSend 'R_CMP', '', 'nul', '0000'x
call check 'GT 7F00', VUMOReceive('R_CMP', '', 0, 'data', 100, , '7F00'x, 'GT', 'key', 2), 0
call check 'GT 7F00 takes FF00', c2x(key) data, 'FF00 high'
call check 'GT 0000', VUMOReceive('R_CMP', '', 0, 'data', 100, , '0000'x, 'GT', 'key', 2), 0
call check 'GT 0000 takes 00FF', c2x(key) data, '00FF low'
call check 'EQ 0000', VUMOReceive('R_CMP', '', 0, 'data', 100, , '0000'x, 'EQ', 'key', 2), 0
call check 'EQ 0000 takes it', c2x(key) data, '0000 nul'

/* Eight arguments return no key; a key length of 0 gives an empty key. */
call VUMOSend 'R_CMP', '', 'e1', 'AA'
call VUMOSend 'R_CMP', '', 'e2', 'BB'
key = 'untouched'
call check 'eight arguments', VUMOReceive('R_CMP', '', 0, 'data', 100, , 'AA', 'EQ'), 0
call check 'eight arguments: data', data, 'e1'
call check 'eight arguments: no key', key, 'untouched'
call check 'key length 0', VUMOReceive('R_CMP', '', 0, 'data', 100, , 'BB', 'EQ', 'key', 0), 0
call check 'key length 0: empty key', key, ''

/* Data with NULs comes back whole; the variable is as long as the entry,
   not as the receive length. */
entry = '00'x||'mid'||'00'x
call VUMOSend 'R_PLAIN', '', entry
call check 'NUL data', VUMOReceive('R_PLAIN', '', 0, 'data', 100), 0
call check 'NUL data whole', data, entry

/* Too small a receive length: refused, the entry stays for a larger one. */
call VUMOSend 'R_PLAIN', '', '1234567890'
data = 'before'
call check 'length 9 for 10 bytes', VUMOReceive('R_PLAIN', '', 0, 'data', 9), kBufferTooSmall
call check 'data variable unchanged', data, 'before'
call check 'length 0 for 10 bytes', VUMOReceive('R_PLAIN', '', 0, 'data', 0), kBufferTooSmall
call check 'length 10', VUMOReceive('R_PLAIN', '', 0, 'data', 10), 0
call check 'the entry stayed', data, '1234567890'
call VUMOSend 'R_CMP', '', 'keyed long', 'CC'
call check 'keyed too small', VUMOReceive('R_CMP', '', 0, 'data', 3, , 'CC', 'EQ'), kBufferTooSmall
call check 'keyed entry stayed', VUMOReceive('R_CMP', '', 0, 'data', 100, , 'CC', 'EQ'), 0
call check 'keyed entry whole', data, 'keyed long'

/* Nothing there: no wait, and a short wait, both end with kNoEntry. */
call check 'empty, no wait', VUMOReceive('R_PLAIN', '', 0, 'data', 100), kNoEntry
call check 'empty, wait 1 second', VUMOReceive('R_PLAIN', '', 1, 'data', 100), kNoEntry
call check 'empty keyed, wait 1 second',,
           VUMOReceive('R_CMP', '', 1, 'data', 100, , 'AA', 'GE'), kNoEntry
/* An entry that is there is taken at once, whatever the wait. */
call VUMOSend 'R_PLAIN', '', 'ready'
call check 'wait with an entry there', VUMOReceive('R_PLAIN', '', 30, 'data', 100), 0
call check 'ready entry', data, 'ready'

/* The wrong form for the queue, and missing queues. */
call check 'keyed receive on fifo', VUMOReceive('R_PLAIN', '', 0, 'data', 100, , 'AA', 'EQ'), kWrongKind
call check 'fifo receive on keyed', VUMOReceive('R_CMP', '', 0, 'data', 100), kWrongKind
call check 'missing queue', VUMOReceive('R_NONE', '', 0, 'data', 100), kNoQueue
call check 'message names the queue', pos('R_NONE', VUMOGetMsg()) > 0, 1
call check 'unknown system', VUMOReceive('R_PLAIN', 'NOSUCH', 0, 'data', 100), kUnknownSystem

call refused "VUMOReceive('R_PLAIN', '', 0, 'data')"
call refused "VUMOReceive('R_PLAIN', '', 0, 'data', 100, 'info', 'AA')"
call refused "VUMOReceive('R_CMP', '', 0, 'data', 100, , 'AA', 'EQ', 'key')"
call refused "VUMOReceive('R_CMP', '', 0, 'data', 100, , 'AA', 'EQ', 'key', 2, 'x')"
call refused "VUMOReceive('R_PLAIN', '', , 'data', 100)"
call refused "VUMOReceive('R_PLAIN', '', 0, , 100)"
call refused "VUMOReceive('R_PLAIN', '', 0, 'data', )"
call refused "VUMOReceive('R_CMP', '', 0, 'data', 100, , , 'EQ')"
call refused "VUMOReceive('R_CMP', '', 0, 'data', 100, , 'AA', , 'key', 2)"
call refused "VUMOReceive('R_CMP', '', 0, 'data', 100, , 'AA', 'EQ', , 2)"
call refused "VUMOReceive('Q234567890123456789012', '', 0, 'data', 100)"
call refused "VUMOReceive('R_PLAIN', 'SYSTEM789', 0, 'data', 100)"

do i = 1 to 4
  queue = word('R_SENDER R_PLAIN R_KEYED R_CMP', i)
  call check 'delete' queue, VUMODelete(queue), 0
end
exit failures
