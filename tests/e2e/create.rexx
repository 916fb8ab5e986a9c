/* e2e create: VUMOCreate against the real engine. Both forms, the range of
   every attribute (nothing is created out of range), a queue that exists,
   name limits and case, and queues of a named system kept apart. */
failures = 0
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs
call loadCodes
home = value('DQAPI_HOME', , 'ENVIRONMENT')
call lineout home'/systems', 'OTHER   sqlite:'home'/other.db'
call lineout home'/systems'

/* Seven arguments: non-keyed, empty text. */
call check 'fifo, seven arguments', VUMOCreate('C_FIFO', '', 100, 0, 0, 0, 1), 0
call check 'query it', VUMOQuery('C_FIFO'), 0
call check 'fifo order', dq_seq, 0
call check 'fifo empty text', dq_text, ''
call check 'fifo key length', dq_keylen, 0

/* A queue that exists stays as it was. */
call check 'create again', VUMOCreate('C_FIFO', '', 500, 1, 1, 1, 1, 'other'), kQueueExists
call VUMOQuery 'C_FIFO'
call check 'existing keeps its maximum', dq_maxlen, 100
call check 'existing keeps its order', dq_seq, 0
call check 'existing keeps its text', dq_text, ''

/* Eight arguments, last-in first-out; an empty eighth is the empty text. */
call check 'lifo, empty text', VUMOCreate('C_LIFO', '', 100, 1, 0, 0, 1, ''), 0
call VUMOQuery 'C_LIFO'
call check 'lifo order', dq_seq, 1
call check 'lifo empty text', dq_text, ''

/* Nine arguments: keyed; the fourth and the eighth may be left out. */
call check 'keyed, 256-byte keys', VUMOCreate('C_KEYED', '', 64, , 1, 1, 1, , 256), 0
call VUMOQuery 'C_KEYED'
call check 'keyed order', dq_seq, 2
call check 'keyed key length', dq_keylen, 256
call check 'keyed force', dq_force, 1
call check 'keyed sender', dq_sender, 1
call check 'keyed fourth argument ignored', VUMOCreate('C_KEYED2', '', 64, 'xyz', 0, 0, 1, 't', 1), 0

/* Each attribute at and beyond its limits. A refused create leaves no
   queue behind; an accepted one is removed again. */
fifty = copies('t', 50)
limit.1 = "VUMOCreate('C_LIM', '', 1, 0, 0, 0, 1)"              ; want.1 = 0
limit.2 = "VUMOCreate('C_LIM', '', 16777216, 0, 0, 0, 1)"       ; want.2 = 0
limit.3 = "VUMOCreate('C_LIM', '', 0, 0, 0, 0, 1)"              ; want.3 = kBadAttribute
limit.4 = "VUMOCreate('C_LIM', '', 16777217, 0, 0, 0, 1)"       ; want.4 = kBadAttribute
limit.5 = "VUMOCreate('C_LIM', '', -5, 0, 0, 0, 1)"             ; want.5 = kBadAttribute
limit.6 = "VUMOCreate('C_LIM', '', 10, 2, 0, 0, 1)"             ; want.6 = kBadAttribute
limit.7 = "VUMOCreate('C_LIM', '', 10, 0, 2, 0, 1)"             ; want.7 = kBadAttribute
limit.8 = "VUMOCreate('C_LIM', '', 10, 0, 0, -1, 1)"            ; want.8 = kBadAttribute
limit.9 = "VUMOCreate('C_LIM', '', 10, 0, 0, 0, 2)"             ; want.9 = kBadAttribute
limit.10 = "VUMOCreate('C_LIM', '', 10, 0, 0, 0, 1, fifty)"     ; want.10 = 0
limit.11 = "VUMOCreate('C_LIM', '', 10, 0, 0, 0, 1, fifty'x')"  ; want.11 = kBadAttribute
limit.12 = "VUMOCreate('C_LIM', '', 10, , 0, 0, 1, , 1)"        ; want.12 = 0
limit.13 = "VUMOCreate('C_LIM', '', 10, , 0, 0, 1, , 0)"        ; want.13 = kBadAttribute
limit.14 = "VUMOCreate('C_LIM', '', 10, , 0, 0, 1, , 257)"      ; want.14 = kBadAttribute
limit.15 = "VUMOCreate('C_LIM', '', 0, , 0, 0, 1, , 8)"         ; want.15 = kBadAttribute
limit.16 = "VUMOCreate('C_LIM', '', 10, , 0, 0, 1, fifty'x', 8)"; want.16 = kBadAttribute
limit.0 = 16
do i = 1 to limit.0
  interpret 'got =' limit.i
  call check limit.i, got, want.i
  if want.i = 0 then call check 'remove after' limit.i, VUMODelete('C_LIM'), 0
  else call check 'nothing created by' limit.i, VUMOQuery('C_LIM'), kNoQueue
end
call VUMOCreate 'C_TEXT', '', 10, 0, 0, 0, 1, fifty
call VUMOQuery 'C_TEXT'
call check 'a 50-character text comes back whole', dq_text, fifty

/* Names: 21 characters fit; an empty name is the engine's to refuse;
   names are taken exactly as written, so case makes another queue. */
name21 = 'Q23456789012345678901'
call check '21-character name', VUMOCreate(name21, '', 10, 0, 0, 0, 1), 0
call check 'empty name', VUMOCreate('', '', 10, 0, 0, 0, 1), kBadName
call check 'lower case is another queue', VUMOCreate('c_fifo', '', 10, 0, 0, 0, 1), 0

/* A named system has queues of its own. */
call check 'same name on OTHER', VUMOCreate('C_FIFO', 'OTHER', 300, 1, 0, 0, 1), 0
call VUMOQuery 'C_FIFO', 'OTHER'
call check 'OTHER has its own', dq_maxlen, 300
call VUMOQuery 'C_FIFO'
call check 'default keeps its own', dq_maxlen, 100
call check 'unknown system', VUMOCreate('C_FIFO', 'NOSUCH', 10, 0, 0, 0, 1), kUnknownSystem
call check 'message names the system', pos('NOSUCH', VUMOGetMsg('NOSUCH')) > 0, 1

/* Calls the package refuses before the engine sees them. */
call refused "VUMOCreate('C_R', '', 10, 0, 0, 0)"
call refused "VUMOCreate('C_R', '', 10, 0, 0, 0, 1, 't', 4, 5)"
call refused "VUMOCreate('C_R', '', , 0, 0, 0, 1)"
call refused "VUMOCreate('C_R', '', 10, , 0, 0, 1)"
call refused "VUMOCreate('C_R', '', 10, 0, , 0, 1)"
call refused "VUMOCreate('Q234567890123456789012', '', 10, 0, 0, 0, 1)"
call refused "VUMOCreate('C_R', 'SYSTEM789', 10, 0, 0, 0, 1)"
call check 'nothing made by refused calls', VUMOQuery('C_R'), kNoQueue

made = 'C_FIFO C_LIFO C_KEYED C_KEYED2 C_TEXT c_fifo' name21
do i = 1 to words(made)
  call check 'delete' word(made, i), VUMODelete(word(made, i)), 0
end
call check 'delete on OTHER', VUMODelete('C_FIFO', 'OTHER'), 0
exit failures
